// The QUIC sender and receiver against each other, and each against a scripted peer,
// over two endpoints on the transport's in-memory datagram pair.
#include "orb/share/quic_batch_receive.h"
#include "orb/share/quic_batch_send.h"

#include <gtest/gtest.h>

#include <random>

#include "orb/rt/concurrent_wait.h"
#include "orb/share/quic_stream_halves.h"
#include "quic_batch_rig.h"
#include "wire_bytes.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using testing::QuicBatchRig;

// The seed fixes the content, so a failing comparison can be repeated with the same bytes. Each
// byte is the low eight bits of one generator value.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// Repetitive content, unlike random_bytes. Whole 61-byte lines are appended until the size is
// reached and the surplus is cut off: a size of 100 grows to 122 and is cut back to 100, and a
// size of 0 gives an empty vector.
std::vector<std::uint8_t> text_bytes(std::size_t size) {
  const std::string line = "the quick brown fox jumps over the lazy dog, again and again\n";
  std::vector<std::uint8_t> out;
  while (out.size() < size) out.insert(out.end(), line.begin(), line.end());
  out.resize(size);
  return out;
}

// Routing as a test sees it: every offer is answered with `decision`, and kept.
struct Router {
  rt::BoundedSender<IncomingOfferRequest> sender;
  rt::QueueReceiver<IncomingOfferRequest> receiver;
  // Offers are kept after their answer so that a test can still read their fields and final
  // progress once the batch has ended.
  std::vector<IncomingOfferRequest> seen;

  static Router make() {
    auto [sender, receiver] = rt::bounded_queue<IncomingOfferRequest>(8);
    return Router{std::move(sender), std::move(receiver), {}};
  }
};

// Waits for exactly `count` offers, so the count must match what the batch produces: with one too
// many it stays in recv. An empty `accept_into` rejects each offer. The decision goes out before
// the offer is moved into `seen`, because the move takes the decision's channel with it.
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

