#include "orb/share/stream/stream_receiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "orb/rt/test_support.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/transfer/received_file.h"
#include "receiver_rig.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::Bytes;
using testing::ReceiverRig;
using testing::Routing;
using testing::ScriptedSender;

constexpr std::uint32_t C = 262144;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<MessageType> types_of(const std::vector<Frame>& frames) {
  std::vector<MessageType> out;
  for (const auto& frame : frames)
    out.push_back(frame.header.message_type);
  return out;
}

std::optional<ResumeCheckpoint> row_of(ReceiverRig& rig, const std::string& key) {
  auto row =
      testing::run_to_end_plain(resume_state_lookup_by_transfer(*rig.store, rig.transfer_id, key));
  return row ? *row : std::nullopt;
}

using Sizes = std::vector<std::pair<std::string, std::uintmax_t>>;
using Manifest = std::vector<std::pair<std::string, std::uint64_t>>;

// The offer of file `i` of a batch with `manifest`, chunked by C.
TransferOffer batch_offer(const Manifest& manifest, std::size_t i, const proto::Uuid& sender) {
  TransferOffer offer = testing::offer_for(manifest[i].first, manifest[i].second, sender, C);
  offer.manifest = manifest;
  return offer;
}

// The usual sender: handshake, offer, wait for Accept, every chunk, Done.
testing::Script plain_sender(TransferOffer offer, Bytes data,
                             std::optional<proto::Blake3Digest> hash = std::nullopt) {
  return [offer, data, hash](ScriptedSender& s) -> asio::awaitable<void> {
    if (!co_await s.handshake()) co_return;
    co_await s.offer(offer);
    auto answer = co_await s.read();
    if (!answer || answer->header.message_type != MessageType::Accept) co_return;
    co_await s.file(data, offer.chunk_size, 0, 0, hash, offer.compression);
  };
}

class StreamReceiverTest : public ::testing::Test {
 protected:
  orb::test::TempDir dir_{"recv"};
  rt::SteadyClock clock_;
};

// Sizes around the chunk size and the confirmation interval, text-like and random,
// plain and compressed: each arrives whole under its own name with nothing else left and
// no row; an interval Ack never covers the last chunk, the final one does after the hash
// matched, and an empty file gets none.
TEST_F(StreamReceiverTest, FilesOfEverySizeArriveWholeAndAreConfirmedOnlyAfterTheirHash) {
  struct Case {
    std::uint64_t size;
    bool text;
    Compression compression;
    std::vector<std::uint64_t> acks;
  };
  const std::vector<Case> cases = {
      {0, false, Compression::None, {}},         {1, true, Compression::None, {0}},
      {C - 1, false, Compression::None, {0}},    {C, true, Compression::Zstd, {0}},
      {C + 1, false, Compression::None, {0, 1}}, {4 * C, true, Compression::Zstd, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock_);
    const Bytes data = c.text ? testing::text_bytes(c.size) : testing::random_bytes(c.size, 9);
    TransferOffer offer = testing::offer_for("file.bin", c.size, rig.sender->id, C);
    offer.compression = c.compression;
    auto result = rig.run(plain_sender(offer, data));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(read_file(rig.save_dir / "file.bin"), data);
    EXPECT_EQ(rig.saved(), (Sizes{{"file.bin", c.size}}));
    EXPECT_EQ(rig.acks(), c.acks);
    EXPECT_FALSE(row_of(rig, "file.bin"));
    EXPECT_EQ(rig.seen_peer_key, testing::public_of(*rig.sender));
  }
}

// 8 MiB with a wrong Done hash: Acks every 1 MiB written (3, 7, ... 27), never one that
// covers the file (31), no final Ack; HashMismatch, and the row and the partial are gone.
TEST_F(StreamReceiverTest, AWrongHashGetsIntervalAcksOnlyAndLeavesNothing) {
  ReceiverRig rig(dir_.path(), clock_);
  const Bytes data = testing::random_bytes(8 * 1024 * 1024, 1);
  const TransferOffer offer = testing::offer_for("big.bin", data.size(), rig.sender->id, C);
  proto::Blake3Digest wrong{};
  auto result = rig.run(plain_sender(offer, data, wrong));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ShareError::Kind::HashMismatch);
  EXPECT_EQ(rig.acks(), (std::vector<std::uint64_t>{3, 7, 11, 15, 19, 23, 27}));
  EXPECT_EQ(rig.saved(), Sizes{});
  EXPECT_FALSE(row_of(rig, "big.bin"));
}

