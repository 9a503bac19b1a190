// Bounded and unbounded queues: waiting for room, and never losing an item silently
// when either side goes away.
#include "orb/rt/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orb/rt/concurrent_wait.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::start;

// Exercises the queues through their immediate, awaiting and blocking calls. drain receives one
// item at a time until a receive stays pending or reports the end; other tests start a single
// wait, settle the context and look at whether it is done. A refused send carries both the reason
// and the item, so the tests can check that nothing was lost. The end of a queue shows as nullopt
// from a waiting receive and as Closed from try_recv.
std::vector<int> drain(asio::io_context& context, QueueReceiver<int>& receiver) {
  std::vector<int> got;
  for (;;) {
    auto next = start(context, receiver.recv());
    settle(context);
    // A receive that is not done means an open, empty queue, while a null optional means the end.
    // The result does not tell them apart, so the caller checks for Closed itself.
    if (!next->done || !*next->value) return got;
    got.push_back(**next->value);
  }
}

TEST(Queue, ItemsQueuedBeforeTheLastSenderLeftAreAllDeliveredBeforeTheEnd) {
  const struct {
    std::string name;
    // Hides the two sender types behind a plain function, so that one loop can test both queues.
    std::function<std::pair<std::function<void(int)>, QueueReceiver<int>>()> make;
  } cases[] = {
      {"bounded",
       [] {
         auto [sender, receiver] = bounded_queue<int>(8);
         // std::function needs a copyable callable, and a shared pointer makes the closure
         // copyable whatever the sender allows.
         auto shared = std::make_shared<BoundedSender<int>>(std::move(sender));
         return std::make_pair(std::function<void(int)>([shared](int item) mutable {
                                 ASSERT_TRUE(shared->try_send(item));
                                 // The sender is given up right after the third item, so 1, 2 and
                                 // 3 are all still unread when it leaves.
                                 if (item == 3) shared.reset();
                               }),
                               std::move(receiver));
       }},
      {"unbounded",
       [] {
         auto [sender, receiver] = unbounded_queue<int>();
         auto shared = std::make_shared<UnboundedSender<int>>(std::move(sender));
         return std::make_pair(std::function<void(int)>([shared](int item) mutable {
                                 ASSERT_TRUE(shared->send(item));
                                 if (item == 3) shared.reset();
                               }),
                               std::move(receiver));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [send, receiver] = c.make();
    for (int item = 1; item <= 3; ++item)
      send(item);
    send = nullptr;  // the last sender goes
    EXPECT_EQ(drain(context, receiver), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(receiver.try_recv(), tl::unexpected(QueueFailure::Closed));
  }
}

TEST(Queue, BoundedSendWaitsForRoom) {
  asio::io_context context;
  // Room for two: 1 and 2 fill the queue, so the immediate send of 3 fails with Full and returns
  // the 3.
  auto [sender, receiver] = bounded_queue<int>(2);
  ASSERT_TRUE(sender.try_send(1));
  ASSERT_TRUE(sender.try_send(2));
  auto full = sender.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, QueueFailure::Full);
  EXPECT_EQ(full.error().item, 3);

  auto waiting = start(context, sender.send(3));
  settle(context);
  EXPECT_FALSE(waiting->done);
  // Taking 1 frees one place. The waiting send gets it on the next settle, and 3 lines up behind
  // 2.
  EXPECT_EQ(receiver.try_recv(), 1);
  settle(context);
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(*waiting->value);
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_EQ(receiver.try_recv(), 3);
}

TEST(Queue, ClosingKeepsTheQueuedItemsAndHandsWaitingSendersTheirItemBack) {
  asio::io_context context;
  // With room for one, the second send has to wait, so close meets a queued item and a waiting
  // sender at the same time.
  auto [sender, receiver] = bounded_queue<std::string>(1);
  ASSERT_TRUE(sender.try_send("queued"));
  auto waiting = start(context, sender.send("waiting"));
  settle(context);
  receiver.close();
  settle(context);
  ASSERT_TRUE(waiting->done);
  ASSERT_FALSE(*waiting->value);
  EXPECT_EQ(waiting->value->error().reason, QueueFailure::Closed);
  EXPECT_EQ(waiting->value->error().item, "waiting");
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(receiver.try_recv(), "queued");
  EXPECT_EQ(receiver.try_recv(), tl::unexpected(QueueFailure::Closed));
}

TEST(Queue, SendToAGoneReceiverHandsTheItemBack) {
  auto [sender, receiver] = unbounded_queue<std::string>();
  { auto gone = std::move(receiver); }
  auto result = sender.send("write frame");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, QueueFailure::Closed);
  EXPECT_EQ(result.error().item, "write frame");
}

// The 0 fills the only place, and the sends of 1 and 2 wait in that order. After the first is
// aborted, the place freed by taking 0 must go to the second; if it were spent on the aborted
// send, the second would stay pending.
TEST(Queue, AbortedWaitingSenderDoesNotSwallowTheRoomMeantForTheNext) {
  asio::io_context context;
  auto [sender, receiver] = bounded_queue<int>(1);
  ASSERT_TRUE(sender.try_send(0));
  // The sender is a parameter, so the coroutine frame owns its copy. A capture would live in the
  // temporary lambda, which is gone before the coroutine ends.
  auto first =
      spawn(context.get_executor(), [](BoundedSender<int> sender) -> asio::awaitable<void> {
        (void)co_await sender.send(1);
      }(sender));
  auto second = start(context, sender.send(2));
  settle(context);
  first.abort();
  // The context has had no turn since the abort when this frees the place.
  EXPECT_EQ(receiver.try_recv(), 0);
  settle(context);
  ASSERT_TRUE(second->done);
  EXPECT_TRUE(*second->value);
  EXPECT_EQ(receiver.try_recv(), 2);
}

TEST(Queue, WaitingReceiverWakesOnSendAndOnTheEnd) {
  asio::io_context context;
  auto [sender, receiver] = unbounded_queue<int>();
  auto first = start(context, receiver.recv());
  settle(context);
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(sender.send(4));
  settle(context);
  EXPECT_EQ(**first->value, 4);
  auto second = start(context, receiver.recv());
  settle(context);
  { auto gone = std::move(sender); }
  settle(context);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(*second->value, std::nullopt);
}

TEST(Queue, BlockingReceiverTakesItemsFromOtherThreadsInOrderThenSeesTheEnd) {
  auto [sender, receiver] = unbounded_queue<int>();
  // The thread's closure owns the sender, so the queue ends when the producer is finished with it,
  // and that is what ends the receiving loop below.
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(sender.send(i));
  });
  std::vector<int> got;
  while (auto next = receiver.recv_blocking())
    got.push_back(*next);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Queue, ClosingFromAnotherThreadWakesABlockedReceiverAfterTheQueuedItems) {
  auto [sender, receiver] = unbounded_queue<int>();
  ASSERT_TRUE(sender.send(7));
  std::promise<std::vector<int>> drained;
  std::thread consumer([&receiver = receiver, &drained] {
    std::vector<int> got;
    while (auto next = receiver.recv_blocking())
      got.push_back(*next);
    drained.set_value(got);
  });
  auto result = drained.get_future();
  // The promise is set only after the consumer's loop, so the timeout shows that an open queue
  // keeps it waiting even once 7 has been taken.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  receiver.close();
  // The result is the same whether close comes before or after the consumer takes 7, since queued
  // items outlive the close.
  EXPECT_EQ(result.get(), std::vector<int>{7});
  consumer.join();
  // The sender is still alive here; the receiver's close alone is what refuses the item.
  EXPECT_FALSE(sender.send(8));
}

