// The relayed slots' renewal on a manual clock with a scripted allocation: which
// families are asked for, what a pre-gather and a missing configuration do, and the
// lines of an allocation that fails or does not come within 3 s.
#include "orb/mesh/candidates/relayed_endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;
using rt::testing::settle;
using rt::testing::start;

class RelayedSlotsTest : public ::testing::Test {
 protected:
  // An allocation that fails at once for IPv6 and never comes for IPv4.
  RelayGatherConfig config() {
    RelayGatherConfig made;
    made.relay = "turn.test:3478";
    made.allocate = [asked = asked, clock = clock](RelayFamily family)
        -> asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, std::string>> {
      asked->push_back(std::string(relay_family_name(family)));
      if (family == RelayFamily::IPv6) co_return tl::unexpected(std::string("the relay at [fd19::2]:3478 refused an allocation: 486"));
      co_await clock->sleep_for(24h);
      co_return tl::unexpected(std::string("never"));
    };
    return made;
  }

  struct Ran {
    RelayedSlots slots;
    rt::Clock::duration took;
  };

  Ran check(bool want_ipv4, bool want_ipv6, bool defer, bool configured) {
    const auto began = clock->now();
    auto ran = start(context, quic_pregather_config_check({}, want_ipv4, want_ipv6, defer,
                                                          configured ? std::optional(config()) : std::nullopt, key, clock));
    settle(context);
    while (!ran->done && clock->now() - began < 10s) {
      clock->advance(100ms);
      settle(context);
    }
    EXPECT_TRUE(ran->done);
    return {ran->value ? *ran->value : RelayedSlots{}, clock->now() - began};
  }

  void TearDown() override {
    clock->abort_sleepers();
    settle(context);
  }

  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Clock::time_point{1000s});
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  identity::DeviceSigningKey key = quic_test_key();
  log::ScopedCapture capture;
};

TEST_F(RelayedSlotsTest, OnlyWantedEmptySlotsAreAllocatedAndNeverDuringAPreGather) {
  struct Case {
    const char* name;
    bool want_ipv4;
    bool want_ipv6;
    bool defer;
    bool configured;
    std::vector<std::string> asked;
    std::string line;
    rt::Clock::duration took;
  };
  const Case cases[] = {
      {"nothing wanted", false, false, false, true, {}, "", 0s},
      {"a pre-gather", true, true, true, true, {}, "pre-gathering without a TURN allocation; one is taken when a peer needs it", 0s},
      {"no configuration", true, false, false, false, {}, "no TURN configuration; QUIC candidates will carry no relayed address", 0s},
      {"IPv6 only, refused", false, true, false, true, {"IPv6"}, "could not take a TURN allocation for QUIC", 0s},
      {"IPv4 only, silent", true, false, false, true, {"IPv4"},
       "the TURN server did not answer in time; gathering without this relayed candidate", 3s},
      {"both: each on its own", true, true, false, true, {"IPv4", "IPv6"}, "could not take a TURN allocation for QUIC", 3s},
  };
  for (const auto& each : cases) {
    capture.clear();
    asked->clear();
    const auto ran = check(each.want_ipv4, each.want_ipv6, each.defer, each.configured);
    EXPECT_FALSE(ran.slots.ipv4) << each.name;
    EXPECT_FALSE(ran.slots.ipv6) << each.name;
    EXPECT_EQ(*asked, each.asked) << each.name;
    EXPECT_EQ(ran.took, each.took) << each.name;
    if (!each.line.empty()) {
      EXPECT_EQ(capture.find(each.line).size(), 1u) << each.name;
    }
  }
  auto refused = capture.find("could not take a TURN allocation for QUIC");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("family"), "IPv6");
  EXPECT_EQ(refused[0].field("relay"), "turn.test:3478");
  EXPECT_EQ(refused[0].field("error"), "the relay at [fd19::2]:3478 refused an allocation: 486");
  auto silent = capture.find("the TURN server did not answer in time; gathering without this relayed candidate");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].field("family"), "IPv4");
}

TEST_F(RelayedSlotsTest, AFreshGatherBindsItsHostEndpointsWhileTheRelayIsAwaited) {
  std::vector<asio::ip::address> addresses;
  addresses.push_back(asio::ip::make_address("127.0.0.1"));
  const auto began = clock->now();
  auto joined = start(context, quic_gather_bind_join(
                                   quic_pregather_config_check({}, true, false, false, config(), key, clock),
                                   quic_bind_endpoint_set(std::move(addresses), key, std::nullopt, nullptr, {}, clock)));
  settle(context);
  // The host endpoints are bound at once, not after the relay's 3 s.
  EXPECT_EQ(capture.find("QUIC endpoints bound").size(), 1u);
  EXPECT_FALSE(joined->done);
  while (!joined->done && clock->now() - began < 10s) {
    clock->advance(100ms);
    settle(context);
  }
  ASSERT_TRUE(joined->done);
  EXPECT_EQ(clock->now() - began, 3s);
  EXPECT_FALSE(joined->value->first.ipv4);
  ASSERT_TRUE(joined->value->second);
  EXPECT_EQ((*joined->value->second)->size(), 1u);
  endpoint_close_retired(*joined->value->second);
}

}  // namespace
}  // namespace orb::mesh::testing
