// Watch values: every publish notifies, equal values included; publishes between two
// looks coalesce; the value is kept without receivers; the end after the sender.
#include "orb/rt/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::start;

TEST(Watch, EveryPublishNotifiesAlsoOfAnEqualValue) {
  asio::io_context context;
  WatchSender<bool> visible(true);
  auto receiver = visible.subscribe();
  for (int round = 0; round < 3; ++round) {
    auto change = start(context, receiver.changed());
    // Parks the wait before the send. From the second round on, a wait still pending here also
    // shows that the previous round's publish was used up by its own changed().
    settle(context);
    EXPECT_FALSE(change->done);
    // The stored value is already true, so a sender that compared old and new before notifying
    // would leave this wait pending.
    visible.send(true);
    settle(context);
    ASSERT_TRUE(change->done);
    EXPECT_EQ(*change->value, true);
  }
}

TEST(Watch, PublishesBetweenTwoLooksCountAsOneChangeWithTheLatestValue) {
  asio::io_context context;
  WatchSender<std::uint64_t> counter(0);
  auto receiver = counter.subscribe();
  counter.send(1);
  counter.send(2);
  EXPECT_TRUE(receiver.has_changed());
  // The change is already outstanding, so this wait ends without a further send. It yields 2, and
  // the 1 is never seen.
  auto change = start(context, receiver.changed());
  settle(context);
  EXPECT_EQ(*change->value, 2u);
  // One look used up both publishes; a queue would still hold one.
  EXPECT_FALSE(receiver.has_changed());
}

TEST(Watch, ARelayIsHandedEveryValueAtItsSendAlsoWhereAReceiverSeesOnlyTheLatest) {
  struct Case {
    const char* name;
    std::vector<int> sends;
    bool move_sender_first;
  };
  const Case cases[] = {
      {"one value", {7}, false},
      {"values a receiver would coalesce", {1, 2, 3}, false},
      {"equal values each count", {4, 4}, false},
      {"a moved sender keeps its relay", {5, 6}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the sender because the relay captures it by reference and must not outlive
    // it.
    std::vector<int> relayed;
    std::optional<WatchSender<int>> watch;
    watch.emplace(0, [&relayed](const int& value) { relayed.push_back(value); });
    if (c.move_sender_first) {
      // The sender moves out of the optional and back in, so the relay has to survive two moves
      // before the first send.
      WatchSender<int> moved(std::move(*watch));
      watch.reset();
      watch.emplace(std::move(moved));
    }
    auto receiver = watch->subscribe();
    std::size_t sent = 0;
    for (const int value : c.sends) {
      watch->send(value);
      ++sent;
      // No io_context runs in this test, so the count can only keep pace if send() calls the relay
      // itself: after sending 1, 2, 3 it reads 1, 2, 3.
      EXPECT_EQ(relayed.size(), sent) << "the relay runs inside the send";
    }
    EXPECT_EQ(relayed, c.sends);
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_EQ(receiver.value(), c.sends.back());
  }
}

TEST(Watch, SendingWithoutReceiversStillStoresTheValue) {
  WatchSender<int> watch(0);
  watch.send(5);
  EXPECT_EQ(watch.value(), 5);
  auto receiver = watch.subscribe();
  EXPECT_EQ(receiver.value(), 5);
  EXPECT_FALSE(receiver.has_changed());  // the value at subscription counts as seen
}

TEST(Watch, CopiedReceiverKeepsItsOwnPlace) {
  WatchSender<int> watch(0);
  auto first = watch.subscribe();
  watch.send(1);
  // The copy is taken while the 1 is unseen and inherits that place; a fresh subscribe() here
  // would count the 1 as seen.
  auto second = first;
  EXPECT_EQ(watch.receiver_count(), 2u);
  EXPECT_TRUE(second.has_changed());
}

TEST(Watch, AfterTheSenderIsGoneAnUnseenPublishComesFirstThenClosed) {
  asio::io_context context;
  auto sender = std::make_unique<WatchSender<int>>(0);
  auto receiver = sender->subscribe();
  sender->send(9);
  // Destroyed with the 9 still unseen: the first wait must deliver it, and only the next one
  // reports the end.
  sender.reset();
  auto last = start(context, receiver.changed());
  settle(context);
  EXPECT_EQ(*last->value, 9);
  auto closed = start(context, receiver.changed());
  settle(context);
  EXPECT_EQ(*closed->value, tl::unexpected(WatchClosed{}));
  EXPECT_EQ(WatchClosed{}.display(), "watch sender dropped");
}

TEST(Watch, WaitingReceiverLearnsThatTheSenderIsGone) {
  asio::io_context context;
  auto sender = std::make_unique<WatchSender<int>>(0);
  auto receiver = sender->subscribe();
  auto change = start(context, receiver.changed());
  // Suspends the wait while the sender lives, so its destruction has to wake a parked receiver,
  // unlike the test above, where both waits start afterwards.
  settle(context);
  sender.reset();
  settle(context);
  ASSERT_TRUE(change->done);
  // Tests for the error state, not for a zero value.
  EXPECT_FALSE(*change->value);
}

}  // namespace
}  // namespace orb::rt