// The two sides' results are kept apart because they can differ: a rejected batch is an error for
// the sender and a success for the receiver.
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
    // The coroutine reads its captures through the lambda object, a temporary that lasts until
    // this full expression ends. That works because run drives the context right here instead of
    // handing the coroutine on.
    return rig.run([&]() -> asio::awaitable<BatchOutcome> {
      auto [dialed, accepted] = co_await rig.connect();
      QuicBatchInput batch;
      batch.transfer_id = transfer_id;
      batch.files = items;
      batch.config = &rig.config;
      batch.progress = &progress;
      batch.expected_key = public_of(rig.receiver_key);
      const auto remote = accepted.connection->remote_address();
      // QuicIncoming takes a TCP endpoint, so the connection's remote address and port are
      // repacked as one, with the values unchanged.
      QuicIncoming incoming{accepted.connection, accepted.peer_key,
                            asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
      // The three must run side by side: the sender needs the receiver's answer, and the receiver
      // needs routing's decision. Awaited one after another, the first would wait for a partner
      // that has not started.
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
  // Thirteen files of varied shape: an empty one, a single byte, 716803 bytes of text, 3145733
  // random bytes, and nine of 40000 to 40008 bytes, each with its own seed. The odd remainders
  // keep the two large files off round block sizes, and the names with a slash need subfolders on
  // the receiving side.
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
  // Has to come after the writes, since items reads each file's size from disk and throws if the
  // file is missing.
  const auto items = rig.items(names);
  proto::Uuid transfer_id;
  // The repeat further down uses this same id, which is what makes it a repeat and not a new
  // batch.
  transfer_id.bytes.fill(0x31);
  ProgressSender progress(transfer_progress_initial(transfer_id, 0));

  const auto outcome = send_batch(items, transfer_id, progress);
  ASSERT_TRUE(outcome.sent) << outcome.sent.error().display();
  ASSERT_TRUE(outcome.received) << outcome.received.error().display();
  for (const auto& file : files) {
    EXPECT_EQ(testing::file_bytes(rig.save_dir() / file.name), file.bytes) << file.name;
  }
  EXPECT_EQ(progress.value().state.kind, proto::TransferState::Kind::Completed);
  // One offer covers the whole batch of thirteen files, which is why send_batch expects a single
  // offer by default.
  ASSERT_EQ(router.seen.size(), 1u);
  EXPECT_TRUE(router.seen[0].over_quic);
  EXPECT_EQ(router.seen[0].peer_identity_key, public_of(rig.sender_key));
  EXPECT_EQ(router.seen[0].progress.value().state.kind, proto::TransferState::Kind::Completed);
  // No partial is left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.save_dir())) {
    EXPECT_FALSE(is_partial_file_name(entry.path().filename().string())) << entry.path();
  }

  // The same transfer offered again is answered from the replay window: no offer
  // reaches routing and nothing is written again.
  ProgressSender again(transfer_progress_initial(transfer_id, 0));
  // With this file gone, a second write would show up as its return; had it been left in place,
  // the last check could not tell the two apart.
  std::filesystem::remove(rig.save_dir() / "one.bin");
  // The repeat dials a new connection and builds a new share context, so the memory of the
  // delivery has to come from what the rig shares between both runs, such as receive_context and
  // the store. answer_offers is left out because no offer is due and it would wait for one without
  // end.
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
  // The sender's progress still ends as Completed, although no file was transferred this time.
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
  // send_batch always accepts into the save folder, so this test spells out the same steps with an
  // empty path, which makes answer_offers reject.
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
  // Turning an offer down is a normal end for the receiver, so only the sender reports an error.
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
    // The dial itself succeeds, because connect asks for the receiver's real key. Only the batch
    // names a different, random key, so the refusal has to come from quic_send_batch comparing it
    // with the key the connection proved.
    batch.expected_key = public_of(testing::random_device_key());
    auto result = co_await quic_send_batch(dialed.connection, batch, rig.environment);
    // Nothing was opened: the receiver's side sees no stream.
    auto nothing = co_await rt::run_until(rig.clock, rt::deadline_after(rig.clock, std::chrono::milliseconds(300)),
                                          mesh::quic_accept_bidi_stream(*accepted.connection));
    // An empty result means the 300 ms deadline passed without a stream, so a passing run spends
    // that whole time here.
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

// Builds the 13 bytes that open a control frame: four of magic, two each for version and revision,
// one for the kind and four for the payload length. No payload is added, so a case can announce a
// length that it never sends.
std::vector<std::uint8_t> header(std::uint16_t version, std::uint16_t revision, std::uint8_t kind,
                                 std::uint32_t length) {
  std::vector<std::uint8_t> out{'Q', 'T', 'F', 'R'};
  wire::put_le(out, version, 2);
  wire::put_le(out, revision, 2);
  out.push_back(kind);
  wire::put_le(out, length, 4);
  return out;
}

TEST_F(QuicBatchTest, AReceiverRefusesAFirstFrameThatIsNotAManifestOfThisRelease) {
  // Each case departs from an acceptable manifest header in one field. The first changes only the
  // revision, the second only the kind, and the third announces 16777217 bytes, one more than the
  // limit. As that payload never follows, the receiver has to refuse on the header alone.
  const std::vector<FirstFrameCase> cases{
      {"framing revision 3", header(9, 3, 0, 0), 4, ShareError::Kind::VersionMismatch,
       "the peer speaks QUIC framing revision 3; this build speaks 2"},
      {"a cancel first", header(9, 2, 1, 0), std::nullopt, ShareError::Kind::Protocol,
       "expected a manifest on the control stream, got kind 1"},
      {"an oversized frame", header(9, 2, 0, 16777217), std::nullopt, ShareError::Kind::Protocol,
       "control frame of 16777217 bytes exceeds the 16777216-byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rig and router, so a connection or stored state from one refusal
    // cannot influence the next; the fixture's own pair stays idle here.
    QuicBatchRig fresh;
    Router routes = Router::make();
    struct Seen {
      tl::expected<void, ShareError> received;
      std::optional<std::uint8_t> answer;
    };
    const auto seen = fresh.run([&]() -> asio::awaitable<Seen> {
      auto [dialed, accepted] = co_await fresh.connect();
      auto opened = co_await dialed.connection->open_bidi_stream();
      // EXPECT and not ASSERT, because a fatal assertion leaves with a plain return statement,
      // which a coroutine may not contain.
      EXPECT_TRUE(opened);
      QuicStreamSendHalf send(std::move(opened->send));
      QuicStreamRecvHalf recv(std::move(opened->recv));
      (void)co_await write_all(send, c.bytes);
      const auto remote = accepted.connection->remote_address();
      QuicIncoming incoming{accepted.connection, accepted.peer_key,
                            asio::ip::tcp::endpoint(remote.address(), remote.port()), nullptr};
      // Gives the kind of the frame the receiver answers with, or nothing if the read fails or its
      // ten seconds run out. The lambda has a name so that it outlives the coroutine, which
      // reaches `recv` and `fresh` through it.
      auto reading = [&]() -> asio::awaitable<std::optional<std::uint8_t>> {
        auto frame = co_await quic_control_frame_read(recv, fresh.clock, std::chrono::seconds(10));
        if (!frame) co_return std::nullopt;
        co_return frame->kind;
      };
      // The answer is read while the receiver runs, so it is picked up whether it comes before or
      // after quic_receive_batch returns.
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

}  // namespace
}  // namespace orb::share
