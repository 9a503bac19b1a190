// The byte-stream sender and receiver against each other, both real: the handshake,
// the offer and its acceptance, the sealed and possibly compressed chunks, the hash
// and the last acknowledgement, over a socketpair and over loopback TCP. Every file
// must arrive under its name with the source's hash, whatever its size against the
// chunk size, its content and the suite the two sides agree on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orb/crypto/cipher_suite.h"
#include "orb/proto/blake3.h"
#include "orb/rt/clock.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/queue.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_receiver.h"
#include "orb/share/stream/stream_sender.h"
#include "orb/share/transfer/incoming_file.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using crypto::CipherSuite;

constexpr std::uint32_t kChunk = 262144;

std::shared_ptr<const identity::DeviceIdentity> identity_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return std::make_shared<const identity::DeviceIdentity>(identity::DeviceIdentity{
      proto::Uuid{{seed, 9, 9}}, "device", identity::DeviceSigningKey::from_secret(secret), 0});
}

std::string content_of(std::size_t size, bool text) {
  std::string bytes(size, '\0');
  std::mt19937_64 generator(size);
  static constexpr std::string_view kWords = "chunks of a file sent over a stream, ";
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] =
        text ? kWords[(i + generator() % 2) % kWords.size()] : static_cast<char>(generator());
  }
  return bytes;
}

enum class Transport { Socketpair, Tcp };

