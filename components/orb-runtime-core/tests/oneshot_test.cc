// One-shot replies, and each side learning that the other is gone.
#include "orb/rt/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using Kind = OneshotError::Kind;
using testing::settle;
using testing::start;

// Drives a one-shot channel from both ends, with the waits running as coroutines on an io_context.
// start launches a wait and returns a record with done and value, and settle gives the context its
// turn, so a test settles before it reads the record. An end is made to leave by moving it into a
// variable of an inner block.
TEST(Oneshot, WaitingReceiverGetsTheValue) {
  asio::io_context context;
  auto [sender, receiver] = oneshot<std::string>();
  auto reply = start(context, receiver.recv());
  settle(context);
  EXPECT_FALSE(reply->done);
  EXPECT_TRUE(sender.send("ok"));
  settle(context);
  EXPECT_EQ(*reply->value, "ok");
}

TEST(Oneshot, ValueSentBeforeTheSenderLeftIsStillReceived) {
  auto [sender, receiver] = oneshot<int>();
  // Empty means that a value may still come; once the sender has left, the same call reports
  // SenderGone.
  EXPECT_EQ(receiver.try_recv(), tl::unexpected(OneshotError{Kind::Empty}));
  {
    auto gone = std::move(sender);
    EXPECT_TRUE(gone.send(3));
  }
  EXPECT_EQ(receiver.try_recv(), 3);
  // The value can be taken once. The sender has left, so a second attempt gives SenderGone and not
  // Empty.
  EXPECT_EQ(receiver.try_recv(), tl::unexpected(OneshotError{Kind::SenderGone}));
}

TEST(Oneshot, ReceiverLearnsThatTheSenderLeftWithoutReplying) {
  asio::io_context context;
  auto [sender, receiver] = oneshot<int>();
  auto reply = start(context, receiver.recv());
  settle(context);
  { auto gone = std::move(sender); }
  settle(context);
  ASSERT_TRUE(reply->done);
  EXPECT_EQ(*reply->value, tl::unexpected(OneshotError{Kind::SenderGone}));
  EXPECT_EQ(reply->value->error().display(), "reply sender dropped without replying");
}

TEST(Oneshot, SenderLearnsThatTheReceiverLeftAndGetsItsValueBack) {
  asio::io_context context;
  auto [sender, receiver] = oneshot<std::string>();
  auto closed = start(context, sender.closed());
  settle(context);
  EXPECT_FALSE(closed->done);
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  settle(context);
  EXPECT_TRUE(closed->done);
  EXPECT_TRUE(sender.is_closed());
  // The refused string comes back as the error, so the caller does not lose it.
  EXPECT_EQ(sender.send("late"), tl::unexpected(std::string("late")));
}

TEST(Oneshot, OnlyTheFirstSendIsDelivered) {
  auto [sender, receiver] = oneshot<int>();
  EXPECT_TRUE(sender.send(1));
  // The second value is returned and does not overwrite the 1 that is still unread.
  EXPECT_EQ(sender.send(2), tl::unexpected(2));
  EXPECT_EQ(receiver.try_recv(), 1);
}

}  // namespace
}  // namespace orb::rt