// What a hostile or broken sender can send after the handshake, with the exact failure;
// no case leaves a file longer than offered, and the cases that delete the row remove
// the partial too.
TEST_F(StreamReceiverTest, HostileSendersGetTheirFailureAndNoFileBeyondTheOffer) {
  const std::uint32_t c = 65536;
  struct Case {
    std::string name;
    std::function<void(TransferOffer&)> adjust;
    // Sends the data phase after Accept.
    std::function<asio::awaitable<void>(ScriptedSender&, const Bytes&)> data;
    ShareError::Kind kind;
    std::string text;
    bool partial_kept;
  };
  const Bytes data = testing::random_bytes(3 * c, 4);
  auto send_all = [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
    co_await s.file(d, c);
  };
  const std::vector<Case> cases = {
      {"zero chunk size", [](TransferOffer& o) { o.chunk_size = 0; }, send_all,
       ShareError::Kind::Protocol, "offer has zero chunk_size", false},
      {"chunk size over the frame limit",
       [](TransferOffer& o) {
         o.chunk_size = 4194305;
         o.total_chunks = 1;
       },
       send_all, ShareError::Kind::Protocol,
       "offer chunk_size of 4194305 exceeds the 4194304-byte frame limit", false},
      {"wrong total_chunks", [](TransferOffer& o) { o.total_chunks = 4; }, send_all,
       ShareError::Kind::Protocol,
       "offer total_chunks 4 disagrees with file_size/chunk_size (expected 3)", false},
      {"one chunk too many", nullptr,
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         for (std::uint64_t i = 0; i < 3; ++i) {
           co_await s.chunk(i, std::span(d).subspan(i * c, c));
         }
         co_await s.chunk(3, std::span(d).subspan(0, c));
       },
       ShareError::Kind::Protocol, "sender streamed more chunks than the offer declared", true},
      {"a chunk opening to one byte more", nullptr,
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         co_await s.chunk(0, std::span(d).subspan(0, c + 1));
       },
       ShareError::Kind::Protocol, "", true},
      {"a zstd chunk decoding past its share",
       [](TransferOffer& o) { o.compression = Compression::Zstd; },
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         co_await s.chunk(0, std::span(d).subspan(0, 2 * c), 0, Compression::Zstd);
       },
       ShareError::Kind::Protocol, "", true},
      {"Done too early", nullptr,
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         co_await s.chunk(0, std::span(d).subspan(0, c));
         co_await s.done(testing::hash_of(d));
       },
       ShareError::Kind::HashMismatch, "", false},
      {"an Ack mid-file", nullptr,
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         co_await s.chunk(0, std::span(d).subspan(0, c));
         std::array<std::uint8_t, 8> seq{};
         co_await s.send(MessageType::Ack, seq);
       },
       ShareError::Kind::Protocol, "unexpected message during transfer: Ack", false},
      {"Cancel during data", nullptr,
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         co_await s.chunk(0, std::span(d).subspan(0, c));
         co_await s.send(MessageType::Cancel, {});
       },
       ShareError::Kind::Cancelled, "", false},
      {"a chunk sealed for another file", nullptr,
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         co_await s.chunk(0, std::span(d).subspan(0, c), 1);
       },
       ShareError::Kind::Crypto, "", true},
      {"the sender gone mid-file", nullptr,
       [](ScriptedSender& s, const Bytes& d) -> asio::awaitable<void> {
         co_await s.chunk(0, std::span(d).subspan(0, c));
         s.close();
       },
       ShareError::Kind::ConnectionLost, "connection closed while reading header", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock_);
    TransferOffer offer = testing::offer_for("f.bin", data.size(), rig.sender->id, c);
    if (t.adjust) t.adjust(offer);
    auto result = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
      if (!co_await s.handshake()) co_return;
      co_await s.offer(offer);
      auto answer = co_await s.read();
      if (!answer || answer->header.message_type != MessageType::Accept) co_return;
      co_await t.data(s, data);
      // The connection stays open until the receiver has ended.
      co_await s.drain();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), t.kind) << result.error().display();
    if (!t.text.empty()) {
      EXPECT_EQ(result.error().text(), t.text);
    }
    for (const auto& [name, size] : rig.saved())
      EXPECT_LE(size, data.size()) << name;
    const fs::path partial =
        rig.save_dir /
        partial_file_name(receive_partial_owner(rig.sender->id, testing::public_of(*rig.sender)),
                          offer.file_size, "f.bin");
    EXPECT_EQ(fs::exists(partial), t.partial_kept);
    EXPECT_FALSE(fs::exists(rig.save_dir / "f.bin"));
    // Whatever ended it, the user sees the transfer end, with the reason it ended.
    if (rig.progress) {
      const auto state = rig.progress->value().state;
      if (t.kind == ShareError::Kind::Cancelled) {
        EXPECT_EQ(state.kind, proto::TransferState::Kind::Cancelled);
      } else {
        EXPECT_EQ(state.kind, proto::TransferState::Kind::Failed);
        if (t.kind != ShareError::Kind::HashMismatch) {
          EXPECT_EQ(state.failed_message, result.error().display());
        }
      }
    }
  }
}

