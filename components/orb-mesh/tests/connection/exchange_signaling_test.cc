// The candidate exchange over the signaling test server on loopback: a dial refused by
// the punch budget before anything is gathered, its journal opened by the relay's
// refusal.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "connection_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/connection/exchange_signaling.h"
#include "orb/mesh/connection/peer_budget.h"
#include "orb/mesh/connection/quic_exchange.h"
#include "orb/mesh/signaling/turn_credentials_request.h"
#include "orb/rt/clock.h"
#include "signaling_fixture.h"
#include "support/namespace_io_thread.h"
#include "support/signaling_test_server.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Uses up a peer's punch budget by hand, then makes one more dial and checks that it fails early,
// with the right error, journal and log records. The fixture supplies a signaling server that
// refuses relay credentials and a client it has seen prove its key. ExchangeDevice supplies the
// exchange. The budget calls and the exchange share one manual clock, so they agree on the time.
const auto kDialer = test_identity(61, "dialer");

// The dialing device's exchange on an io thread of its own, its endpoints on 127.0.0.1.
struct ExchangeDevice {
  // Starts the io thread in the process's own network namespace, so no virtual network is needed.
  // A failure is thrown because gtest's ASSERT macros can't be used in a constructor.
  ExchangeDevice(const identity::DeviceIdentity& identity, std::shared_ptr<rt::Clock> clock) {
    auto started = test::NamespaceIoThread::start("/proc/self/ns/net");
    if (!started) throw std::runtime_error(started.error());
    io = std::move(*started);
    QuicExchangeConfig config{
        .executor = io->executor(),
        .key = identity.signing_key,
        .clock = std::move(clock),
        .timings = {},
        .local_addresses = [] { return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}; },
        .relay_allocate = {},
    };
    auto [sender, receiver] = rt::bounded_queue<AcceptedPeer>(kAcceptedPeerQueueCapacity);
    accepted = std::make_unique<rt::QueueReceiver<AcceptedPeer>>(std::move(receiver));
    exchange = QuicExchange::create(std::move(config), std::move(sender));
  }

  // The exchange is shut down and released on its own io thread, and run() waits for that before
  // the members are destroyed.
  ~ExchangeDevice() {
    io->run(
        [this]() -> asio::awaitable<void> {
          exchange->shutdown();
          exchange.reset();
          accepted.reset();
          co_return;
        }(),
        30s);
  }

  // Declared first and so destroyed last: the exchange works on this thread's executor.
  std::unique_ptr<test::NamespaceIoThread> io;
  std::unique_ptr<rt::QueueReceiver<AcceptedPeer>> accepted;
  std::shared_ptr<QuicExchange> exchange;
};

class ExchangeOverSignaling : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SignalingTestServer::Options options;
    // This text comes back word for word in the parentheses of the journal's relay note.
    options.refuse_turn = "relay quota used up";
    server = test::SignalingTestServer::start(options);
  }

  // Returns once the server has recorded the device as proven, so a test doesn't race the login.
  // Failures are added and not asserted, since ASSERT needs a void function; a failed connection
  // gives null, which the caller has to check.
  std::shared_ptr<SignalingClient> connect(const identity::DeviceIdentity& identity) {
    auto client = harness.connect(harness.config(identity, server->ws_url()));
    if (!client) {
      ADD_FAILURE() << client.error().display();
      return nullptr;
    }
    const auto id = proto::uuid_to_string(identity.id);
    const bool proven = server->wait_for([&](const std::vector<test::SignalingConnectionRecord>& records) {
      for (const auto& record : records) {
        if (record.device_id == id && record.proven) return true;
      }
      return false;
    });
    if (!proven) ADD_FAILURE() << "the server never saw " << id << " prove its key";
    return *client;
  }

  std::unique_ptr<test::SignalingTestServer> server;
  // Declared after the server, so it is destroyed while the server still exists.
  SignalingHarness harness;
  log::ScopedCapture capture;
};

TEST_F(ExchangeOverSignaling, TheFourteenthPunchInThirtySecondsIsRefusedBeforeAnyGather) {
  auto client = connect(kDialer);
  ASSERT_TRUE(client);
  // The server refuses the relay, so the journal opens with that note.
  auto asked = harness.run(signaling_request_turn(client->shared()));
  ASSERT_TRUE(asked);
  // An answer must have come, and it must be a refusal. The dial below passes no credentials and
  // quotes this refusal in its journal, so the request has to come first.
  ASSERT_FALSE(*asked);

  // Time stands still unless the test moves it, so all punches fall at 1000s and none can age out
  // of the 30s window, however slowly the test runs.
  auto clock = std::make_shared<rt::ManualClock>(rt::Clock::time_point{1000s});
  ExchangeDevice dialer(kDialer, clock);
  // A device of its own: the punch budget is the whole process's.
  const auto target = test_identity(63, "punched").id;
  // Punches 1 to 13 are admitted and fill the budget; the dial that follows is the fourteenth.
  for (int punch = 1; punch <= 13; ++punch) ASSERT_TRUE(punch_budget_admit(target, clock->now())) << punch;

  auto refused = dialer.io->run(quic_connect_via_exchange(dialer.exchange, target, std::nullopt, std::nullopt, client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.display(),
            "QUIC connect failed: rate limited: more than 13 QUIC punches to this peer in 30s");
  const auto& entries = refused.error().journal.entries;
  // The order counts: the relay note comes first, then the exchange that was skipped.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].method, proto::AttemptMethod(proto::attempt_method::Quic{"(relayed candidate)"}));
  const auto* relay_note = std::get_if<proto::attempt_outcome::Skipped>(&entries[0].outcome);
  ASSERT_NE(relay_note, nullptr);
  EXPECT_EQ(relay_note->reason, "no TURN credentials: relay denied by server (relay quota used up)");
  EXPECT_EQ(entries[1].method, proto::AttemptMethod(proto::attempt_method::Quic{"(exchanged candidates)"}));
  const auto* skipped = std::get_if<proto::attempt_outcome::Skipped>(&entries[1].outcome);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->reason, "peer exceeded 13 QUIC punches in 30s");
  // Nothing was attempted, so no time may be charged to the entry.
  EXPECT_EQ(entries[1].duration_ms, 0u);
  EXPECT_EQ(capture.find("refusing a QUIC punch: this peer is over its punch budget").size(), 1u);
  // The missing records show how early the refusal comes: no endpoint was bound and no candidate
  // exchange was begun.
  EXPECT_TRUE(capture.find("QUIC endpoints bound").empty());
  EXPECT_TRUE(capture.find("no locally vouched-for address for this peer; exchanging QUIC candidates").empty());
}

}  // namespace
}  // namespace orb::mesh::testing
