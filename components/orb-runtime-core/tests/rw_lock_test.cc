// Sharing and exclusion of the reader-writer lock, and the fairness that keeps a
// waiting writer from being starved by later readers.
#include "orb/rt/rw_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <string>

#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::start;
using Table = std::map<std::string, int>;

// Tests who may hold an AsyncRwLock together and in which order waiters get in. A guard holds the
// lock until it is destroyed or its optional is reset; the try_ calls answer at once, while
// write_entry and read_size queue as coroutines. A typical test takes a guard, queues coroutines
// behind it, releases or aborts something, settles the context and checks who is done.
TEST(AsyncRwLock, ReadersShareAndAWriterExcludesEveryone) {
  AsyncRwLock<Table> table;
  {
    auto first = table.try_read();
    auto second = table.try_read();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(table.try_write());
  }
  auto writer = table.try_write();
  ASSERT_TRUE(writer);
  (**writer)["device"] = 1;
  EXPECT_FALSE(table.try_read());
  EXPECT_FALSE(table.try_write());
  writer.reset();
  // The guard is a temporary that lives until the end of the statement, so the value is read under
  // the lock.
  EXPECT_EQ((**table.try_read()).at("device"), 1);
}

// Stores the size the map had before the insertion, since the right side of an assignment is
// evaluated first: in an empty map "a" gets 0. The key is taken by value because the coroutine can
// outlive the caller's string.
asio::awaitable<void> write_entry(AsyncRwLock<Table>& table, std::string key) {
  auto guard = co_await table.write();
  (*guard)[key] = static_cast<int>(guard->size());
}

asio::awaitable<int> read_size(AsyncRwLock<Table>& table) {
  auto guard = co_await table.read();
  co_return static_cast<int>(guard->size());
}

TEST(AsyncRwLock, QueuedWriterGoesBeforeReadersThatCameAfterIt) {
  asio::io_context context;
  AsyncRwLock<Table> table;
  auto reading = table.try_read();
  auto writer = start(context, write_entry(table, "a"));
  settle(context);
  EXPECT_FALSE(table.try_read());  // held back by the writer in the queue
  auto later_reader = start(context, read_size(table));
  settle(context);
  EXPECT_FALSE(writer->done);
  EXPECT_FALSE(later_reader->done);

  // The writer goes first, so the reader counts 1 entry; in the opposite order it would count 0.
  reading.reset();
  settle(context);
  ASSERT_TRUE(writer->done && later_reader->done);
  EXPECT_EQ(*later_reader->value, 1);  // it read after the write
}

TEST(AsyncRwLock, ReadersQueuedTogetherAreLetInTogether) {
  asio::io_context context;
  AsyncRwLock<Table> table;
  auto writing = table.try_write();
  auto first = start(context, read_size(table));
  auto second = start(context, read_size(table));
  settle(context);
  EXPECT_EQ(table.waiting(), 2u);
  writing.reset();
  settle(context);
  EXPECT_TRUE(first->done && second->done);
}

TEST(AsyncRwLock, AbortedWriterInTheQueueLetsTheReadersBehindItIn) {
  asio::io_context context;
  AsyncRwLock<Table> table;
  auto reading = table.try_read();
  auto writer = spawn(context.get_executor(), write_entry(table, "a"));
  settle(context);
  auto later_reader = start(context, read_size(table));
  settle(context);
  // The lock is held by a reader only, so it is the queued writer that keeps this one out.
  EXPECT_FALSE(later_reader->done);

  writer.abort();
  settle(context);
  EXPECT_TRUE(writer.is_finished());
  ASSERT_TRUE(later_reader->done);  // while the first reader still holds the lock
  // A size of 0 shows that the aborted writer never inserted its key.
  EXPECT_EQ(*later_reader->value, 0);
}

}  // namespace
}  // namespace orb::rt