// The decision: Reject is one Reject frame; a Cancel or the sender closing while it is
// pending ends Cancelled with the last progress Cancelled; a listener or a decision
// channel that is gone; a frame other than Cancel.
TEST_F(StreamReceiverTest, TheDecisionWaitRacesTheSendersFrames) {
  struct Case {
    std::string name;
    Routing routing;
    bool close_listener;
    std::optional<MessageType> frame;  // sent after the offer
    std::optional<ShareError::Kind> kind;
    std::string text;
    std::vector<MessageType> replies;
  };
  const std::vector<Case> cases = {
      {"Reject", Routing::Reject, false, std::nullopt, std::nullopt, "", {MessageType::Reject}},
      {"Cancel while pending",
       Routing::Hold,
       false,
       MessageType::Cancel,
       ShareError::Kind::Cancelled,
       "",
       {}},
      {"sender closes while pending",
       Routing::Hold,
       false,
       std::nullopt,
       ShareError::Kind::Cancelled,
       "",
       {}},
      {"another frame while pending",
       Routing::Hold,
       false,
       MessageType::Done,
       ShareError::Kind::Protocol,
       "unexpected message during decision: Done",
       {}},
      {"decision dropped",
       Routing::DropDecision,
       false,
       std::nullopt,
       ShareError::Kind::Protocol,
       "decision channel dropped",
       {}},
      {"listener gone",
       Routing::Accept,
       true,
       std::nullopt,
       ShareError::Kind::Protocol,
       "listener dropped",
       {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock_);
    rig.close_listener = t.close_listener;
    const TransferOffer offer = testing::offer_for("a.txt", 10, rig.sender->id);
    auto result = rig.run(
        [&](ScriptedSender& s) -> asio::awaitable<void> {
          if (!co_await s.handshake()) co_return;
          co_await s.offer(offer);
          if (t.frame) co_await s.send(*t.frame, {});
          // Held open until the receiver ends, except where closing is the case.
          if (t.name != "sender closes while pending") co_await s.drain();
        },
        t.routing);
    if (t.kind) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *t.kind) << result.error().display();
      if (!t.text.empty()) {
        EXPECT_EQ(result.error().text(), t.text);
      }
    } else {
      ASSERT_TRUE(result) << result.error().display();
    }
    EXPECT_EQ(types_of(rig.replies()), t.replies);
    for (const auto& frame : rig.replies()) {
      EXPECT_EQ(frame.header.transfer_id, rig.transfer_id);
      EXPECT_TRUE(frame.payload.empty());
    }
    if (t.kind == ShareError::Kind::Cancelled) {
      ASSERT_TRUE(rig.progress);
      EXPECT_EQ(rig.progress->value().state.kind, proto::TransferState::Kind::Cancelled);
    }
  }
}

