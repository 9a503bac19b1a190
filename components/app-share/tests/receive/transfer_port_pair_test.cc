/*
 * Drives transfer_port_pair_bind through the replaceable callables of TransferPortBinder, using
 * real sockets for the plain case and substituted steps to force each failure. A QUIC endpoint is
 * bound first and its UDP number is then requested on TCP; if that is taken, another pair is
 * drawn, up to eight times, before TCP is bound alone on port 0. Results are read from the
 * returned pair, from the kernel's view of the sockets and from captured log lines, so each
 * capture has to exist before the bind call.
 */
#include "orb/share/receive/transfer_port_pair.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "orb/log/capture_sink.h"
#include "socket_probe.h"

namespace orb::share {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;
using testing::bound_address;
using testing::in_private_network;
using testing::Occupant;
using testing::occupy;
using testing::socket_option;

constexpr std::string_view kManagerTarget = "app_share::manager";
constexpr std::string_view kNoPair =
    "no matching TCP/UDP port pair; this device will not advertise QUIC";
constexpr std::string_view kTakenOnTcp = "the QUIC port is taken on TCP; drawing another pair";

std::error_code system_error(int value) {
  return {value, std::system_category()};
}

// Compares by level and message only, which lets a whole log sequence be checked with one vector
// comparison. Event fields are checked separately.
struct Line {
  log::Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Keeps the order of the events and drops those of other targets, so that logging elsewhere can't
// upset the exact comparisons.
std::vector<Line> manager_lines(const log::ScopedCapture& capture) {
  std::vector<Line> lines;
  for (const auto& event : capture.events()) {
    if (event.target == kManagerTarget) lines.push_back({event.level, event.message});
  }
  return lines;
}

identity::DeviceSigningKey test_key() {
  std::array<std::uint8_t, 32> secret{};
  // A fixed secret gives every endpoint the same identity and keeps randomness out of the tests.
  secret.fill(5);
  return identity::DeviceSigningKey::from_secret(secret);
}

// The endpoints' strands sit on this context; nothing runs it, the tests only bind.
boost::asio::io_context& endpoint_context() {
  // Being static, the context lasts until the program exits and so outlives the endpoints that the
  // tests create on its executor.
  static boost::asio::io_context context;
  return context;
}

TransferPortBinder system_binder() {
  return transfer_port_binder(endpoint_context().get_executor(), test_key());
}

// The system's binder, recording the port of every endpoint it binds.
struct RecordingBinder {
  // Shared with the lambda below, so a copy of the binder still records into the vector that the
  // test reads.
  std::shared_ptr<std::vector<std::uint16_t>> quic_ports =
      std::make_shared<std::vector<std::uint16_t>>();
  TransferPortBinder binder = system_binder();

