/*
 * Starts real UDP listeners and compares what the operating system reports about their sockets
 * with what the endpoint and the log say. The first tests follow one endpoint through binding,
 * failure on a taken port and release on destruction. The others exercise the recorded listener
 * port, which is reached through free functions and so keeps its value from one call to the next;
 * those tests clear it before relying on it.
 */
#include "orb/share/quic_endpoint_standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "orb/log/capture_sink.h"
#include "socket_probe.h"

namespace orb::share {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;
using testing::bound_address;
using testing::occupy;
using testing::socket_option;

constexpr std::string_view kQuicTarget = "orb_mesh::connection::quic";

TEST(QuicEndpointStandin, BindsANonBlockingUdpSocketAndLogsItsAddress) {
  log::ScopedCapture capture;
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port, so the test cannot collide with another program;
    // the real number is read back from the socket. The capture is opened first because the line
    // is logged during this call.
    auto endpoint = quic_transfer_listener_start(udp::endpoint(address_v4::any(), 0));
    ASSERT_TRUE(endpoint) << endpoint.error().display();
    const int socket = endpoint->native_handle();
    const auto bound = bound_address(socket);
    port = bound.port;
    EXPECT_EQ(bound.address, "0.0.0.0");
    EXPECT_NE(port, 0);
    EXPECT_EQ(socket_option(socket, SO_TYPE), SOCK_DGRAM);
    EXPECT_TRUE(::fcntl(socket, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC);
    const auto address = endpoint->local_address();
    ASSERT_TRUE(address);
    EXPECT_EQ(address->port(), port);
    // While the endpoint lives, a second bind to its port has to fail. The same attempt after the
    // inner scope succeeds, which ties the release to the endpoint's destruction.
    EXPECT_EQ(occupy(SOCK_DGRAM, port).error, EADDRINUSE);

    const auto events = capture.find("QUIC endpoint listening");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, kQuicTarget);
    EXPECT_EQ(events[0].field("bound"), "0.0.0.0:" + std::to_string(port));
  }
  EXPECT_EQ(occupy(SOCK_DGRAM, port).error, 0) << "dropping the endpoint frees its port";
}

TEST(QuicEndpointStandin, TakenAddressFailsWithTheAddressAndTheSystemError) {
  // The occupant must stay in scope for the whole test, because its open socket is what keeps the
  // port taken.
  const auto occupant = occupy(SOCK_DGRAM, 0);
  const std::uint16_t port = bound_address(occupant.socket.get()).port;
  log::ScopedCapture capture;

  const auto endpoint = quic_transfer_listener_start(udp::endpoint(address_v4::any(), port));
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().cause, std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_EQ(endpoint.error().display(), "could not bind a QUIC endpoint to 0.0.0.0:" +
                                            std::to_string(port) + ": Address already in use");
  EXPECT_TRUE(capture.find("QUIC endpoint listening").empty());
}

TEST(QuicListenerPort, RecordsTheLatestPortAndLogsOnlyAReplacement) {
  struct Step {
    std::function<void()> action;
    std::optional<std::uint16_t> recorded;
    // The replacement line's previous and new port, when one is expected.
    std::optional<std::pair<std::string, std::string>> replacement;
  };
  // The order matters, as each step starts from the port the previous one left. Setting 40001
  // twice logs nothing, 40002 replaces it and is logged, and 40003 after a clear has nothing to
  // replace. Setting 0 logs a replacement of 40003, yet leaves no port recorded.
  const Step steps[] = {
      {[] { quic_listener_port_clear(); }, std::nullopt, std::nullopt},
      {[] { quic_listener_port_set(40001); }, 40001, std::nullopt},
      {[] { quic_listener_port_set(40001); }, 40001, std::nullopt},
      {[] { quic_listener_port_set(40002); }, 40002, std::pair{"40001", "40002"}},
      {[] { quic_listener_port_clear(); }, std::nullopt, std::nullopt},
      {[] { quic_listener_port_set(40003); }, 40003, std::nullopt},
      {[] { quic_listener_port_set(0); }, std::nullopt, std::pair{"40003", "0"}},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    // A new capture for each step keeps earlier replacement lines out of the count.
    log::ScopedCapture capture;
    step.action();
    EXPECT_EQ(quic_listener_port(), step.recorded);
    const auto lines = capture.find("a new QUIC transfer listener replaced the previous one");
    if (!step.replacement) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, kQuicTarget);
    EXPECT_EQ(lines[0].field("previous"), step.replacement->first);
    EXPECT_EQ(lines[0].field("port"), step.replacement->second);
  }
}

TEST(QuicListenerPort, IsMatchesOnlyTheRecordedNonZeroPort) {
  quic_listener_port_clear();
  EXPECT_FALSE(quic_listener_port_is(0));
  EXPECT_FALSE(quic_listener_port_is(40001));
  quic_listener_port_set(40001);
  EXPECT_TRUE(quic_listener_port_is(40001));
  EXPECT_FALSE(quic_listener_port_is(40002));
  // Zero does not match even while a port is recorded, just as it does not match when none is.
  EXPECT_FALSE(quic_listener_port_is(0));
  quic_listener_port_clear();
}

}  // namespace
}  // namespace orb::share