// A batch of three files on one connection, the first one empty: every offer matches its
// manifest entry, each file lands, no frame is left unread by the sender (no Ack for the
// empty file), and the batch's rows are cleared at the end.
TEST_F(StreamReceiverTest, ABatchOnOneConnectionLeavesNoFrameUnread) {
  ReceiverRig rig(dir_.path(), clock_);
  const std::vector<Bytes> files = {Bytes{}, Bytes{42}, testing::random_bytes(300 * 1024, 3)};
  const std::vector<std::string> names = {"empty", "one", "big"};
  std::vector<std::pair<std::string, std::uint64_t>> manifest;
  for (std::size_t i = 0; i < files.size(); ++i)
    manifest.emplace_back(names[i], files[i].size());
  std::vector<MessageType> seen_before_offer;
  auto result = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
    if (!co_await s.handshake()) co_return;
    for (std::size_t i = 0; i < files.size(); ++i) {
      TransferOffer offer = testing::offer_for(names[i], files[i].size(), rig.sender->id, C);
      offer.manifest = manifest;
      co_await s.offer(offer);
      auto answer = co_await s.read();
      if (!answer) co_return;
      seen_before_offer.push_back(answer->header.message_type);
      co_await s.file(files[i], C, 0, static_cast<std::uint32_t>(i));
      // The sender's drain: Acks until the file is confirmed (none for an empty file).
      std::uint64_t confirmed = 0;
      while (files[i].size() > 0 && confirmed < files[i].size()) {
        auto ack = co_await s.read();
        if (!ack || ack->header.message_type != MessageType::Ack) co_return;
        confirmed = std::min<std::uint64_t>(
            (*ack_payload_decode(ack->header, ack->payload) + 1) * C, files[i].size());
      }
    }
  });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(seen_before_offer, (std::vector<MessageType>(3, MessageType::Accept)));
  EXPECT_EQ(rig.saved(), (Sizes{{"big", 300 * 1024}, {"empty", 0}, {"one", 1}}));
  EXPECT_EQ(read_file(rig.save_dir / "big"), files[2]);
  EXPECT_FALSE(row_of(rig, "big"));
  ASSERT_TRUE(rig.progress);
  EXPECT_EQ(rig.progress->value().state.kind, proto::TransferState::Kind::Completed);
}

// An offer unlike its manifest entry (the first one too) is refused before it is answered.
TEST_F(StreamReceiverTest, BatchOffersMustMatchTheAcceptedManifest) {
  for (const std::size_t bad : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(bad);
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock_);
    const std::vector<std::pair<std::string, std::uint64_t>> manifest = {{"a", 1}, {"b", 1}};
    auto result = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
      if (!co_await s.handshake()) co_return;
      for (std::size_t i = 0; i < 2; ++i) {
        TransferOffer offer =
            testing::offer_for(manifest[i].first, i == bad ? 2 : 1, rig.sender->id, C);
        offer.manifest = manifest;
        co_await s.offer(offer);
        auto answer = co_await s.read();
        if (!answer || answer->header.message_type != MessageType::Accept) co_return;
        const Bytes content(i == bad ? 2 : 1, 1);
        co_await s.file(content, C, 0, static_cast<std::uint32_t>(i));
        (void)co_await s.read();
      }
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "batch offer " + std::to_string(bad) + " does not match its manifest entry");
  }
}

// A checkpoint is resumed only under the key that wrote it: the same sender resumes at the
// last confirmed chunk (ResumeAck R), declines (ResumeAck 0: fresh) or answers R + 1
// (refused); another proven key claiming the same sender id is answered with Accept.
TEST_F(StreamReceiverTest, ResumeOnlyUnderTheProvenKeyThatWroteTheRow) {
  const std::uint32_t c = 65536;
  const Bytes data = testing::random_bytes(4 * c, 8);
  struct Case {
    std::string name;
    std::uint8_t sender_seed;
    std::optional<std::uint64_t> answer;  // the ResumeAck's start chunk
    std::optional<std::string> error;
    bool earlier_transfer = false;  // the row was written under another transfer id
  };
  const std::vector<Case> cases = {
      {"resumed", 7, 2, std::nullopt},
      {"declined", 7, 0, std::nullopt},
      {"R + 1", 7, 3, "sender answered resume at chunk 3 but we asked for 2"},
      {"another key", 8, std::nullopt, std::nullopt},
      {"a new transfer id resumes by key", 7, 2, std::nullopt, true},
      {"a new transfer id, another key", 8, std::nullopt, std::nullopt, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock_, t.sender_seed);
    const auto owner = testing::identity_from(7);
    // Same claimed sender id either way.
    TransferOffer offer = testing::offer_for("r.bin", data.size(), owner->id, c);
    const PeerKey owner_key = testing::public_of(*owner);
    const fs::path partial =
        rig.save_dir /
        partial_file_name(receive_partial_owner(owner->id, owner_key), data.size(), "r.bin");
    {
      std::ofstream out(partial, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), 2 * c + 100);
    }
    proto::Uuid row_transfer = rig.transfer_id;
    if (t.earlier_transfer) row_transfer.bytes[15] ^= 0xFF;
    ASSERT_TRUE(resume_state_enqueue_upsert(*rig.store, row_transfer, offer_display_name(offer),
                                            2 * c + 100, partial, rig.save_dir, 4, c,
                                            testing::public_of(*owner)));
    std::optional<MessageType> first_answer;
    auto result = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
      if (!co_await s.handshake()) co_return;
      co_await s.offer(offer);
      auto answer = co_await s.read();
      if (!answer) co_return;
      first_answer = answer->header.message_type;
      std::uint64_t from = 0;
      if (answer->header.message_type == MessageType::Resume) {
        auto resume = transfer_payload_decode_resume(answer->payload);
        EXPECT_EQ(resume->last_chunk_seq, 1u);
        EXPECT_EQ(resume->prefix_hash, testing::hash_of(std::span(data).first(2 * c)));
        co_await s.send(MessageType::ResumeAck,
                        resume_ack_payload_encode(ResumeAckPayload{*t.answer}));
        from = *t.answer;
      }
      co_await s.file(data, c, from);
      (void)co_await s.read();
    });
    EXPECT_EQ(first_answer, t.answer ? MessageType::Resume : MessageType::Accept);
    // Routing learns of the transfer's checkpoint and the key that wrote it, whoever offers.
    if (t.earlier_transfer) {
      EXPECT_EQ(rig.seen_checkpoint_dir, std::nullopt);
    } else {
      EXPECT_EQ(rig.seen_checkpoint_dir, std::optional<fs::path>(rig.save_dir));
      EXPECT_EQ(rig.seen_checkpoint_peer_key, std::optional<PeerKey>(owner_key));
    }
    if (t.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), *t.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(read_file(rig.save_dir / "r.bin"), data);
    // Another key received under a partial of its own; the owner's is left as it was.
    EXPECT_EQ(fs::exists(partial), t.sender_seed != 7);
    if (t.sender_seed != 7) {
      EXPECT_EQ(fs::file_size(partial), 2 * c + 100);
    }
  }
}

