// The QUIC sender and receiver against each other, and each against a scripted peer,
// over two endpoints on the transport's in-memory datagram pair.
#include "orb/share/quic/quic_batch_receive.h"
#include "orb/share/quic/quic_batch_send.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

#include "orb/log/capture_sink.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/task_handle.h"
#include "orb/share/quic/quic_control_frame.h"
#include "orb/share/quic/quic_stream_halves.h"
#include "orb/share/quic/quic_stream_io.h"
#include "orb/share/transfer/partial_writers.h"
#include "quic_batch_rig.h"
#include "wire/wire_bytes.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using testing::public_of;
using testing::QuicBatchRig;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

std::vector<std::uint8_t> text_bytes(std::size_t size) {
  const std::string line = "the quick brown fox jumps over the lazy dog, again and again\n";
  std::vector<std::uint8_t> out;
  while (out.size() < size) out.insert(out.end(), line.begin(), line.end());
  out.resize(size);
  return out;
}

// Routing as a test sees it: every offer is answered with `decision`, and kept.
struct Router {
  rt::BoundedSender<IncomingOffer> sender;
  rt::QueueReceiver<IncomingOffer> receiver;
  std::vector<IncomingOffer> seen;

  static Router make() {
    auto [sender, receiver] = rt::bounded_queue<IncomingOffer>(8);
    return Router{std::move(sender), std::move(receiver), {}};
  }
};

asio::awaitable<bool> answer_offers(Router& router, std::optional<std::filesystem::path> accept_into,
                                    std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto offer = co_await router.receiver.recv();
    if (!offer) co_return false;
    (void)offer->decision.send(accept_into ? TransferDecision::accept(*accept_into)
                                           : TransferDecision::reject());
    router.seen.push_back(std::move(*offer));
  }
  co_return true;
}

struct BatchOutcome {
  tl::expected<void, ShareError> sent;
  tl::expected<void, ShareError> received;
};

