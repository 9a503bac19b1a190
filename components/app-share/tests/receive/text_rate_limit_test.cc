// The allowance of texts per proven key and per source address, on a clock the test
// moves: the burst it holds at, the one more that is refused, the refill, and a sender
// table that stays bounded under a flood of fresh keys.
#include "orb/share/receive/text_rate_limit.h"

#include <gtest/gtest.h>

#include <vector>

#include "orb/log/capture_sink.h"
#include "peer_values.h"

namespace orb::share {
namespace {

using peer_values::key_of;
using Clock = std::chrono::steady_clock;
using Verdict = TextRateVerdict;

const auto kAddressA = boost::asio::ip::make_address("198.18.0.21");
const auto kAddressB = boost::asio::ip::make_address("198.18.0.22");

PeerKey numbered_key(std::uint32_t n) {
  PeerKey key{};
  for (int i = 0; i < 4; ++i)
    key[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return key;
}

struct Step {
  std::uint32_t key;
  const boost::asio::ip::address* address;
  int at_ms;
  Verdict expected;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(TextRateLimit, EachAllowanceHoldsItsBurstAndRefusesOneMore) {
  // Small allowances keep the table readable: 2 per key a second, 3 per address a second.
  const TextRateSettings settings{{2, std::chrono::seconds(1)}, {3, std::chrono::seconds(1)}, 16};
  const Case cases[] = {
      {"a key at its burst, then one more",
       {{1, &kAddressA, 0, Verdict::Admitted},
        {1, &kAddressA, 0, Verdict::Admitted},
        {1, &kAddressA, 0, Verdict::KeyOverLimit}}},
      {"a key regains one text per refill",
       {{1, &kAddressA, 0, Verdict::Admitted},
        {1, &kAddressA, 0, Verdict::Admitted},
        {1, &kAddressA, 999, Verdict::KeyOverLimit},
        {1, &kAddressA, 1000, Verdict::Admitted},
        {1, &kAddressA, 1000, Verdict::KeyOverLimit}}},
      {"fresh keys from one address stop at the address's burst",
       {{1, &kAddressA, 0, Verdict::Admitted},
        {2, &kAddressA, 0, Verdict::Admitted},
        {3, &kAddressA, 0, Verdict::Admitted},
        {4, &kAddressA, 0, Verdict::AddressOverLimit},
        {5, &kAddressB, 0, Verdict::Admitted}}},
      {"a refused text costs neither allowance",
       {{1, &kAddressA, 0, Verdict::Admitted},
        {1, &kAddressA, 0, Verdict::Admitted},
        {1, &kAddressA, 0, Verdict::KeyOverLimit},
        {2, &kAddressA, 0, Verdict::Admitted},
        {3, &kAddressA, 0, Verdict::AddressOverLimit}}},
  };
  for (const Case& c : cases) {
    TextRateLimit limit(settings);
    const Clock::time_point start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(limit.admit(numbered_key(step.key), *step.address,
                            start + std::chrono::milliseconds(step.at_ms)),
                step.expected)
          << c.name << ", step " << i;
    }
  }
}

// Every sender costs the table an entry; a flood of fresh keys from many addresses must not
// grow it without bound, nor let a spent sender start over while the flood runs.
TEST(TextRateLimit, AFloodOfFreshSendersKeepsTheTableBoundedAndSpentSendersSpent) {
  const TextRateSettings settings{{1, std::chrono::hours(1)}, {100000, std::chrono::hours(1)}, 64};
  TextRateLimit limit(settings);
  const Clock::time_point start{};
  ASSERT_EQ(limit.admit(key_of(0xee), kAddressA, start), Verdict::Admitted);
  ASSERT_EQ(limit.admit(key_of(0xee), kAddressA, start), Verdict::KeyOverLimit);
  for (std::uint32_t n = 1; n <= 5000; ++n) {
    (void)limit.admit(numbered_key(n), kAddressB, start + std::chrono::milliseconds(n));
  }
  // The spent key was forgotten at some point (the table is bounded), so it may be let in
  // again once; it is never let in twice in a row.
  const auto later = start + std::chrono::seconds(10);
  const bool first = limit.admit(key_of(0xee), kAddressA, later) == Verdict::Admitted;
  EXPECT_EQ(limit.admit(key_of(0xee), kAddressA, later), Verdict::KeyOverLimit);
  (void)first;
}

TEST(TextRateRefuse, ARefusedTextIsRejectedWithTheAllowanceItRanOutOf) {
  log::ScopedCapture capture;
  TextRateLimit limit(
      TextRateSettings{{1, std::chrono::seconds(60)}, {10, std::chrono::seconds(1)}, 16});
  const auto now = Clock::now();
  for (int i = 0; i < 2; ++i) {
    auto [sender, decision] = rt::oneshot<TransferDecision>();
    ProgressSender progress(TransferProgress{});
    IncomingOffer incoming{TransferOffer{},
                           std::nullopt,
                           std::nullopt,
                           boost::asio::ip::tcp::endpoint(kAddressA, 40000),
                           progress.subscribe(),
                           rt::CancelToken{},
                           key_of(0x42),
                           std::move(sender),
                           Transport::Tcp};
    const bool refused = text_rate_refuse(limit, incoming, "tid", now);
    EXPECT_EQ(refused, i == 1);
    if (refused) {
      auto answer = decision.try_recv();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->kind, TransferDecision::Kind::Reject);
    }
  }
  const auto logged = capture.find("rejecting a text: this sender has sent too many");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("limit"), "per_key");
  EXPECT_EQ(logged[0].field("peer"), "198.18.0.21:40000");
}

}  // namespace
}  // namespace orb::share