// The receiver's own cancel during the data phase: a Cancel frame goes out, the chunks
// already handed on are still written, and the row and the partial are gone; a Cancel in
// place of a batch's next offer ends Cancelled with the bytes received so far.
TEST_F(StreamReceiverTest, CancelsDuringDataAndBetweenBatchFiles) {
  const std::uint32_t c = 65536;
  {
    ReceiverRig rig(dir_.path(), clock_);
    const Bytes data = testing::random_bytes(3 * c, 2);
    const TransferOffer offer = testing::offer_for("f.bin", data.size(), rig.sender->id, c);
    auto result = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
      if (!co_await s.handshake()) co_return;
      co_await s.offer(offer);
      auto answer = co_await s.read();
      if (!answer) co_return;
      co_await s.chunk(0, std::span(data).first(c));
      auto ack = co_await s.read();  // chunk 0 is written and confirmed
      if (!ack) co_return;
      rig.cancel->cancel();
      co_await s.drain();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ShareError::Kind::Cancelled);
    EXPECT_EQ(
        types_of(rig.replies()),
        (std::vector<MessageType>{MessageType::Accept, MessageType::Ack, MessageType::Cancel}));
    EXPECT_FALSE(row_of(rig, "f.bin"));
    EXPECT_EQ(rig.saved(), Sizes{});
    EXPECT_EQ(rig.progress->value().state.kind, proto::TransferState::Kind::Cancelled);
  }
  {
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock_);
    const std::vector<std::pair<std::string, std::uint64_t>> manifest = {{"a", 5}, {"b", 5}};
    auto result = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
      if (!co_await s.handshake()) co_return;
      TransferOffer offer = testing::offer_for("a", 5, rig.sender->id, c);
      offer.manifest = manifest;
      co_await s.offer(offer);
      auto answer = co_await s.read();
      if (!answer) co_return;
      const Bytes content(5, 7);
      co_await s.file(content, c);
      (void)co_await s.read();
      co_await s.send(MessageType::Cancel, {});
      co_await s.drain();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ShareError::Kind::Cancelled);
    const TransferProgress last = rig.progress->value();
    EXPECT_EQ(last.state.kind, proto::TransferState::Kind::Cancelled);
    EXPECT_EQ(last.bytes_transferred, 5u);
    EXPECT_EQ(last.total_bytes, 10u);
    EXPECT_EQ(rig.saved(), (Sizes{{"a", 5}}));
  }
}