class QuicBatchTest : public ::testing::Test {
 protected:
  // One batch from the rig's sender to its receiver, routing accepting into the save
  // folder; the receiver's QUIC connection is the one `connect` gave.
  BatchOutcome send_batch(const std::vector<BatchItem>& items, proto::Uuid transfer_id,
                          ProgressSender& progress, std::size_t offers_expected = 1) {
    return rig.run([&]() -> asio::awaitable<BatchOutcome> {
      auto [dialed, accepted] = co_await rig.connect();
      QuicBatchInput batch;
      batch.transfer_id = transfer_id;
      batch.files = items;
      batch.config = &rig.config;
      batch.progress = &progress;
      batch.expected_key = public_of(rig.receiver_key);
      const auto remote = accepted.connection->remote_address();
      QuicIncoming incoming{accepted.connection, accepted.peer_key,
                            asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
      auto [sent, received, routed] = co_await rt::join(
          quic_send_batch(dialed.connection, batch, rig.environment),
          quic_receive_batch(std::move(incoming), rig.share_context(router.sender)),
          answer_offers(router, rig.save_dir(), offers_expected));
      (void)routed;
      co_return BatchOutcome{std::move(sent), std::move(received)};
    }());
  }

  QuicBatchRig rig;
  Router router = Router::make();
};

TEST_F(QuicBatchTest, EveryFileOfABatchArrivesWholeAndARepeatIsAlreadyDelivered) {
  struct File {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<File> files{{"empty.bin", {}},
                          {"one.bin", {0x42}},
                          {"notes/readme.txt", text_bytes(700 * 1024 + 3)},
                          {"random.bin", random_bytes(3 * 1024 * 1024 + 5, 1)}};
  for (int i = 0; i < 9; ++i) {
    files.push_back({"many/part" + std::to_string(i) + ".dat", random_bytes(40000 + i, 10 + i)});
  }
  std::vector<std::string> names;
  for (const auto& file : files) {
    testing::write_file(rig.source(file.name), file.bytes);
    names.push_back(file.name);
  }
  const auto items = rig.items(names);
  proto::Uuid transfer_id;
  transfer_id.bytes.fill(0x31);
  ProgressSender progress(transfer_progress_initial(transfer_id, 0));

  log::ScopedCapture capture;
  std::optional<BatchOutcome> ran;
  try {
    ran = send_batch(items, transfer_id, progress);
  } catch (const std::exception& e) {
    for (const auto& event : capture.events()) {
      std::string line = event.target + " " + event.message;
      for (const auto& [k, v] : event.fields) line += " " + k + "=" + v;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    FAIL() << e.what();
  }
  const auto outcome = std::move(*ran);
  ASSERT_TRUE(outcome.sent) << outcome.sent.error().display();
  ASSERT_TRUE(outcome.received) << outcome.received.error().display();
  for (const auto& file : files) {
    EXPECT_EQ(testing::file_bytes(rig.save_dir() / file.name), file.bytes) << file.name;
  }
  EXPECT_EQ(progress.value().state.kind, proto::TransferState::Kind::Completed);
  ASSERT_EQ(router.seen.size(), 1u);
  EXPECT_EQ(router.seen[0].transport, Transport::Quic);
  EXPECT_EQ(router.seen[0].peer_identity_key, public_of(rig.sender_key));
  EXPECT_EQ(router.seen[0].progress.value().state.kind, proto::TransferState::Kind::Completed);
  // No partial is left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.save_dir())) {
    EXPECT_FALSE(is_partial_file_name(entry.path().filename().string())) << entry.path();
  }

  // The same transfer offered again is answered from the replay window: no offer
  // reaches routing and nothing is written again.
  ProgressSender again(transfer_progress_initial(transfer_id, 0));
  std::filesystem::remove(rig.save_dir() / "one.bin");
  const auto repeated = rig.run([&]() -> asio::awaitable<BatchOutcome> {
    auto [dialed, accepted] = co_await rig.connect();
    QuicBatchInput batch;
    batch.transfer_id = transfer_id;
    batch.files = items;
    batch.config = &rig.config;
    batch.progress = &again;
    const auto remote = accepted.connection->remote_address();
    QuicIncoming incoming{accepted.connection, accepted.peer_key,
                          asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
    auto [sent, received] =
        co_await rt::join(quic_send_batch(dialed.connection, batch, rig.environment),
                          quic_receive_batch(std::move(incoming), rig.share_context(router.sender)));
    co_return BatchOutcome{std::move(sent), std::move(received)};
  }());
  EXPECT_TRUE(repeated.sent) << repeated.sent.error().display();
  EXPECT_TRUE(repeated.received) << repeated.received.error().display();
  EXPECT_EQ(again.value().state.kind, proto::TransferState::Kind::Completed);
  EXPECT_EQ(router.seen.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(rig.save_dir() / "one.bin"));
}

TEST_F(QuicBatchTest, ARejectedBatchWritesNothingAndTheSenderSeesRejected) {
  testing::write_file(rig.source("a.bin"), random_bytes(1000, 3));
  const auto items = rig.items({"a.bin"});
  proto::Uuid transfer_id;
  transfer_id.bytes.fill(0x32);
  ProgressSender progress(transfer_progress_initial(transfer_id, 0));
  const auto outcome = rig.run([&]() -> asio::awaitable<BatchOutcome> {
    auto [dialed, accepted] = co_await rig.connect();
    QuicBatchInput batch;
    batch.transfer_id = transfer_id;
    batch.files = items;
    batch.config = &rig.config;
    batch.progress = &progress;
    const auto remote = accepted.connection->remote_address();
    QuicIncoming incoming{accepted.connection, accepted.peer_key,
                          asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
    auto [sent, received, routed] = co_await rt::join(
        quic_send_batch(dialed.connection, batch, rig.environment),
        quic_receive_batch(std::move(incoming), rig.share_context(router.sender)),
        answer_offers(router, std::nullopt, 1));
    (void)routed;
    co_return BatchOutcome{std::move(sent), std::move(received)};
  }());
  ASSERT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.sent.error().kind(), ShareError::Kind::Rejected);
  EXPECT_TRUE(outcome.received) << outcome.received.error().display();
  EXPECT_FALSE(std::filesystem::exists(rig.save_dir() / "a.bin"));
}

TEST_F(QuicBatchTest, AnotherProvenKeyThanTheChosenDevicesIsRefusedBeforeAnyStream) {
  testing::write_file(rig.source("a.bin"), random_bytes(10, 4));
  const auto items = rig.items({"a.bin"});
  ProgressSender progress(transfer_progress_initial(proto::Uuid{}, 0));
  const auto sent = rig.run([&]() -> asio::awaitable<tl::expected<void, ShareError>> {
    auto [dialed, accepted] = co_await rig.connect();
    QuicBatchInput batch;
    batch.files = items;
    batch.config = &rig.config;
    batch.progress = &progress;
    batch.expected_key = public_of(testing::random_device_key());
    auto result = co_await quic_send_batch(dialed.connection, batch, rig.environment);
    // Nothing was opened: the receiver's side sees no stream.
    auto nothing = co_await rt::run_until(rig.clock, rt::deadline_after(rig.clock, std::chrono::milliseconds(300)),
                                          mesh::quic_accept_bidi_stream(*accepted.connection));
    EXPECT_FALSE(nothing.has_value());
    co_return result;
  }());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ShareError::Kind::RecipientMismatch);
}

// What a scripted sender puts on the control stream first, and what the receiver then
// does: the frame it answers with (none: it writes nothing) and its error.
struct FirstFrameCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint8_t> answer;
  ShareError::Kind kind;
  std::string text;
};

std::vector<std::uint8_t> header(std::uint16_t version, std::uint16_t revision, std::uint8_t kind,
                                 std::uint32_t length) {
  std::vector<std::uint8_t> out{'Q', 'T', 'F', 'R'};
  wire::put_le(out, version, 2);
  wire::put_le(out, revision, 2);
  out.push_back(kind);
  wire::put_le(out, length, 4);
  return out;
}

// A manifest frame whose file count says `count`, with no file after it.
std::vector<std::uint8_t> manifest_counting(std::uint64_t count) {
  std::vector<std::uint8_t> out = header(9, 2, 0, 32);
  wire::put_le(out, 16, 8);
  out.insert(out.end(), 16, 0x42);
  wire::put_le(out, count, 8);
  return out;
}

TEST_F(QuicBatchTest, AReceiverRefusesAFirstFrameThatIsNotAManifestOfThisRelease) {
  const std::vector<FirstFrameCase> cases{
      {"framing revision 3", header(9, 3, 0, 0), 4, ShareError::Kind::VersionMismatch,
       "the peer speaks QUIC framing revision 3; this build speaks 2"},
      {"a cancel first", header(9, 2, 1, 0), std::nullopt, ShareError::Kind::Protocol,
       "expected a manifest on the control stream, got kind 1"},
      {"an oversized frame", header(9, 2, 0, 16777217), std::nullopt, ShareError::Kind::Protocol,
       "control frame of 16777217 bytes exceeds the 16777216-byte limit"},
      // Refused here and ended as a peer's doing: a warning, never an error of the service.
      {"a manifest one file past the bound", manifest_counting(kManifestFileLimit + 1),
       std::nullopt, ShareError::Kind::Refused,
       "protocol error: invalid manifest: a manifest of 10001 files exceeds the 10000-file "
       "limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicBatchRig fresh;
    Router routes = Router::make();
    struct Seen {
      tl::expected<void, ShareError> received;
      std::optional<std::uint8_t> answer;
    };
    const auto seen = fresh.run([&]() -> asio::awaitable<Seen> {
      auto [dialed, accepted] = co_await fresh.connect();
      auto opened = co_await dialed.connection->open_bidi_stream();
      EXPECT_TRUE(opened);
      QuicStreamSendHalf send(std::move(opened->send));
      QuicStreamRecvHalf recv(std::move(opened->recv));
      (void)co_await write_all(send, c.bytes);
      const auto remote = accepted.connection->remote_address();
      QuicIncoming incoming{accepted.connection, accepted.peer_key,
                            asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
      auto reading = [&]() -> asio::awaitable<std::optional<std::uint8_t>> {
        auto frame = co_await quic_control_frame_read(recv, fresh.clock, std::chrono::seconds(10));
        if (!frame) co_return std::nullopt;
        co_return frame->kind;
      };
      auto [received, answer] = co_await rt::join(
          quic_receive_batch(std::move(incoming), fresh.share_context(routes.sender)), reading());
      co_return Seen{std::move(received), answer};
    }());
    ASSERT_FALSE(seen.received);
    EXPECT_EQ(seen.received.error().kind(), c.kind);
    EXPECT_EQ(seen.received.error().text(), c.text);
    EXPECT_EQ(seen.answer, c.answer);
  }
}


// A scripted sender's file stream after the batch was accepted: the offer it made, the
// bytes it writes once it read the receiver's resume proposal (none: right after the
// header), and how the receiver's batch ends.
struct FileStreamCase {
  std::string name;
  TransferOffer offer;
  std::uint64_t index = 0;
  std::function<std::vector<std::uint8_t>()> after_proposal;
  ShareError::Kind kind;
  std::string text;
  // The batch offers a second file, and the script opens a second stream naming the
  // same file as the first while that one is still running.
  bool second_stream_for_the_same_file = false;
};

TransferOffer scripted_offer(std::uint64_t size, Compression compression) {
  TransferOffer offer;
  offer.file_name = "f.bin";
  offer.relative_path = "f.bin";
  offer.file_size = size;
  offer.chunk_size = 4096;
  offer.total_chunks = std::max<std::uint64_t>(1, (size + 4095) / 4096);
  offer.sender_device_id.bytes.fill(0x5a);
  offer.compression = compression;
  offer.manifest = std::vector<std::pair<std::string, std::uint64_t>>{{"f.bin", size}};
  return offer;
}

// The rig's receiver against `script`, which plays the sender on the dialed connection;
// routing accepts the one offer into the save folder.
using SenderScript = std::function<asio::awaitable<bool>(std::shared_ptr<mesh::QuicConnection>)>;

tl::expected<void, ShareError> receive_from_script(QuicBatchRig& rig, Router& routes,
                                                   const SenderScript& script) {
  return rig.run([&]() -> asio::awaitable<tl::expected<void, ShareError>> {
    auto connected = co_await rig.connect();
    const auto remote = connected.second.connection->remote_address();
    QuicIncoming incoming{connected.second.connection, connected.second.peer_key,
                          asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
    auto [result, scripted, routed] = co_await rt::join(
        quic_receive_batch(std::move(incoming), rig.share_context(routes.sender)),
        script(connected.first.connection), answer_offers(routes, rig.save_dir(), 1));
    (void)scripted;
    (void)routed;
    co_return result;
  }());
}

TEST_F(QuicBatchTest, AReceiverRefusesFileStreamsThatBreakTheManifestOrTheData) {
  const auto content = random_bytes(10000, 7);
  const auto digest = [](std::span<const std::uint8_t> bytes) {
    proto::Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finalize();
  };
  auto raw = [](const std::vector<std::uint8_t>& data, const proto::Blake3Digest& hash) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + data.size() + hash.size());
    wire::put_le(out, 0, 8);  // decision 0
    for (const auto byte : data) out.push_back(byte);
    for (const auto byte : hash) out.push_back(byte);
    return out;
  };
  const std::vector<FileStreamCase> cases{
      {"an index equal to the file count", scripted_offer(10000, Compression::None), 1, nullptr,
       ShareError::Kind::Protocol,
       "file stream names index 1, which the manifest's 1 files do not contain"},
      {"a corrupted byte", scripted_offer(10000, Compression::None), 0,
       [&] {
         auto corrupted = content;
         corrupted[5000] ^= 0x01;
         return raw(corrupted, digest(content));
       },
       ShareError::Kind::HashMismatch, ""},
      {"a frame length above the zstd bound", scripted_offer(10000, Compression::Zstd), 0,
       [] {
         std::vector<std::uint8_t> out(8, 0);
         wire::put_le(out, quic_zstd_frame_bound(4096) + 1, 4);
         return out;
       },
       ShareError::Kind::Protocol,
       "a frame of " + std::to_string(quic_zstd_frame_bound(4096) + 1) +
           " bytes was announced where 4096 plaintext bytes are due — outside the 1..=" +
           std::to_string(quic_zstd_frame_bound(4096)) + " a zstd frame of that size can occupy"},
      {"a second stream for a file", scripted_offer(10000, Compression::None), 0, nullptr,
       ShareError::Kind::Protocol, "the sender opened a second stream for file 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicBatchRig fresh;
    Router routes = Router::make();
    proto::Uuid transfer_id;
    transfer_id.bytes.fill(0x44);
    const auto received = receive_from_script(
        fresh, routes,
        [&](std::shared_ptr<mesh::QuicConnection> connection) -> asio::awaitable<bool> {
          auto opened = co_await connection->open_bidi_stream();
          QuicStreamSendHalf control(std::move(opened->send));
          QuicStreamRecvHalf control_recv(std::move(opened->recv));
          std::vector<TransferOffer> offers{c.offer};
          if (c.second_stream_for_the_same_file) {
            auto other = c.offer;
            other.file_name = "g.bin";
            other.relative_path = "g.bin";
            offers.push_back(other);
            for (auto& offer : offers) {
              offer.manifest = std::vector<std::pair<std::string, std::uint64_t>>{
                  {"f.bin", c.offer.file_size}, {"g.bin", c.offer.file_size}};
            }
          }
          const auto manifest = control_payload_encode(Manifest{transfer_id, offers});
          (void)co_await quic_control_frame_write(control, 0, manifest);
          auto decision = co_await quic_control_frame_read(control_recv, fresh.clock, std::nullopt);
          EXPECT_TRUE(decision && decision->kind == 2);
          auto file = co_await connection->open_bidi_stream();
          QuicStreamSendHalf send(std::move(file->send));
          QuicStreamRecvHalf recv(std::move(file->recv));
          std::array<std::uint8_t, 8> header{};
          wire::store_le(header.data(), c.index, 8);
          (void)co_await write_all(send, header);
          // Both halves of the second stream live as long as the first's, so it ends by
          // the receiver's refusal, not by being dropped.
          std::optional<QuicStreamSendHalf> again_send;
          std::optional<QuicStreamRecvHalf> again_recv;
          if (c.second_stream_for_the_same_file) {
            std::array<std::uint8_t, 40> proposal{};
            (void)co_await quic_read_exact_timed(recv, proposal, fresh.clock, std::nullopt,
                                                 "proposal");
            auto again = co_await connection->open_bidi_stream();
            again_send.emplace(std::move(again->send));
            again_recv.emplace(std::move(again->recv));
            (void)co_await write_all(*again_send, header);
          }
          if (c.after_proposal) {
            std::array<std::uint8_t, 40> proposal{};
            (void)co_await quic_read_exact_timed(recv, proposal, fresh.clock, std::nullopt,
                                                 "proposal");
            (void)co_await write_all(send, c.after_proposal());
            (void)co_await send.finish();
          }
          // Held open until the receiver has ended the batch.
          std::array<std::uint8_t, 64> sink{};
          while (true) {
            auto read = co_await control_recv.read(sink);
            if (!read || *read == 0) break;
          }
          co_return true;
        });
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().kind(), c.kind) << received.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(received.error().text(), c.text);
    }
    if (c.kind == ShareError::Kind::HashMismatch) {
      const auto state = routes.seen.at(0).progress.value().state;
      EXPECT_EQ(state.kind, proto::TransferState::Kind::Failed);
      EXPECT_EQ(state.failed_message, "hash mismatch");
      auto row = fresh.run(resume_state_lookup_by_key(*fresh.store,
                                                      offer_display_name(c.offer),
                                                      public_of(fresh.sender_key)));
      ASSERT_TRUE(row);
      EXPECT_FALSE(row->has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(fresh.save_dir() / "f.bin"));
  }
}

// A sender that cancels resets its file streams and says Cancel on the control stream;
// the reset may arrive first. Either way the receiver ends cancelled by its peer, keeps
// that on record and answers with no Cancel of its own.
TEST_F(QuicBatchTest, AFileStreamResetBeforeTheCancelFrameIsThePeersCancel) {
  proto::Uuid transfer_id;
  transfer_id.bytes.fill(0x45);
  const TransferOffer offer = scripted_offer(100000, Compression::None);
  std::optional<tl::expected<ControlFrame, ShareError>> answered;
  const auto received = receive_from_script(
      rig, router, [&](std::shared_ptr<mesh::QuicConnection> connection) -> asio::awaitable<bool> {
        auto opened = co_await connection->open_bidi_stream();
        QuicStreamSendHalf control(std::move(opened->send));
        QuicStreamRecvHalf control_recv(std::move(opened->recv));
        std::vector<TransferOffer> offers{offer};
        const auto manifest = control_payload_encode(Manifest{transfer_id, offers});
        (void)co_await quic_control_frame_write(control, 0, manifest);
        auto decision = co_await quic_control_frame_read(control_recv, rig.clock, std::nullopt);
        EXPECT_TRUE(decision && decision->kind == 2);
        auto file = co_await connection->open_bidi_stream();
        QuicStreamSendHalf send(std::move(file->send));
        QuicStreamRecvHalf recv(std::move(file->recv));
        std::array<std::uint8_t, 8> index{};
        (void)co_await write_all(send, index);
        std::array<std::uint8_t, 40> proposal{};
        (void)co_await quic_read_exact_timed(recv, proposal, rig.clock, std::nullopt, "proposal");
        std::vector<std::uint8_t> start(8, 0);
        const auto part = random_bytes(30000, 9);
        start.insert(start.end(), part.begin(), part.end());
        (void)co_await write_all(send, start);
        send.reset(kQuicResetCancelled);
        recv.stop(kQuicResetCancelled);
        // The control stream stays open, its Cancel not yet sent, until the receiver ends.
        answered = co_await quic_control_frame_read(control_recv, rig.clock, std::nullopt);
        co_return true;
      });
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), ShareError::cancelled_by_peer()) << received.error().display();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(*answered && (*answered)->kind == static_cast<std::uint8_t>(ControlKind::Cancel));
  const auto stored =
      failure_store_get(rig.failures, proto::Uuid{offer_identity_key(router.seen.at(0).offer)});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.code, proto::ErrorCode::TransferCancelledByPeer);
  EXPECT_EQ(router.seen.at(0).progress.value().state.kind, proto::TransferState::Kind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(rig.save_dir() / "f.bin"));
}