// The two ends of one connection: a socketpair, or a loopback TCP connection.
asio::awaitable<std::pair<std::unique_ptr<PeerStream>, std::unique_ptr<PeerStream>>> connection(
    Transport transport) {
  auto executor = co_await asio::this_coro::executor;
  if (transport == Transport::Socketpair) {
    asio::local::stream_protocol::socket a(executor), b(executor);
    asio::local::connect_pair(a, b);
    co_return std::make_pair(std::make_unique<LocalPeerStream>(std::move(a)),
                             std::make_unique<LocalPeerStream>(std::move(b)));
  }
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialled(executor);
  auto [accepted, connected] =
      co_await rt::join(acceptor.async_accept(asio::use_awaitable),
                        dialled.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  (void)connected;
  // As the transfer connections do: small frames (the handshake, Done, Acks) go at once.
  dialled.set_option(tcp::no_delay(true));
  accepted.set_option(tcp::no_delay(true));
  co_return std::make_pair(std::make_unique<TcpPeerStream>(std::move(dialled)),
                           std::make_unique<TcpPeerStream>(std::move(accepted)));
}

struct Outcome {
  tl::expected<StreamSendOutcome, ShareError> sent = tl::unexpected(ShareError::cancelled());
  tl::expected<void, ShareError> received = tl::unexpected(ShareError::cancelled());
};

// One file from a sender to a receiver that accepts it into `save_dir`.
Outcome transfer(const std::filesystem::path& source, const std::filesystem::path& state_dir,
                 const std::filesystem::path& save_dir, Transport transport,
                 bool own_thread = false) {
  // The pool outlives the context, whose unfinished tasks may own its strands.
  asio::thread_pool blocking(3);
  asio::io_context context;
  rt::SteadyClock clock;
  FailureStore failures;
  auto store = resume_state_open(state_dir / "transfer_state.db");
  EXPECT_TRUE(store.has_value());
  const auto sender = identity_of(1);
  const auto receiver = identity_of(2);
  const proto::Uuid transfer_id = proto::uuid_new_v4();
  Outcome outcome;

  auto body = [&]() -> asio::awaitable<void> {
    auto ends = co_await connection(transport);
    auto& sender_end = ends.first;
    auto& receiver_end = ends.second;
    auto queue = rt::bounded_queue<IncomingOffer>(1);
    auto& offers = queue.second;
    ReceiverSessionInputs inputs{
        std::move(receiver_end),
        {},
        receiver,
        ReceiveSettings{},
        std::make_shared<const ReceiveContext>(ReceiveContext{&blocking, &clock, &failures}),
        *store,
        std::move(queue.first),
        nullptr,
        std::nullopt};
    inputs.own_thread = own_thread;
    FrameBuffer buffer(*sender_end);
    rt::CancelToken cancel;
    auto send = [&]() -> asio::awaitable<tl::expected<StreamSendOutcome, ShareError>> {
      std::array<std::uint8_t, 32> expected{};
      std::copy(receiver->public_key().begin(), receiver->public_key().end(), expected.begin());
      auto session = co_await sender_handshake(buffer, transfer_id, sender->signing_key, expected,
                                               cancel, clock);
      if (!session) co_return tl::unexpected(session.error());
      StreamSenderInput input;
      input.transfer_id = transfer_id;
      input.file.path = source;
      input.file.sender_device_id = sender->id;
      input.file.sender_name = "sender";
      input.chunk_size = kChunk;
      input.cipher = session->cipher;
      input.send_key = &session->send_key;
      input.cancel = cancel;
      input.clock = &clock;
      input.blocking = &blocking;
      auto sent = co_await sender_session(buffer, std::move(input));
      sender_end.reset();  // the connection ends with the sender, as the send task's does
      co_return sent;
    };
    auto route = [&]() -> asio::awaitable<void> {
      auto incoming = co_await offers.recv();
      if (incoming) (void)incoming->decision.send(TransferDecision::accept(save_dir));
    };
    auto [sent, received, routed] =
        co_await rt::join(send(), receiver_session(std::move(inputs)), route());
    (void)routed;
    outcome.sent = std::move(sent);
    outcome.received = std::move(received);
  };
  asio::co_spawn(context, body(), asio::use_future);
  context.run();
  if (store) resume_state_shutdown(*store);
  return outcome;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StreamTransfer, EveryFileArrivesWithTheSourcesHash) {
  const std::vector<std::size_t> sizes = {0, 1, kChunk - 1, kChunk, kChunk + 1, (8 << 20) + 3};
  for (const Transport transport : {Transport::Socketpair, Transport::Tcp}) {
    for (const CipherSuite suite : {CipherSuite::ChaCha20Poly1305, CipherSuite::Aes256Gcm}) {
      // Both sides choose by the same answer, so this decides the agreed suite.
      crypto::ScopedAesAccelerationOverride choice(suite == CipherSuite::Aes256Gcm);
      for (const bool text : {true, false}) {
        for (const std::size_t size : sizes) {
          SCOPED_TRACE((transport == Transport::Tcp ? "tcp " : "socketpair ") +
                       std::string(crypto::cipher_suite_name(suite)) +
                       (text ? " text " : " random ") + std::to_string(size));
          test::TempDir dir("stream-transfer");
          const std::string content = content_of(size, text);
          const auto source = dir / (text ? "notes.txt" : "data.bin");
          std::ofstream(source, std::ios::binary) << content;
          const auto save_dir = dir / "save";
          std::filesystem::create_directories(save_dir);

          const Outcome outcome = transfer(source, dir.path(), save_dir, transport);
          ASSERT_TRUE(outcome.sent.has_value()) << outcome.sent.error().display();
          ASSERT_TRUE(outcome.received.has_value()) << outcome.received.error().display();
          EXPECT_EQ(outcome.sent->file_hash, proto::blake3_hash(content));
          const auto arrived = save_dir / source.filename();
          ASSERT_TRUE(std::filesystem::exists(arrived));
          EXPECT_EQ(proto::blake3_hash(file_text(arrived)), proto::blake3_hash(content));
        }
      }
    }
  }
}

// A session on a thread of its own opens each fresh partial there: the file arrives
// whole under its name, or under a numbered name beside a file that had it, on either
// side of the size up to which a run is written on the session's own thread.
TEST(StreamTransfer, ASessionOnItsOwnThreadReceivesEveryFileAsThePoolWould) {
  const std::vector<std::size_t> sizes = {0, 1, kIncomingOnCallerLimit, kIncomingOnCallerLimit + 1,
                                          kChunk + 1};
  for (const bool own_thread : {false, true}) {
    for (const bool name_taken : {false, true}) {
      for (const std::size_t size : sizes) {
        SCOPED_TRACE((own_thread ? "own thread " : "shared pool ") +
                     std::string(name_taken ? "name taken " : "") + std::to_string(size));
        test::TempDir dir("stream-own-thread");
        const std::string content = content_of(size, false);
        const auto source = dir / "data.bin";
        std::ofstream(source, std::ios::binary) << content;
        const auto save_dir = dir / "save";
        std::filesystem::create_directories(save_dir);
        if (name_taken) std::ofstream(save_dir / "data.bin", std::ios::binary) << "before";

        const Outcome outcome = transfer(source, dir.path(), save_dir, Transport::Tcp, own_thread);
        ASSERT_TRUE(outcome.sent.has_value()) << outcome.sent.error().display();
        ASSERT_TRUE(outcome.received.has_value()) << outcome.received.error().display();
        const auto arrived = save_dir / (name_taken ? "data (1).bin" : "data.bin");
        ASSERT_TRUE(std::filesystem::exists(arrived));
        EXPECT_EQ(file_text(arrived), content);
        if (name_taken) {
          EXPECT_EQ(file_text(save_dir / "data.bin"), "before");
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(save_dir))
          ++entries;
        // No partial is left behind.
        EXPECT_EQ(entries, name_taken ? 2u : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace orb::share
