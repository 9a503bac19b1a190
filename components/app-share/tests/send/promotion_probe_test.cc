// The direct-path probe against real sockets on loopback, its waits on a manual clock:
// an address that starts listening only after the first pass is found by a later one,
// an answering address wins over one whose connect hangs, and a cancelled transfer
// ends the probe before it dials. The signal is raised once, with both log lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/proto/unique_fd.h"
#include "orb/rt/test_support.h"
#include "orb/share/send/promotion_probe.h"

namespace orb::share {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A TCP socket on 127.0.0.1 bound to `port` (0: any), listening with `backlog` unless
// negative.
proto::UniqueFd loopback_socket(std::uint16_t port, int backlog) {
  proto::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
  }
  return fd;
}

std::uint16_t port_of(const proto::UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

mesh::SocketAddress loopback(std::uint16_t port) {
  return mesh::SocketAddress{asio::ip::make_address("127.0.0.1"), port};
}

// A port whose connects hang: a listener with no room left in its accept queue drops
// further SYNs. The queue is filled by one connection that nobody accepts.
struct HangingPort {
  proto::UniqueFd listener = loopback_socket(0, 0);
  proto::UniqueFd filler{::socket(AF_INET, SOCK_STREAM, 0)};
  HangingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_of(listener));
    EXPECT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
};

struct ProbeRun {
  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::CancelToken cancel;
  PromotionSignal signal;
  std::shared_ptr<rt::testing::Outcome<void>> outcome;

  void start(std::vector<mesh::SocketAddress> addresses) {
    outcome = rt::testing::start(context, promotion_probe(std::move(addresses), cancel, signal,
                                                          proto::Uuid{}, clock));
    rt::testing::settle(context);
  }
  // Runs the context (real sockets answer in real time) until `done` or 20 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context.run_for(5ms);
    }
    return true;
  }
  ~ProbeRun() {
    clock->abort_sleepers();
    context.run_for(50ms);
  }
};

TEST(PromotionProbe, ALateListenerIsFoundByALaterPassAndSignalledOnce) {
  log::ScopedCapture capture;
  std::uint16_t port = 0;
  {
    auto taken = loopback_socket(0, -1);
    port = port_of(taken);
  }
  ProbeRun run;
  run.start({loopback(port)});
  EXPECT_FALSE(run.outcome->done);
  // Nothing dials before the first 5 s.
  run.clock->advance(kPromotionProbePeriod - 1ms);
  run.context.run_for(20ms);
  EXPECT_TRUE(capture.find("promotion probe: direct TCP reachable").empty());

  run.clock->advance(1ms);
  run.run_until([&] { return run.clock->sleepers() > 0 && run.clock->next_deadline() > run.clock->now() + 2s; });
  EXPECT_FALSE(run.signal.requested());
  EXPECT_FALSE(run.outcome->done);

  auto listener = loopback_socket(port, 4);
  run.clock->advance(kPromotionProbePeriod);
  ASSERT_TRUE(run.run_until([&] { return run.outcome->done; }));
  EXPECT_TRUE(run.signal.requested());
  const auto reachable = capture.find("promotion probe: direct TCP reachable");
  ASSERT_EQ(reachable.size(), 1u);
  EXPECT_EQ(reachable[0].target, "orb_mesh::connection");
  EXPECT_EQ(reachable[0].field("peer"), "127.0.0.1:" + std::to_string(port));
  const auto signalled = capture.find("direct LAN path verified reachable — signalling promotion");
  ASSERT_EQ(signalled.size(), 1u);
  EXPECT_EQ(signalled[0].target, "app_share::manager");
  EXPECT_EQ(signalled[0].field("device_id"), proto::uuid_to_string(proto::Uuid{}));
}

TEST(PromotionProbe, AnAnsweringAddressWinsOverOneThatHangs) {
  log::ScopedCapture capture;
  HangingPort hanging;
  auto answering = loopback_socket(0, 4);
  ProbeRun run;
  run.start({loopback(port_of(hanging.listener)), loopback(port_of(answering))});
  run.clock->advance(kPromotionProbePeriod);
  ASSERT_TRUE(run.run_until([&] { return run.outcome->done; }));
  EXPECT_TRUE(run.signal.requested());
  const auto reachable = capture.find("promotion probe: direct TCP reachable");
  ASSERT_EQ(reachable.size(), 1u);
  EXPECT_EQ(reachable[0].field("peer"), "127.0.0.1:" + std::to_string(port_of(answering)));
}

TEST(PromotionProbe, OnlyHangingAddressesEndThePassAfterTwoSecondsAndTheProbeGoesOn) {
  HangingPort hanging;
  ProbeRun run;
  run.start({loopback(port_of(hanging.listener))});
  run.clock->advance(kPromotionProbePeriod);
  run.context.run_for(20ms);
  // The pass waits on its dial limit.
  EXPECT_EQ(run.clock->next_deadline(), run.clock->now() + kPromotionProbeDialLimit);
  run.clock->advance(kPromotionProbeDialLimit);
  ASSERT_TRUE(run.run_until([&] { return run.clock->next_deadline() == run.clock->now() + kPromotionProbePeriod; }));
  EXPECT_FALSE(run.outcome->done);
  EXPECT_FALSE(run.signal.requested());
}

TEST(PromotionProbe, ACancelledTransferEndsTheProbeBeforeItDials) {
  log::ScopedCapture capture;
  auto answering = loopback_socket(0, 4);
  ProbeRun run;
  run.start({loopback(port_of(answering))});
  run.cancel.cancel();
  ASSERT_TRUE(run.run_until([&] { return run.outcome->done; }));
  EXPECT_FALSE(run.outcome->error);
  EXPECT_FALSE(run.signal.requested());
  EXPECT_TRUE(capture.find("promotion probe: direct TCP reachable").empty());
}

}  // namespace
}  // namespace orb::share