// The time limits, on a clock the test moves: no Offer within 30 s of the handshake, no
// next Offer of a batch within 60 s, no frame for 60 s mid-file (the row and the partial
// stay for a later resume).
TEST_F(StreamReceiverTest, IdleSendersRunIntoTheirTimeLimits) {
  const std::uint32_t c = 65536;
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(ScriptedSender&, ReceiverRig&)> script;
    std::string text;
    bool row_kept;
  };
  const std::vector<Case> cases = {
      {"no offer",
       [](ScriptedSender& s, ReceiverRig&) -> asio::awaitable<void> {
         if (!co_await s.handshake()) co_return;
         co_await s.drain();
       },
       "timed out reading offer", false},
      {"no next batch offer",
       [](ScriptedSender& s, ReceiverRig& rig) -> asio::awaitable<void> {
         if (!co_await s.handshake()) co_return;
         TransferOffer offer = testing::offer_for("a", 5, rig.sender->id, c);
         offer.manifest = std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}, {"b", 5}};
         co_await s.offer(offer);
         auto answer = co_await s.read();
         if (!answer) co_return;
         const Bytes content(5, 7);
         co_await s.file(content, c);
         co_await s.drain();
       },
       "timed out reading next batch offer", false},
      {"stalled mid-file",
       [](ScriptedSender& s, ReceiverRig& rig) -> asio::awaitable<void> {
         if (!co_await s.handshake()) co_return;
         const Bytes data = testing::random_bytes(3 * c, 6);
         co_await s.offer(testing::offer_for("f.bin", data.size(), rig.sender->id, c));
         auto answer = co_await s.read();
         if (!answer) co_return;
         co_await s.chunk(0, std::span(data).first(c));
         co_await s.drain();
       },
       "read timed out (peer stalled mid-transfer)", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    orb::test::TempDir dir("recv");
    rt::ManualClock clock;
    ReceiverRig rig(dir.path(), clock);
    asio::io_context io;
    auto outcome = rt::testing::start(
        io, rig.body([&](ScriptedSender& s) { return t.script(s, rig); }, Routing::Accept));
    for (int round = 0; round < 200 && !outcome->done; ++round) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
      // Time moves only once everything that can happen without it has happened.
      if (round % 20 == 19) clock.advance(std::chrono::seconds(29));
    }
    ASSERT_TRUE(outcome->done);
    const auto& result = *outcome->value;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ShareError::Kind::ConnectionLost);
    EXPECT_EQ(result.error().text(), t.text);
    const auto row = row_of(rig, "f.bin");
    EXPECT_EQ(row.has_value(), t.row_kept);
    if (t.row_kept) {
      EXPECT_EQ(row->bytes_confirmed, c);
      EXPECT_EQ(row->peer_key, testing::public_of(*rig.sender));
      EXPECT_TRUE(fs::exists(row->file_path));
    }
  }
}

TEST_F(StreamReceiverTest, AHandshakeLimitCountsFromTheConnectionNotFromEachMessage) {
  orb::test::TempDir dir("recv");
  rt::ManualClock clock;
  ReceiverRig rig(dir.path(), clock);
  rig.handshake_limit = std::chrono::seconds(30);
  // The KeyExchange comes late but within its own wait, and the Auth never does.
  auto script = [&](ScriptedSender& s) -> asio::awaitable<void> {
    co_await clock.sleep_for(std::chrono::seconds(20));
    KeyExchangePayload hello;
    hello.ephemeral_public_key.fill(5);
    std::copy(rig.sender->public_key().begin(), rig.sender->public_key().end(),
              hello.identity_public_key.begin());
    hello.ciphers = {0};
    co_await s.send(MessageType::KeyExchange, key_exchange_payload_encode_vec(hello));
    co_await s.drain();
  };
  asio::io_context io;
  auto outcome = rt::testing::start(io, rig.body(script, Routing::Accept));
  const auto pass = [&](std::chrono::seconds step) {
    clock.advance(step);
    for (int round = 0; round < 50; ++round) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
    }
  };
  pass(std::chrono::seconds(0));
  pass(std::chrono::seconds(20));
  EXPECT_FALSE(outcome->done);
  pass(std::chrono::seconds(11));
  ASSERT_TRUE(outcome->done);
  const auto& result = *outcome->value;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ShareError::Kind::ConnectionLost);
  EXPECT_EQ(result.error().text(), "handshake not completed within 30s");
}

// Confirmations that come close together are written to the row at most once per
// interval; a link lost right after them still leaves the row at the last one the
// sender was told (the clock stands still here, so only the first was due at once).
TEST_F(StreamReceiverTest, ALinkLostRightAfterSeveralAcksLeavesTheRowAtTheLast) {
  ReceiverRig rig(dir_.path(), clock_);
  const Bytes data = testing::random_bytes(4 * C, 4);
  std::size_t acks = 0;
  auto broken = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
    if (!co_await s.handshake()) co_return;
    co_await s.offer(testing::offer_for("f.bin", data.size(), rig.sender->id, C));
    if (!co_await s.read()) co_return;
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      co_await s.chunk(seq, std::span<const std::uint8_t>(data).subspan(seq * C, C));
    }
    for (; acks < 3; ++acks) {
      auto ack = co_await s.read();
      if (!ack || ack->header.message_type != MessageType::Ack) co_return;
    }
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(acks, 3u);
  const auto row = row_of(rig, "f.bin");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->bytes_confirmed, 3 * C);
}

