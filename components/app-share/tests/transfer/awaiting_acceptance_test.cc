// The bounds on connections waiting for the user's decision: each bound holds at its
// value and refuses one more with its own line, a place given back is free again, and
// the table outlives none of the places it handed out.
#include "orb/share/transfer/awaiting_acceptance.h"

#include <gtest/gtest.h>

#include <vector>

#include "orb/log/capture_sink.h"
#include "peer_values.h"

namespace orb::share {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using peer_values::key_of;

tcp::endpoint from(const char* address, unsigned short port = 40000) {
  return tcp::endpoint(make_address(address), port);
}

struct Attempt {
  std::uint8_t key;
  const char* address;
  bool admitted;
};

struct Case {
  const char* name;
  AwaitingAcceptanceLimits limits;
  std::vector<Attempt> attempts;
  const char* refusal;  // the line of the last attempt's refusal
};

TEST(AwaitingAcceptance, EachBoundHoldsAtItsValueAndRefusesOneMore) {
  const Case cases[] = {
      {"per key",
       {2, 10, 10},
       {{1, "198.18.0.21", true}, {1, "198.18.0.22", true}, {1, "198.18.0.23", false}},
       "refusing an incoming connection: too many waiting for acceptance from this key"},
      {"per address, whatever the keys",
       {10, 2, 10},
       {{1, "198.18.0.21", true}, {2, "198.18.0.21", true}, {3, "198.18.0.21", false}},
       "refusing an incoming connection: too many waiting for acceptance from this address"},
      {"in total",
       {10, 10, 3},
       {{1, "198.18.0.21", true},
        {2, "198.18.0.22", true},
        {3, "fd00::23", true},
        {4, "fd00::24", false}},
       "refusing an incoming connection: too many waiting for acceptance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    auto table = AwaitingAcceptance::create(c.limits);
    std::vector<std::shared_ptr<void>> held;
    for (const Attempt& attempt : c.attempts) {
      auto place = table->try_take(key_of(attempt.key), from(attempt.address));
      EXPECT_EQ(place != nullptr, attempt.admitted) << attempt.address;
      if (place) held.push_back(std::move(place));
    }
    const auto refused = capture.find(c.refusal);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, log::Level::Debug);
    EXPECT_EQ(table->held(), c.attempts.size() - 1);
    // One place given back lets the refused attempt in.
    held.pop_back();
    const Attempt& last = c.attempts.back();
    EXPECT_NE(table->try_take(key_of(last.key), from(last.address)), nullptr);
  }
}

TEST(AwaitingAcceptance, APlaceOutlivesTheTableThatGaveIt) {
  auto table = AwaitingAcceptance::create({1, 1, 1});
  auto place = table->try_take(key_of(1), from("198.18.0.21"));
  ASSERT_NE(place, nullptr);
  table.reset();
  place.reset();  // gives back into the table it keeps alive
  SUCCEED();
}

TEST(AwaitingAcceptance, WithoutATableEveryConnectionIsLetIn) {
  for (int n = 0; n < 100; ++n) {
    EXPECT_NE(awaiting_acceptance_take(nullptr, key_of(1), from("198.18.0.21")), nullptr);
  }
}

}  // namespace
}  // namespace orb::share