// A sender that died mid file leaves its receive holding the partial until QUIC gives
// up on it. The same key's resend of the file (a transfer of its own) ends that stale
// receive, which keeps the partial and its checkpoint, and resumes from the checkpoint;
// the file arrives whole under its name and no partial is left.
TEST_F(QuicBatchTest, AResendOfTheSameKeyTakesTheStaleReceivesPartialOverAndResumes) {
  PartialWriters writers;
  rig.receive_context->writers = &writers;
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  const auto content = random_bytes(kSize, 9);
  testing::write_file(rig.source("f.bin"), content);
  const auto items = rig.items({"f.bin"});
  proto::Uuid stale_id;
  stale_id.bytes.fill(0x61);
  proto::Uuid resend_id;
  resend_id.bytes.fill(0x62);
  ProgressSender progress(transfer_progress_initial(resend_id, 0));

  log::ScopedCapture capture;
  struct Ended {
    tl::expected<void, ShareError> stale;
    tl::expected<void, ShareError> sent;
    tl::expected<void, ShareError> resend;
    std::uint64_t confirmed_by_stale = 0;
  };
  const Ended ended = rig.run([&]() -> asio::awaitable<Ended> {
    const auto executor = co_await asio::this_coro::executor;
    auto routed = rt::spawn(executor, answer_offers(router, rig.save_dir(), 2));
    auto stale = co_await rig.connect();
    const auto remote = stale.second.connection->remote_address();
    const asio::ip::tcp::endpoint peer(remote.address(), remote.port());
    auto stale_receive = rt::spawn(
        executor, quic_receive_batch(
                      QuicIncoming{stale.second.connection, stale.second.peer_key, peer, nullptr},
                      rig.share_context(router.sender)));
    // Half the file, then silence: the sender is gone but its connection is not closed.
    auto opened = co_await stale.first.connection->open_bidi_stream();
    QuicStreamSendHalf control(std::move(opened->send));
    QuicStreamRecvHalf control_recv(std::move(opened->recv));
    TransferOffer offer = scripted_offer(kSize, Compression::None);
    offer.sender_device_id = rig.environment.device_id;
    const auto manifest = control_payload_encode(Manifest{stale_id, {offer}});
    (void)co_await quic_control_frame_write(control, 0, manifest);
    auto decision = co_await quic_control_frame_read(control_recv, rig.clock, std::nullopt);
    EXPECT_TRUE(decision && decision->kind == 2);
    auto file = co_await stale.first.connection->open_bidi_stream();
    QuicStreamSendHalf send(std::move(file->send));
    QuicStreamRecvHalf recv(std::move(file->recv));
    std::vector<std::uint8_t> head(8, 0);
    (void)co_await write_all(send, head);
    std::array<std::uint8_t, 40> proposal{};
    (void)co_await quic_read_exact_timed(recv, proposal, rig.clock, std::nullopt, "proposal");
    std::vector<std::uint8_t> first(8, 0);  // decision: from the start
    first.insert(first.end(), content.begin(), content.begin() + kSize / 2);
    (void)co_await write_all(send, first);
    Ended out{{}, {}, {}, 0};
    while (out.confirmed_by_stale < kSize / 4) {
      std::array<std::uint8_t, 8> confirmation{};
      auto read = co_await quic_read_exact_timed(recv, confirmation, rig.clock, std::nullopt,
                                                 "confirmation");
      if (!read) break;
      out.confirmed_by_stale = wire::load_le(confirmation.data(), 8);
    }

    auto fresh = co_await rig.connect();
    const auto fresh_remote = fresh.second.connection->remote_address();
    QuicBatchInput batch;
    batch.transfer_id = resend_id;
    batch.files = items;
    batch.config = &rig.config;
    batch.progress = &progress;
    batch.expected_key = public_of(rig.receiver_key);
    QuicIncoming incoming{fresh.second.connection, fresh.second.peer_key,
                          asio::ip::tcp::endpoint(fresh_remote.address(), fresh_remote.port()),
                          nullptr};
    auto [sent, resend] = co_await rt::join(
        quic_send_batch(fresh.first.connection, batch, rig.environment),
        quic_receive_batch(std::move(incoming), rig.share_context(router.sender)));
    out.sent = std::move(sent);
    out.resend = std::move(resend);
    auto stale_ended = co_await stale_receive.join();
    out.stale = stale_ended ? std::move(*stale_ended)
                            : tl::expected<void, ShareError>(tl::unexpect, ShareError::cancelled());
    (void)co_await routed.join();
    co_return out;
  }());

  ASSERT_TRUE(ended.sent) << ended.sent.error().display();
  ASSERT_TRUE(ended.resend) << ended.resend.error().display();
  // The stale receive ended as by a lost link, not as cancelled.
  ASSERT_FALSE(ended.stale);
  EXPECT_NE(ended.stale.error().kind(), ShareError::Kind::Cancelled);
  const auto stale_record =
      failure_store_get(rig.failures, proto::Uuid{offer_identity_key(router.seen.at(0).offer)});
  ASSERT_TRUE(stale_record);
  EXPECT_EQ(stale_record->record.code, ended.stale.error().failure_code());
  EXPECT_EQ(stale_record->record.context.phase, proto::FailurePhase::Transferring);
  EXPECT_GE(stale_record->record.context.bytes_at_failure, ended.confirmed_by_stale / 2);
  EXPECT_EQ(capture.find("ended a stale receive of the same sender to resume its partial").size(),
            1u);
  const auto resumed = capture.find("resuming a file into its partial");
  ASSERT_EQ(resumed.size(), 1u);
  const auto offset = std::stoull(resumed[0].field("resume_offset").value_or("0"));
  EXPECT_GE(offset, ended.confirmed_by_stale / 2);
  EXPECT_LE(offset, kSize / 2);
  EXPECT_EQ(testing::file_bytes(rig.save_dir() / "f.bin"), content);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.save_dir())) {
    EXPECT_FALSE(is_partial_file_name(entry.path().filename().string())) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A receiver that cannot write where the user accepted tells the sender why; the
// sender ends with that refusal and its code instead of offering again.
TEST_F(QuicBatchTest, AReceiverThatCannotTakeTheFilesRefusesWithItsReason) {
  testing::write_file(rig.source("a.bin"), random_bytes(300000, 3));
  const auto items = rig.items({"a.bin"});
  const std::filesystem::path blocker = rig.dir.path() / "blocker";
  testing::write_file(blocker, random_bytes(4, 4));
  proto::Uuid transfer_id;
  transfer_id.bytes.fill(0x71);
  ProgressSender progress(transfer_progress_initial(transfer_id, 0));
  log::ScopedCapture capture;
  const auto outcome = rig.run([&]() -> asio::awaitable<BatchOutcome> {
    auto [dialed, accepted] = co_await rig.connect();
    QuicBatchInput batch;
    batch.transfer_id = transfer_id;
    batch.files = items;
    batch.config = &rig.config;
    batch.progress = &progress;
    const auto remote = accepted.connection->remote_address();
    QuicIncoming incoming{accepted.connection, accepted.peer_key,
                          asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
    auto [sent, received, routed] =
        co_await rt::join(quic_send_batch(dialed.connection, batch, rig.environment),
                          quic_receive_batch(std::move(incoming), rig.share_context(router.sender)),
                          answer_offers(router, blocker / "in", 1));
    (void)routed;
    co_return BatchOutcome{std::move(sent), std::move(received)};
  }());
  ASSERT_FALSE(outcome.received);
  ASSERT_FALSE(outcome.sent);
  EXPECT_EQ(outcome.sent.error().kind(), ShareError::Kind::Refused)
      << outcome.sent.error().display();
  EXPECT_EQ(outcome.sent.error().failure_code(), outcome.received.error().failure_code());
  EXPECT_EQ(outcome.sent.error().text(), outcome.received.error().display());
  EXPECT_EQ(outcome.sent.error().display(),
            "the receiver could not take the transfer: " + outcome.received.error().display());
  EXPECT_TRUE(outcome.sent.error().is_expected_ending());
  EXPECT_EQ(capture.find("the receiver could not take the transfer").size(), 1u);
  // The receiving side's record says what happened, under the id its module follows.
  const auto stored =
      failure_store_get(rig.failures, proto::Uuid{offer_identity_key(router.seen.at(0).offer)});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.code, outcome.received.error().failure_code());
  EXPECT_EQ(stored->record.context.direction, proto::FailureDirection::Receive);
  EXPECT_EQ(stored->record.context.transport, std::optional<std::string>("quic"));
  EXPECT_EQ(stored->record.context.phase, proto::FailurePhase::Transferring);
}

TEST(QuicRefusal, ThePayloadCarriesTheCodeAndTheText) {
  const ShareError full = ShareError::io(proto::IoError::of_kind(proto::IoErrorKind::StorageFull));
  const ShareError read = quic_refusal_decode(quic_refusal_encode(full));
  EXPECT_EQ(read.kind(), ShareError::Kind::Refused);
  EXPECT_EQ(read.failure_code(), proto::ErrorCode::TransferSaveDirFull);
  EXPECT_EQ(read.text(), full.display());
  const std::string odd = "transfer.from_a_later_release\nsomething\xff";
  const ShareError unknown =
      quic_refusal_decode(std::span(reinterpret_cast<const std::uint8_t*>(odd.data()), odd.size()));
  EXPECT_EQ(unknown.failure_code(), proto::ErrorCode::Unknown);
  EXPECT_EQ(unknown.text(), "something\xef\xbf\xbd");
  EXPECT_EQ(quic_refusal_decode({}).text(), "");
}

TEST(PartialWriters, OnlyTheHoldersOwnKeyEndsItAndOnlyOnce) {
  PartialWriters writers;
  PeerKey own{};
  own.fill(1);
  PeerKey other{};
  other.fill(2);
  int ended = 0;
  auto held = writers.hold("/in/.veltrino-a.part", own, [&] { ++ended; });
  EXPECT_FALSE(writers.end_holder("/in/.veltrino-a.part", other));
  EXPECT_FALSE(writers.end_holder("/in/.veltrino-b.part", own));
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(writers.end_holder("/in/./.veltrino-a.part", own));
  EXPECT_FALSE(writers.end_holder("/in/.veltrino-a.part", own));
  EXPECT_EQ(ended, 1);
  // A newer holder outlives the handle of the one it replaced.
  auto newer = writers.hold("/in/.veltrino-a.part", own, [&] { ended += 10; });
  held.reset();
  EXPECT_TRUE(writers.end_holder("/in/.veltrino-a.part", own));
  EXPECT_EQ(ended, 11);
  newer.reset();
  EXPECT_FALSE(writers.end_holder("/in/.veltrino-a.part", own));
}

// The control stream on which a scripted receiver took the sender's manifest and
// accepted it.
struct ScriptedControl {
  QuicStreamSendHalf send;
  QuicStreamRecvHalf recv;
};

asio::awaitable<ScriptedControl> accept_manifest(mesh::QuicConnection& connection,
                                                 rt::Clock& clock) {
  auto control = co_await mesh::quic_accept_bidi_stream(connection);
  ScriptedControl accepted{QuicStreamSendHalf(std::move(control->send)),
                           QuicStreamRecvHalf(std::move(control->recv))};
  auto manifest = co_await quic_control_frame_read(accepted.recv, clock, std::nullopt);
  EXPECT_TRUE(manifest && manifest->kind == 0);
  (void)co_await quic_control_frame_write(accepted.send, 2, {});
  co_return accepted;
}

// `items` from the rig's sender to a receiver that `script` plays on the connection the
// rig accepted: the sender's outcome and what the script gave.
template <class T>
std::pair<tl::expected<void, ShareError>, T> send_to_script(
    QuicBatchRig& rig, const std::vector<BatchItem>& items, ProgressSender& progress,
    const std::function<asio::awaitable<T>(mesh::QuicConnection&)>& script) {
  return rig.run([&]() -> asio::awaitable<std::pair<tl::expected<void, ShareError>, T>> {
    auto [dialed, accepted] = co_await rig.connect();
    QuicBatchInput batch;
    batch.files = items;
    batch.config = &rig.config;
    batch.progress = &progress;
    auto [sent, got] = co_await rt::join(quic_send_batch(dialed.connection, batch, rig.environment),
                                         script(*accepted.connection));
    co_return std::pair{std::move(sent), std::move(got)};
  }());
}

// A scripted receiver that accepts and then, while the files are on their way, writes
// one more control frame: what the sender makes of it.
TEST_F(QuicBatchTest, ASenderEndsOnTheReceiversControlFrameDuringTheFiles) {
  const struct {
    std::string name;
    std::uint8_t kind;
    ShareError::Kind error;
    std::string text;
  } cases[] = {
      {"a cancel", 1, ShareError::Kind::Cancelled, ""},
      {"a second accept", 2, ShareError::Kind::Protocol,
       "unexpected control message 2 during the transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicBatchRig fresh;
    testing::write_file(fresh.source("a.bin"), random_bytes(200000, 8));
    const auto items = fresh.items({"a.bin"});
    ProgressSender progress(transfer_progress_initial(proto::Uuid{}, 0));
    const auto seen = send_to_script<std::optional<std::uint8_t>>(
        fresh, items, progress,
        [&](mesh::QuicConnection& accepted) -> asio::awaitable<std::optional<std::uint8_t>> {
          auto control = co_await accept_manifest(accepted, fresh.clock);
          // The file's stream opens; its proposal never comes.
          auto file = co_await mesh::quic_accept_bidi_stream(accepted);
          EXPECT_TRUE(file);
          (void)co_await quic_control_frame_write(control.send, c.kind, {});
          auto answer =
              co_await quic_control_frame_read(control.recv, fresh.clock, std::chrono::seconds(10));
          co_return answer ? std::optional<std::uint8_t>(answer->kind) : std::nullopt;
        });
    ASSERT_FALSE(seen.first);
    EXPECT_EQ(seen.first.error().kind(), c.error) << seen.first.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(seen.first.error().text(), c.text);
    }
    // Either way the sender tells the receiver it gave the batch up.
    EXPECT_EQ(seen.second, std::optional<std::uint8_t>(1));
  }
}

// A scripted receiver that answers a file stream's header with a proposal, late or at
// once, while the file changes on disk: what the sender puts on the stream. The sender
// reads the file's first chunks while it waits; a resume must start from the agreed
// offset, and a late answer must get the file as it then stands.
TEST_F(QuicBatchTest, ASenderSendsTheFileFromTheAgreedOffsetAsItStandsWhenTheProposalCame) {
  const auto before = random_bytes(3000, 21);
  const auto after = random_bytes(3000, 22);
  const auto digest = [](std::span<const std::uint8_t> bytes) {
    proto::Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finalize();
  };
  const struct {
    std::string name;
    std::chrono::milliseconds delay;
    bool rewrite;
    std::uint64_t offset;
    std::vector<std::uint8_t> expected_data;
    std::vector<std::uint8_t> expected_whole;
  } cases[] = {
      {"a fresh file answered late", std::chrono::milliseconds(400), true, 0, after, after},
      {"a resume answered at once", std::chrono::milliseconds(0), false, 1000,
       std::vector<std::uint8_t>(before.begin() + 1000, before.end()), before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicBatchRig fresh;
    testing::write_file(fresh.source("a.bin"), before);
    const auto items = fresh.items({"a.bin"});
    ProgressSender progress(transfer_progress_initial(proto::Uuid{}, 0));
    using Script = std::pair<std::uint64_t, std::vector<std::uint8_t>>;
    const auto seen = send_to_script<Script>(
        fresh, items, progress, [&](mesh::QuicConnection& accepted) -> asio::awaitable<Script> {
        auto control = co_await accept_manifest(accepted, fresh.clock);
        auto file = co_await mesh::quic_accept_bidi_stream(accepted);
        QuicStreamSendHalf send(std::move(file->send));
        QuicStreamRecvHalf recv(std::move(file->recv));
        std::array<std::uint8_t, 8> header{};
        (void)co_await quic_read_exact_timed(recv, header, fresh.clock, std::nullopt, "header");
        if (c.delay.count() > 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor, c.delay);
          (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (c.rewrite) testing::write_file(fresh.source("a.bin"), after);
        std::array<std::uint8_t, 40> proposal{};
        if (c.offset > 0) {
          wire::store_le(proposal.data(), c.offset, 8);
          const auto prefix = digest(std::span<const std::uint8_t>(before.data(), c.offset));
          std::copy(prefix.begin(), prefix.end(), proposal.begin() + 8);
        }
        (void)co_await write_all(send, proposal);
        std::array<std::uint8_t, 8> decision{};
        (void)co_await quic_read_exact_timed(recv, decision, fresh.clock, std::nullopt, "decision");
        const std::uint64_t start = wire::load_le(decision.data(), 8);
        std::vector<std::uint8_t> data(before.size() - std::min<std::uint64_t>(start, before.size()));
        (void)co_await quic_read_exact_timed(recv, data, fresh.clock, std::nullopt, "data");
        proto::Blake3Digest trailer{};
        (void)co_await quic_read_exact_timed(recv, trailer, fresh.clock, std::nullopt, "trailer");
        EXPECT_EQ(trailer, digest(c.expected_whole));
        std::array<std::uint8_t, 8> whole{};
        wire::store_le(whole.data(), before.size(), 8);
        (void)co_await write_all(send, whole);
        (void)co_await send.finish();
        co_await quic_linger_acknowledged(send, fresh.clock, std::chrono::seconds(5));
        co_return Script{start, std::move(data)};
      });
    EXPECT_TRUE(seen.first) << seen.first.error().display();
    EXPECT_EQ(seen.second.first, c.offset);
    EXPECT_EQ(seen.second.second, c.expected_data);
  }
}

// A scripted sender whose control stream breaks while the offer waits for the user: the
// first loss is taken back by the same manifest on a fresh stream, and the offer stays
// with the user, who then answers on that stream; a second loss ends the offer.
TEST_F(QuicBatchTest, AControlStreamLostWhileTheOfferIsPendingIsTakenBackOnceOnAFreshStream) {
  const struct {
    std::string name;
    int losses;
  } cases[] = {{"lost once", 1}, {"lost twice", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicBatchRig fresh;
    Router routes = Router::make();
    testing::write_file(fresh.source("a.bin"), random_bytes(5000, 9));
    ProgressSender progress(transfer_progress_initial(proto::Uuid{}, 0));
    const auto items = fresh.items({"a.bin"});
    QuicBatchInput batch;
    batch.transfer_id.bytes.fill(0x44);
    batch.files = items;
    batch.config = &fresh.config;
    batch.progress = &progress;
    log::ScopedCapture capture;
    struct Seen {
      tl::expected<void, ShareError> received;
      std::optional<std::uint8_t> answer;
      std::optional<IncomingOffer> offer;
    };
    const auto seen = fresh.run([&]() -> asio::awaitable<Seen> {
      auto offers = co_await quic_prepare_manifest(batch, fresh.environment);
      EXPECT_TRUE(offers);
      const auto manifest = control_payload_encode(Manifest{batch.transfer_id, *offers});
      auto connected = co_await fresh.connect();
      auto& dialed = connected.first;
      auto& accepted = connected.second;
      const auto remote = accepted.connection->remote_address();
      QuicIncoming incoming{accepted.connection, accepted.peer_key,
                            asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
      std::optional<IncomingOffer> offer;
      auto script = [&]() -> asio::awaitable<std::optional<std::uint8_t>> {
        auto open_with_manifest = [&]() -> asio::awaitable<
                                           std::pair<QuicStreamSendHalf, QuicStreamRecvHalf>> {
          auto opened = co_await dialed.connection->open_bidi_stream();
          EXPECT_TRUE(opened);
          QuicStreamSendHalf send(std::move(opened->send));
          QuicStreamRecvHalf recv(std::move(opened->recv));
          EXPECT_TRUE(co_await quic_control_frame_write(send, 0, manifest));
          co_return std::pair{std::move(send), std::move(recv)};
        };
        auto first = co_await open_with_manifest();
        // The offer is with the user before its stream breaks.
        offer = co_await routes.receiver.recv();
        first.first.reset(0);
        auto second = co_await open_with_manifest();
        while (capture.find("sender re-offered on a fresh control stream; rebinding to it").empty()) {
          co_await fresh.clock.sleep_for(std::chrono::milliseconds(10));
        }
        if (c.losses == 2) {
          second.first.reset(0);
          co_return std::nullopt;
        }
        (void)offer->decision.send(TransferDecision::reject());
        auto answer =
            co_await quic_control_frame_read(second.second, fresh.clock, std::chrono::seconds(10));
        // Read to the end, so the receiver's wait for the answer to be taken ends at once.
        std::array<std::uint8_t, 64> rest{};
        for (;;) {
          auto read = co_await second.second.read(rest);
          if (!read || *read == 0) break;
        }
        co_return answer ? std::optional<std::uint8_t>(answer->kind) : std::nullopt;
      };
      auto [received, answer] = co_await rt::join(
          quic_receive_batch(std::move(incoming), fresh.share_context(routes.sender)), script());
      co_return Seen{std::move(received), answer, std::move(offer)};
    }());
    ASSERT_TRUE(seen.offer);
    EXPECT_EQ(capture.find("sender re-offered on a fresh control stream; rebinding to it").size(), 1u);
    if (c.losses == 1) {
      EXPECT_TRUE(seen.received) << seen.received.error().display();
      EXPECT_EQ(seen.answer, std::optional<std::uint8_t>(3));
    } else {
      ASSERT_FALSE(seen.received);
      EXPECT_EQ(seen.received.error().kind(), ShareError::Kind::Cancelled);
      EXPECT_EQ(capture.find("sender closed the control stream before accept").size(), 1u);
      EXPECT_EQ(seen.offer->progress.value().state.kind, proto::TransferState::Kind::Cancelled);
    }
  }
}

// A receiver whose save folder fills up: a tmpfs of 64 KiB over the save folder, in a
// mount namespace of the test's own, taken before the rig starts any thread so that the
// writers see it too.
class QuicBatchIntoAFullFolderTest : public QuicBatchTest {
 protected:
  static void SetUpTestSuite() {
    private_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  void SetUp() override {
    if (!private_mounts) GTEST_SKIP() << "no mount namespace of our own (needs root)";
    std::filesystem::create_directories(rig.save_dir());
    ASSERT_EQ(::mount("tmpfs", rig.save_dir().c_str(), "tmpfs", 0, "size=64k"), 0)
        << std::strerror(errno);
  }
  void TearDown() override {
    if (private_mounts) (void)::umount2(rig.save_dir().c_str(), MNT_DETACH);
  }
  inline static bool private_mounts = false;
};

// The receiver names the cause the system gave, so its outcome is the full disk.
TEST_F(QuicBatchIntoAFullFolderTest, ANoSpaceFailureIsRecordedAsAFullSaveFolder) {
  testing::write_file(rig.source("big.bin"), random_bytes(1024 * 1024, 5));
  const auto items = rig.items({"big.bin"});
  proto::Uuid transfer_id;
  transfer_id.bytes.fill(0x3a);
  ProgressSender progress(transfer_progress_initial(transfer_id, 0));
  const auto outcome = send_batch(items, transfer_id, progress);
  ASSERT_FALSE(outcome.received);
  ASSERT_FALSE(router.seen.empty());
  // Kept under the id the share module follows the receive by.
  const auto stored =
      failure_store_get(rig.failures, proto::Uuid{offer_identity_key(router.seen.at(0).offer)});
  ASSERT_TRUE(stored) << outcome.received.error().display();
  EXPECT_EQ(stored->record.code, proto::ErrorCode::TransferSaveDirFull)
      << outcome.received.error().display();
  EXPECT_EQ(stored->record.context.direction, proto::FailureDirection::Receive);
}

}  // namespace
}  // namespace orb::share