TEST(Queue, FailureTexts) {
  EXPECT_EQ(queue_failure_display(QueueFailure::Full), "queue full");
  EXPECT_EQ(queue_failure_display(QueueFailure::Closed), "queue closed");
  EXPECT_EQ(queue_failure_display(QueueFailure::Empty), "queue empty");
}

TEST(Queue, AReadinessWaitThatLosesASelectTakesNoItem) {
  asio::io_context context;
  auto [sender, receiver] = bounded_queue<int>(4);
  // The wait ends once an item is there, and leaves it for try_recv.
  auto first = start(context, receiver.ready());
  settle(context);
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(sender.try_send(7));
  settle(context);
  EXPECT_TRUE(first->done);
  // Abandoned by a select whose other member won: the item is still queued.
  // The coroutines' lambdas are named: a lambda's captures live in the closure, which
  // must outlive the coroutine it starts.
  auto at_once = []() -> asio::awaitable<void> { co_return; };
  // The 7 is still queued, so both members can finish without waiting. The first one is favoured,
  // and ready only reports an item, so the loser has nothing to give back.
  auto race = [&, &receiver = receiver]() -> asio::awaitable<int> {
    auto woken = co_await select_biased(at_once(), receiver.ready());
    co_return static_cast<int>(woken.index());
  };
  auto lost = start(context, race());
  settle(context);
  ASSERT_TRUE(lost->done);
  EXPECT_EQ(receiver.try_recv(), 7);
  // A closed queue is ready at once.
  { auto gone = std::move(sender); }
  auto closed = start(context, receiver.ready());
  settle(context);
  EXPECT_TRUE(closed->done);
  EXPECT_EQ(receiver.try_recv(), tl::unexpected(QueueFailure::Closed));
}

}  // namespace
}  // namespace orb::rt
