// Broadcast delivery, the exact lag report of a receiver that stopped reading, and the
// end of the channel.
#include "orb/rt/broadcast.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using Kind = BroadcastRecvError::Kind;
using testing::settle;
using testing::start;

std::vector<int> drain(BroadcastReceiver<int>& receiver) {
  std::vector<int> got;
  while (auto message = receiver.try_recv())
    got.push_back(*message);
  return got;
}

TEST(Broadcast, EveryReceiverSeesEveryMessageInOrder) {
  BroadcastSender<int> sender(8);
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  EXPECT_EQ(sender.send(1), 2u);
  EXPECT_EQ(sender.send(2), 2u);
  EXPECT_EQ(sender.send(3), 2u);
  EXPECT_EQ(drain(first), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(second), (std::vector<int>{1, 2, 3}));
}

TEST(Broadcast, ReceiverThatStopsReadingLearnsExactlyHowManyItMissedThenGetsTheNewest) {
  const struct {
    int sent;
    std::uint64_t missed;
  } cases[] = {{256, 0}, {257, 1}, {300, 44}, {1000, 744}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    BroadcastSender<int> sender(256);
    auto keeping_up = sender.subscribe();
    auto stopped = sender.subscribe();
    for (int i = 0; i < c.sent; ++i) {
      sender.send(i);
      ASSERT_EQ(keeping_up.try_recv(), i);
    }

    int next = 0;
    if (c.missed > 0) {
      EXPECT_EQ(stopped.try_recv(), tl::unexpected(BroadcastRecvError{Kind::Lagged, c.missed}));
      next = static_cast<int>(c.missed);
    }
    std::vector<int> expected;
    for (int i = next; i < c.sent; ++i)
      expected.push_back(i);
    EXPECT_EQ(drain(stopped), expected);
    EXPECT_EQ(stopped.try_recv(), tl::unexpected(BroadcastRecvError{Kind::Empty}));

    // Caught up, it reads new messages normally again.
    sender.send(-1);
    EXPECT_EQ(stopped.try_recv(), -1);
  }
}

TEST(Broadcast, LaggingAgainIsReportedAgainWithTheNewCount) {
  BroadcastSender<int> sender(4);
  auto receiver = sender.subscribe();
  for (int i = 0; i < 6; ++i)
    sender.send(i);
  EXPECT_EQ(receiver.try_recv(), tl::unexpected(BroadcastRecvError{Kind::Lagged, 2}));
  EXPECT_EQ(drain(receiver), (std::vector<int>{2, 3, 4, 5}));
  for (int i = 6; i < 15; ++i)
    sender.send(i);
  EXPECT_EQ(receiver.try_recv(), tl::unexpected(BroadcastRecvError{Kind::Lagged, 5}));
  EXPECT_EQ(drain(receiver), (std::vector<int>{11, 12, 13, 14}));
}

TEST(Broadcast, AwaitingReceiverGetsTheLagReportThenTheMessages) {
  asio::io_context context;
  BroadcastSender<int> sender(2);
  auto receiver = sender.subscribe();
  for (int i = 0; i < 5; ++i)
    sender.send(i);
  auto lag = start(context, receiver.recv());
  settle(context);
  ASSERT_TRUE(lag->done);
  EXPECT_EQ(*lag->value, tl::unexpected(BroadcastRecvError{Kind::Lagged, 3}));
  auto message = start(context, receiver.recv());
  settle(context);
  EXPECT_EQ(*message->value, 3);
}

TEST(Broadcast, AReceiverSeesOnlyMessagesSentAfterItSubscribed) {
  BroadcastSender<int> sender(8);
  auto early = sender.subscribe();
  sender.send(1);
  auto late = sender.subscribe();
  sender.send(2);
  EXPECT_EQ(drain(late), (std::vector<int>{2}));
  EXPECT_EQ(drain(early), (std::vector<int>{1, 2}));
}

TEST(Broadcast, MessageSentWithoutReceiversReachesNobody) {
  BroadcastSender<int> sender(8);
  EXPECT_EQ(sender.send(1), 0u);
  auto receiver = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 1u);
  EXPECT_EQ(receiver.try_recv(), tl::unexpected(BroadcastRecvError{Kind::Empty}));
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  asio::io_context context;
  BroadcastSender<std::string> sender(8);
  auto receiver = sender.subscribe();
  auto outcome = start(context, receiver.recv());
  settle(context);
  EXPECT_FALSE(outcome->done);
  sender.send("device_found");
  settle(context);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, "device_found");
}

TEST(Broadcast, MessagesHeldWhenTheLastSenderLeavesArriveBeforeClosed) {
  asio::io_context context;
  auto sender = std::make_unique<BroadcastSender<int>>(8);
  auto receiver = sender->subscribe();
  sender->send(1);
  auto copy = std::make_unique<BroadcastSender<int>>(*sender);
  sender.reset();
  copy->send(2);
  copy.reset();
  EXPECT_EQ(drain(receiver), (std::vector<int>{1, 2}));
  auto closed = start(context, receiver.recv());
  settle(context);
  EXPECT_EQ(*closed->value, tl::unexpected(BroadcastRecvError{Kind::Closed}));
}

TEST(Broadcast, WaitingReceiverLearnsOfTheClose) {
  asio::io_context context;
  auto sender = std::make_unique<BroadcastSender<int>>(8);
  auto receiver = sender->subscribe();
  auto outcome = start(context, receiver.recv());
  settle(context);
  sender.reset();
  settle(context);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, tl::unexpected(BroadcastRecvError{Kind::Closed}));
}

// Every receiver gets the one stored message, and what the first receiver derives from
// it is handed to the others instead of being made again.
TEST(Broadcast, ReceiversShareTheMessageAndWhatIsDerivedFromIt) {
  BroadcastSender<std::string> sender(4);
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  sender.send("event");
  auto one = first.try_recv_shared();
  auto other = second.try_recv_shared();
  ASSERT_TRUE(one && other);
  EXPECT_EQ(one->get(), other->get());

  int made = 0;
  auto encode = [&made](const std::string& value) {
    ++made;
    return value + "\n";
  };
  const std::string& line = (*one)->derived<std::string>(encode);
  EXPECT_EQ(&(*other)->derived<std::string>(encode), &line);
  EXPECT_EQ(line, "event\n");
  EXPECT_EQ(made, 1);
  EXPECT_THROW((*other)->derived<int>([](const std::string&) { return 1; }), std::logic_error);

  // A derivation that fails leaves nothing behind for the next one.
  sender.send("again");
  auto next = first.try_recv_shared();
  ASSERT_TRUE(next);
  EXPECT_THROW((*next)->derived<std::string>(
                   [](const std::string&) -> std::string { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ((*next)->derived<std::string>(encode), "again\n");
  EXPECT_EQ(second.try_recv(), "again");
}

TEST(Broadcast, ErrorTexts) {
  EXPECT_EQ((BroadcastRecvError{Kind::Lagged, 44}).display(),
            "receiver lagged behind by 44 messages");
  EXPECT_EQ((BroadcastRecvError{Kind::Closed}).display(), "broadcast channel closed");
  EXPECT_EQ((BroadcastRecvError{Kind::Empty}).display(), "no broadcast message waiting");
}

}  // namespace
}  // namespace orb::rt