// A batch broken after its first file: the reconnect's re-offer of that file resumes at
// its whole size from the finished file itself (no chunk, no rewrite, no second copy, no
// final Ack), and the second file follows on the same connection.
TEST_F(StreamReceiverTest, AFinishedBatchFileIsResumedWholeAfterAReconnect) {
  ReceiverRig rig(dir_.path(), clock_);
  const Bytes first = testing::random_bytes(100000, 1);
  const Bytes second = testing::random_bytes(5000, 2);
  const Manifest manifest = {{"a", first.size()}, {"b", second.size()}};
  auto offer_of = [&](std::size_t i) { return batch_offer(manifest, i, rig.sender->id); };
  auto broken = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
    if (!co_await s.handshake()) co_return;
    co_await s.offer(offer_of(0));
    auto answer = co_await s.read();
    if (!answer) co_return;
    co_await s.file(first, C);
    auto ack = co_await s.read();
    if (!ack) co_return;
  });
  ASSERT_FALSE(broken);
  const auto row = row_of(rig, "a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->bytes_confirmed, first.size());
  EXPECT_EQ(row->file_path, rig.save_dir / "a");

  std::vector<MessageType> answers;
  auto resumed = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
    if (!co_await s.handshake()) co_return;
    co_await s.offer(offer_of(0));
    auto answer = co_await s.read();
    if (!answer) co_return;
    answers.push_back(answer->header.message_type);
    const auto proposal = transfer_payload_decode_resume(answer->payload);
    EXPECT_EQ(proposal->last_chunk_seq, 0u);
    co_await s.send(MessageType::ResumeAck, resume_ack_payload_encode(ResumeAckPayload{1}));
    co_await s.done(testing::hash_of(first));
    co_await s.offer(offer_of(1));
    auto next = co_await s.read();
    if (!next) co_return;
    answers.push_back(next->header.message_type);
    co_await s.file(second, C, 0, 1);
    (void)co_await s.read();
  });
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(answers, (std::vector<MessageType>{MessageType::Resume, MessageType::Accept}));
  EXPECT_EQ(rig.saved(), (Sizes{{"a", first.size()}, {"b", second.size()}}));
  EXPECT_EQ(read_file(rig.save_dir / "b"), second);
}

// A batch broken in its second file: on the reconnect the finished first file resumes
// whole, the second from its checkpoint, and the third, which never began, is received
// fresh. The later files' checkpoints are the ones the store held when the batch began.
TEST_F(StreamReceiverTest, ALaterBatchFileResumesFromItsCheckpointAfterAReconnect) {
  ReceiverRig rig(dir_.path(), clock_);
  const Bytes a = testing::random_bytes(5000, 1);
  const Bytes b = testing::random_bytes(3 * C, 2);
  const Bytes c = testing::random_bytes(7000, 3);
  const Manifest manifest = {{"a", a.size()}, {"b", b.size()}, {"c", c.size()}};
  auto offer_of = [&](std::size_t i) { return batch_offer(manifest, i, rig.sender->id); };
  auto broken = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
    if (!co_await s.handshake()) co_return;
    co_await s.offer(offer_of(0));
    if (!co_await s.read()) co_return;
    co_await s.file(a, C);
    if (!co_await s.read()) co_return;
    co_await s.offer(offer_of(1));
    if (!co_await s.read()) co_return;
    co_await s.chunk(0, std::span<const std::uint8_t>(b).first(C), 1);
    (void)co_await s.read();  // the first chunk's Ack
  });
  ASSERT_FALSE(broken);
  const auto row = row_of(rig, "b");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->bytes_confirmed, C);

  std::vector<MessageType> answers;
  std::uint64_t b_from = 0;
  auto resumed = rig.run([&](ScriptedSender& s) -> asio::awaitable<void> {
    if (!co_await s.handshake()) co_return;
    co_await s.offer(offer_of(0));
    auto answer = co_await s.read();
    if (!answer) co_return;
    answers.push_back(answer->header.message_type);
    co_await s.send(MessageType::ResumeAck, resume_ack_payload_encode(ResumeAckPayload{1}));
    co_await s.done(testing::hash_of(a));
    co_await s.offer(offer_of(1));
    answer = co_await s.read();
    if (!answer) co_return;
    answers.push_back(answer->header.message_type);
    if (answer->header.message_type != MessageType::Resume) co_return;
    b_from = transfer_payload_decode_resume(answer->payload)->last_chunk_seq + 1;
    co_await s.send(MessageType::ResumeAck, resume_ack_payload_encode(ResumeAckPayload{b_from}));
    co_await s.file(b, C, b_from, 1);
    for (;;) {  // up to the Ack of b's last chunk
      auto ack = co_await s.read();
      if (!ack) co_return;
      const auto sequence = ack_payload_decode(ack->header, ack->payload);
      if (!sequence) co_return;
      if (*sequence == 2) break;
    }
    co_await s.offer(offer_of(2));
    answer = co_await s.read();
    if (!answer) co_return;
    answers.push_back(answer->header.message_type);
    co_await s.file(c, C, 0, 2);
    (void)co_await s.read();
  });
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(answers,
            (std::vector<MessageType>{MessageType::Resume, MessageType::Resume, MessageType::Accept}));
  EXPECT_EQ(b_from, 1u);
  EXPECT_EQ(rig.saved(), (Sizes{{"a", a.size()}, {"b", b.size()}, {"c", c.size()}}));
  EXPECT_EQ(read_file(rig.save_dir / "b"), b);
  EXPECT_EQ(read_file(rig.save_dir / "c"), c);
}

