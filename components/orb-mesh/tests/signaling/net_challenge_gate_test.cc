// The probes of one signaling connection: one at a time, the newest waiting challenge
// taken after it, and no more starts per window than the gate allows, whatever the
// server sends.
#include "orb/mesh/signaling/net_challenge_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace orb::mesh {
namespace {

using namespace std::chrono_literals;

class NetChallengeGateTest : public ::testing::Test {
 protected:
  boost::asio::awaitable<void> probe(NetChallengeGate::Challenges challenges) {
    started.push_back(std::string(challenges.at(0).begin(), challenges.at(0).end()));
    co_await clock.sleep_for(1s);
  }
  void offer(const std::string& text) {
    gate->offer({std::vector<std::uint8_t>(text.begin(), text.end())});
    run();
  }
  void run() {
    context.restart();
    context.poll();
  }
  void advance(rt::Clock::duration step) {
    clock.advance(step);
    run();
  }

  boost::asio::io_context context;
  rt::ManualClock clock;
  std::vector<std::string> started;
  // Each probe takes a second of the manual clock. Declared after the context and the
  // clock, which it is built from.
  std::shared_ptr<NetChallengeGate> gate = NetChallengeGate::create(
      context.get_executor(), clock,
      [this](NetChallengeGate::Challenges challenges) { return probe(std::move(challenges)); });
};

TEST_F(NetChallengeGateTest, OneProbeAtATimeAndOnlyTheNewestWaits) {
  offer("a");
  for (const char* text : {"b", "c", "d"})
    offer(text);
  EXPECT_EQ(started, std::vector<std::string>{"a"});
  advance(1s);
  EXPECT_EQ(started, (std::vector<std::string>{"a", "d"}));
  advance(1s);
  EXPECT_EQ(started, (std::vector<std::string>{"a", "d"})) << "nothing waits any more";
}

TEST_F(NetChallengeGateTest, StartsPerWindowAreBounded) {
  struct Step {
    rt::Clock::duration wait_before;
    const char* text;
    bool starts;
  };
  int number = 0;
  for (const auto& step : {
           Step{0s, "1", true},
           Step{2s, "2", true},
           Step{2s, "3", true},
           Step{2s, "4", true},
           Step{2s, "5", false},  // the fifth within a minute
           Step{2s, "6", false},
           // A minute after the first start, one start is free again.
           Step{kNetChallengeWindow - 10s, "7", true},
           Step{2s, "8", true},
           Step{1s, "9", false},
       }) {
    ++number;
    advance(step.wait_before);
    const auto before = started.size();
    offer(step.text);
    EXPECT_EQ(started.size(), before + (step.starts ? 1 : 0)) << "step " << number;
  }
}

TEST_F(NetChallengeGateTest, AWaitingChallengeIsBoundByTheWindowToo) {
  for (const char* text : {"1", "2", "3", "4"}) {
    offer(text);
    advance(1s);
  }
  offer("5");  // refused at once: four starts this minute
  EXPECT_EQ(started.size(), 4u);
  advance(kNetChallengeWindow);
  offer("6");
  offer("7");  // waits behind 6
  advance(1s);
  EXPECT_EQ(started, (std::vector<std::string>{"1", "2", "3", "4", "6", "7"}));
}

}  // namespace
}  // namespace orb::mesh