  RecordingBinder() {
    // The captures are initialised before the assignment happens, so start holds the system's
    // starter and the new lambda doesn't call itself. A failed start passes through without adding
    // a port.
    binder.start_quic = [ports = quic_ports, start = binder.start_quic](const udp::endpoint& address) {
      auto endpoint = start(address);
      if (endpoint) ports->push_back(endpoint->local_address()->port());
      return endpoint;
    };
  }
};

TEST(TransferPortPair, PairSharesOnePortNumberOnTcpAndUdp) {
  log::ScopedCapture capture;
  const auto pair = transfer_port_pair_bind(ShareConfig{}, system_binder());
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_TRUE(pair->quic.has_value());

  const int tcp = pair->tcp.native_handle();
  EXPECT_EQ(socket_option(tcp, SO_TYPE), SOCK_STREAM);
  const auto tcp_bound = bound_address(tcp);
  const auto quic_bound = pair->quic->local_address();
  ASSERT_TRUE(quic_bound);
  EXPECT_EQ(tcp_bound.address, "0.0.0.0");
  EXPECT_EQ(quic_bound->address().to_string(), "0.0.0.0");
  EXPECT_NE(tcp_bound.port, 0);
  EXPECT_EQ(tcp_bound.port, quic_bound->port());
  // The QUIC endpoint still holds this UDP number, so a second UDP bind must be turned away by the
  // kernel.
  EXPECT_EQ(occupy(SOCK_DGRAM, tcp_bound.port).error, EADDRINUSE);
  EXPECT_EQ(socket_option(tcp, SO_ACCEPTCONN), 1);

  // Only warnings are ruled out. A Debug line is legitimate here, since another program may hold
  // the first number on TCP and cause a redraw.
  for (const auto& line : manager_lines(capture)) {
    EXPECT_NE(line.level, log::Level::Warn) << line.message;
  }
}

TEST(TransferPortPair, EightDrawsTakenOnTcpThenTcpAloneOnASystemChosenPort) {
  // Every UDP port the system hands out is taken on TCP by the time the pair's TCP
  // bind comes, as when another program holds those numbers. The test runs in a network
  // namespace of its own, so no other test's socket can take a number it counts on.
  in_private_network([] {
    RecordingBinder recording;
    auto occupants = std::make_shared<std::vector<Occupant>>();
    // Takes the requested number just before the real bind, so the refusal comes from the kernel
    // itself. The occupants are stored because a temporary one would close at once and free the
    // port. Port 0 is left alone, which lets the final TCP bind succeed.
    recording.binder.bind_tcp = [occupants](const ShareConfig& settings, std::uint16_t port) {
      if (port != 0) occupants->push_back(occupy(SOCK_STREAM, port));
      return share_bind_tcp_listener(settings, port);
    };
    log::ScopedCapture capture;

    const auto pair = transfer_port_pair_bind(ShareConfig{}, recording.binder);
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_FALSE(pair->quic.has_value());
    EXPECT_EQ(socket_option(pair->tcp.native_handle(), SO_ACCEPTCONN), 1);

    const auto& quic_ports = *recording.quic_ports;
    ASSERT_EQ(quic_ports.size(), 8u);
    const auto draws = capture.find(kTakenOnTcp);
    ASSERT_EQ(draws.size(), 8u);
    for (std::size_t i = 0; i < draws.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(draws[i].level, log::Level::Debug);
      EXPECT_EQ(draws[i].target, kManagerTarget);
      // Attempts are logged from 1, so the draw at index 0 carries "1" and the last one "8".
      EXPECT_EQ(draws[i].field("attempt"), std::to_string(i + 1));
      EXPECT_EQ(draws[i].field("quic_port"), std::to_string(quic_ports[i]));
      EXPECT_EQ(draws[i].field("error"), "Address already in use");
      // Each drawn endpoint was closed: its UDP number is free again.
      EXPECT_EQ(occupy(SOCK_DGRAM, quic_ports[i]).error, 0);
    }
    // Comparing the full sequence also proves that nothing else was logged for this target and
    // that the warning comes only after the eighth draw.
    std::vector<Line> expected(8, Line{log::Level::Debug, std::string(kTakenOnTcp)});
    expected.push_back({log::Level::Warn, std::string(kNoPair)});
    EXPECT_EQ(manager_lines(capture), expected);
    EXPECT_EQ(capture.find(kNoPair)[0].fields.size(), 0u);
  });
}

TEST(TransferPortPair, QuicGivenUpAtTheFirstDrawGivesTcpAloneAfterTwoWarnings) {
  const auto udp_occupant = occupy(SOCK_DGRAM, 0);
  const std::uint16_t taken_udp = bound_address(udp_occupant.socket.get()).port;
  const std::string bind_error =
      "could not bind a QUIC endpoint to 0.0.0.0:" + std::to_string(taken_udp) +
      ": Address already in use";

  const struct {
    std::string name;
    std::function<void(RecordingBinder&)> arrange;
    std::string warning;
    std::string error;
  } cases[] = {
      {"endpoint cannot be bound",
       [taken_udp](RecordingBinder& recording) {
         // Ignores the address it is given and starts on the occupied UDP port, which produces a
         // real bind error. It also replaces the recording starter, so this case leaves quic_ports
         // empty.
         recording.binder.start_quic = [taken_udp](const udp::endpoint&) {
           return quic_transfer_endpoint_start(endpoint_context().get_executor(),
                                               udp::endpoint(address_v4::any(), taken_udp),
                                               test_key());
         };
       },
       "could not bind a QUIC endpoint; transfers will be TCP only", bind_error},
      {"endpoint address unreadable",
       [](RecordingBinder& recording) {
         // Here the recording starter stays in place and an endpoint really is bound; only reading
         // its address fails. One port is therefore recorded, and the loop at the end of the case
         // can check that it was freed.
         recording.binder.quic_local_address = [](const QuicTransferEndpoint&) {
           return tl::expected<udp::endpoint, std::error_code>(tl::unexpect,
                                                               system_error(ENOTSOCK));
         };
       },
       "a bound QUIC endpoint has no readable address", "Socket operation on non-socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBinder recording;
    // The replacement has to be in place before the bind call, which takes its steps from this
    // binder.
    c.arrange(recording);
    log::ScopedCapture capture;

    const auto pair = transfer_port_pair_bind(ShareConfig{}, recording.binder);
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_FALSE(pair->quic.has_value());
    EXPECT_EQ(socket_option(pair->tcp.native_handle(), SO_ACCEPTCONN), 1);
    EXPECT_EQ(bound_address(pair->tcp.native_handle()).address, "0.0.0.0");

    const std::vector<Line> expected{{log::Level::Warn, c.warning},
                                     {log::Level::Warn, std::string(kNoPair)}};
    EXPECT_EQ(manager_lines(capture), expected);
    EXPECT_EQ(capture.find(c.warning)[0].field("error"), c.error);
    // No second draw, and an endpoint that was bound is closed again.
    EXPECT_LE(recording.quic_ports->size(), 1u);
    for (const std::uint16_t port : *recording.quic_ports) {
      EXPECT_EQ(occupy(SOCK_DGRAM, port).error, 0);
    }
  }
}

TEST(TransferPortPair, WithoutAQuicStarterTheListenerIsTcpAlone) {
  log::ScopedCapture capture;
  // A default-made binder has no QUIC starter but can still bind TCP, so the call succeeds with a
  // single warning.
  const auto pair = transfer_port_pair_bind(ShareConfig{}, TransferPortBinder{});
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_FALSE(pair->quic.has_value());
  EXPECT_EQ(socket_option(pair->tcp.native_handle(), SO_ACCEPTCONN), 1);
  EXPECT_EQ(capture.find(kNoPair).size(), 1u);
}

TEST(TransferPortPair, NoTcpListenerAtAllFailsWithTheLastTcpError) {
  TransferPortBinder binder = system_binder();
  binder.bind_tcp = [](const ShareConfig&, std::uint16_t port) {
    // The two errors tell the attempts apart: a drawn number gives EADDRINUSE and the final try on
    // port 0 gives EACCES. Getting EACCES back shows that the last error is the one returned.
    return tl::expected<TcpTransferListener, std::error_code>(
        tl::unexpect, system_error(port == 0 ? EACCES : EADDRINUSE));
  };
  log::ScopedCapture capture;

  const auto pair = transfer_port_pair_bind(ShareConfig{}, binder);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), system_error(EACCES));
  EXPECT_EQ(capture.find(kTakenOnTcp).size(), 8u);
  EXPECT_EQ(capture.find(kNoPair).size(), 1u);
}

}  // namespace
}  // namespace orb::share
