// The incoming tasks of a started module over its real TCP listener and QUIC endpoint:
// the label an offer from loopback is recorded with, what the listener does with
// connections that never authenticate (at most 64 at a time, each for at most 30 s), and
// the QUIC endpoint's own supervised task, which a handshake that never finishes does not
// hold up.
#include "orb/share/receive/incoming_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "incoming_rig.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/quic/dial.h"
#include "orb/proto/unique_fd.h"
#include "orb/runtime/watchdog.h"
#include "orb/share/quic/quic_batch_send.h"
#include "quic_batch_rig.h"
#include "sql_rows.h"

namespace orb::share {
namespace {

using namespace std::chrono_literals;

class ShareIncomingTest : public testing::IncomingRig {
 protected:
  // The transport and status of every history row of the transfer `id`.
  std::vector<std::vector<std::string>> history_rows(const std::string& id) {
    testing::SqlFile file(data_dir.path() / "share.db");
    return file.rows("SELECT transport, status FROM transfer_history WHERE id = '" + id + "'");
  }

  // A blocking TCP connection from the test to the module's port, sending nothing.
  proto::UniqueFd dial() {
    proto::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(module->bound_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return socket;
  }

  // A UDP socket of the test's own on 127.0.0.1, blocking.
  static proto::UniqueFd udp_socket(sockaddr_in& bound) {
    proto::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    return socket;
  }

  std::shared_ptr<mesh::QuicEndpoint> quic_client() {
    auto socket = mesh::udp_datagram_socket_bind(
        runtime->executor,
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(socket);
    auto endpoint = mesh::QuicEndpoint::create(runtime->executor, std::move(*socket), nullptr);
    EXPECT_TRUE(endpoint);
    return *endpoint;
  }

  boost::asio::ip::udp::endpoint module_quic_address() const {
    return {boost::asio::ip::address_v4::loopback(), module->bound_port()};
  }

  // Sends `source` to the module over QUIC from 127.0.0.1, as a device with `key`; the
  // send waits for the module's decision.
  rt::TaskHandle<tl::expected<void, ShareError>> send_quic(std::filesystem::path source,
                                                           identity::DeviceSigningKey key) {
    auto body = [](std::shared_ptr<mesh::QuicEndpoint> endpoint,
                   boost::asio::ip::udp::endpoint to, mesh::QuicKey expected,
                   identity::DeviceSigningKey key, std::filesystem::path source,
                   std::shared_ptr<rt::Clock> clock, std::shared_ptr<boost::asio::thread_pool> pool)
        -> boost::asio::awaitable<tl::expected<void, ShareError>> {
      auto dialed = co_await mesh::quic_dial_peer(*endpoint, to, key, expected);
      if (!dialed) co_return tl::unexpected(ShareError::protocol(dialed.error().display()));
      const std::vector<BatchItem> items{
          BatchItem{source, source.filename().string(), std::filesystem::file_size(source)}};
      ShareConfig config;
      ProgressSender progress(TransferProgress{});
      QuicBatchInput batch;
      batch.transfer_id = proto::uuid_new_v4();
      batch.files = items;
      batch.config = &config;
      batch.progress = &progress;
      batch.expected_key = expected;
      batch.send_nonce = proto::uuid_new_v4().bytes;
      QuicSendEnvironment environment;
      environment.device_id = proto::uuid_new_v4();
      environment.device_name = "Laptop";
      environment.own_key = testing::public_of(key);
      environment.blocking = pool.get();
      environment.clock = clock.get();
      co_return co_await quic_send_batch(dialed->connection, batch, environment);
    };
    const auto& own = module->manager().identity().public_key();
    mesh::QuicKey expected{};
    std::copy(own.begin(), own.end(), expected.begin());
    return rt::spawn(runtime->executor, body(quic_client(), module_quic_address(), expected,
                                             std::move(key), std::move(source), runtime->clock,
                                             runtime->blocking_pool));
  }

  std::optional<proto::SubsystemHealth> health_of(std::string_view name) const {
    for (auto& entry : runtime::watchdog_health_snapshot(*runtime->watchdog)) {
      if (entry.name == name) return entry;
    }
    return std::nullopt;
  }

  // Whether the module has closed its end.
  static bool closed_by_module(const proto::UniqueFd& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.get(), &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

TEST_F(ShareIncomingTest, AtMost64ConnectionsWaitForAuthenticationEachFor30Seconds) {
  std::vector<proto::UniqueFd> waiting;
  for (int n = 0; n < 64; ++n)
    waiting.push_back(dial());
  auto one_too_many = dial();
  ASSERT_TRUE(pump_until([&] { return closed_by_module(one_too_many); }));
  for (const auto& socket : waiting)
    EXPECT_FALSE(closed_by_module(socket));

  // A connection that goes away gives its place to the next one.
  waiting.front().reset();
  for (int round = 0; round < 200; ++round) {
    context.restart();
    context.run_one_for(std::chrono::milliseconds(1));
  }
  auto next = dial();
  auto again_too_many = dial();
  ASSERT_TRUE(pump_until([&] { return closed_by_module(again_too_many); }));
  EXPECT_FALSE(closed_by_module(next));

  // Nobody authenticates: every connection is closed once its 30 s are over.
  advance(31s);
  EXPECT_TRUE(pump_until([&] {
    for (std::size_t n = 1; n < waiting.size(); ++n)
      if (!closed_by_module(waiting[n])) return false;
    return closed_by_module(next);
  }));

  // The listener still serves a real sender afterwards.
  const auto source = data_dir.path() / "a.txt";
  write_file(source, "after the flood");
  auto sender = send_file(source);
  auto offered = wait_event("incoming_transfer");
  ASSERT_TRUE(offered);
  sender.abort();
}

TEST_F(ShareIncomingTest, AnOfferFromLoopbackIsRecordedAsTheRadioProxy) {
  const auto source = data_dir.path() / "b.txt";
  write_file(source, "x");
  auto sender = send_file(source);
  auto offered = wait_event("incoming_transfer");
  ASSERT_TRUE(offered);
  EXPECT_EQ(history_rows(id_text(*offered)),
            (std::vector<std::vector<std::string>>{{"radio-proxy", "pending"}}));
  sender.abort();
}

// A peer that proved a key holds a pending offer on the user's screen until the deadline;
// one key gets at most eight of them at once, the ninth connection is refused as soon as
// it has authenticated, and a decision on one of the eight gives its place back.
TEST_F(ShareIncomingTest, OneKeyHoldsAtMostEightConnectionsWaitingForTheUser) {
  log::ScopedCapture capture;
  const auto source = data_dir.path() / "b.txt";
  write_file(source, "x");
  const std::size_t limit = AwaitingAcceptanceLimits{}.per_key;
  std::vector<rt::TaskHandle<testing::SendResult>> senders;
  std::vector<std::string> offered;
  for (std::size_t n = 0; n < limit; ++n) {
    senders.push_back(send_file(source, 41));
    auto event = wait_event("incoming_transfer");
    ASSERT_TRUE(event) << n;
    offered.push_back(id_text(*event));
  }
  const char* refusal =
      "refusing an incoming connection: too many waiting for acceptance from this key";
  senders.push_back(send_file(source, 41));
  ASSERT_TRUE(pump_until([&] { return !capture.find(refusal).empty(); }));
  EXPECT_EQ(capture.find(refusal).front().field("limit"), std::to_string(limit));
  // Another key is not held back by this one.
  senders.push_back(send_file(source, 42));
  ASSERT_TRUE(wait_event("incoming_transfer"));

  // The user rejects one of the first key's offers: that key may offer once more.
  const auto answered = request(R"({"cmd":"reject","transfer_id":")" + offered.front() + "\"}");
  ASSERT_TRUE(std::holds_alternative<proto::ipc_response::Module>(answered)) << offered.front();
  senders.push_back(send_file(source, 41));
  EXPECT_TRUE(wait_event("incoming_transfer"));
  EXPECT_EQ(capture.find(refusal).size(), 1u);
  for (auto& sender : senders)
    sender.abort();
}

// QUIC offers have a task of their own under the watchdog: it beats through minutes of
// the clock, and the offers it routes are recorded as QUIC even from loopback.
TEST_F(ShareIncomingTest, QuicOffersAreRoutedByATaskOfTheirOwnUnderTheWatchdog) {
  ASSERT_TRUE(share_quic_on_transfer_port(*module));
  advance(2min);
  const auto quic = health_of("share_incoming_quic");
  ASSERT_TRUE(quic);
  EXPECT_EQ(quic->state, "healthy");
  EXPECT_EQ(health_of("share_incoming")->state, "healthy");

  const auto source = data_dir.path() / "q.txt";
  write_file(source, "over quic");
  auto sender = send_quic(source, testing::random_device_key());
  auto offered = wait_event("incoming_transfer");
  ASSERT_TRUE(offered);
  EXPECT_EQ(history_rows(id_text(*offered)),
            (std::vector<std::vector<std::string>>{{"quic", "pending"}}));
  sender.abort();
}

// A client whose first flight reached the endpoint and that never answers again leaves a
// handshake open on the module; an honest sender's offer still comes through behind it.
TEST_F(ShareIncomingTest, AStalledQuicHandshakeDoesNotHoldUpAnHonestQuicOffer) {
  ASSERT_TRUE(share_quic_on_transfer_port(*module));
  const auto endpoint = module->manager().quic_endpoint()->endpoint;
  // The stalling client dials a socket of the test's own, which passes only its first
  // datagram on to the module and drops everything after.
  sockaddr_in relay_address{};
  auto relay = udp_socket(relay_address);
  auto staller = quic_client();
  const auto key = testing::random_device_key();
  auto config = mesh::quic_client_config_new(key, std::nullopt, mesh::QuicResumption::Disabled);
  ASSERT_TRUE(config);
  auto dialed = staller->connect(
      {boost::asio::ip::address_v4::loopback(), ntohs(relay_address.sin_port)}, *config);
  ASSERT_TRUE(dialed);
  std::vector<std::uint8_t> first(2048);
  ssize_t got = -1;
  ASSERT_TRUE(pump_until([&] {
    got = ::recv(relay.get(), first.data(), first.size(), MSG_DONTWAIT);
    return got > 0;
  }));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(module->bound_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(relay.get(), first.data(), static_cast<std::size_t>(got), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            got);
  ASSERT_TRUE(pump_until([&] { return endpoint->connection_count() == 1; }));

  const auto source = data_dir.path() / "honest.txt";
  write_file(source, "honest");
  auto sender = send_quic(source, testing::random_device_key());
  auto offered = wait_event("incoming_transfer");
  ASSERT_TRUE(offered);
  const auto* offer = offered->payload.find("offer");
  ASSERT_TRUE(offer);
  const auto* name = offer->find("file_name");
  ASSERT_TRUE(name && name->is_string());
  EXPECT_EQ(*name->as_string(), "honest.txt");
  sender.abort();
}

}  // namespace
}  // namespace orb::share