// A disk too slow to keep up is not a stalled sender: while every blocking thread is
// held, the reader waits for room in the pipeline with the sender's frames unread, a
// minute passes, and once the disk moves again the file completes.
TEST_F(StreamReceiverTest, WaitingForPipelineRoomIsNoStall) {
  const std::uint32_t c = 65536;
  rt::ManualClock clock;
  ReceiverRig rig(dir_.path(), clock);
  const Bytes data = testing::random_bytes(12 * c, 3);
  const TransferOffer offer = testing::offer_for("slow.bin", data.size(), rig.sender->id, c);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool sent_all = false;
  bool released = false;
  asio::io_context io;
  auto outcome =
      rt::testing::start(io, rig.body(
                                 [&](ScriptedSender& s) -> asio::awaitable<void> {
                                   if (!co_await s.handshake()) co_return;
                                   co_await s.offer(offer);
                                   auto answer = co_await s.read();
                                   if (!answer) co_return;
                                   for (int i = 0; i < 2; ++i)
                                     asio::post(rig.blocking, [opened] { opened.wait(); });
                                   co_await s.file(data, c);
                                   sent_all = true;
                                   (void)co_await s.read();
                                 },
                                 Routing::Accept));
  for (int round = 0; round < 400 && !outcome->done; ++round) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    if (round == 40) {
      EXPECT_TRUE(sent_all);
      clock.advance(std::chrono::seconds(61));
    }
    if (round == 60) {
      gate.set_value();
      released = true;
    }
  }
  if (!released) gate.set_value();  // the rig joins its pool
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(*outcome->value) << outcome->value->error().display();
  EXPECT_EQ(read_file(rig.save_dir / "slow.bin"), data);
}

// Whatever the offered name, the file lands below the save folder.
TEST_F(StreamReceiverTest, NamesStayInTheSaveFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "x"}, {"/etc/passwd", "etc/passwd"}, {"a/../../b", "a/b"}};
  for (const auto& [name, lands] : cases) {
    SCOPED_TRACE(name);
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock_);
    TransferOffer offer = testing::offer_for("plain", 3, rig.sender->id, C);
    offer.relative_path = name;
    auto result = rig.run(plain_sender(offer, Bytes{1, 2, 3}));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(rig.saved(), (Sizes{{lands, 3}}));
  }
}

// A checkpoint store whose writer is gone ends the session before routing sees anything.
TEST_F(StreamReceiverTest, AStoreThatIsGoneEndsTheSessionBeforeTheHandOff) {
  ReceiverRig rig(dir_.path(), clock_);
  ASSERT_TRUE(resume_state_shutdown(*rig.store));
  auto result = rig.run(plain_sender(testing::offer_for("a", 1, rig.sender->id), Bytes{1}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ShareError::Kind::StateStoreUnavailable);
  EXPECT_FALSE(rig.seen);
}

}  // namespace
}  // namespace orb::share
