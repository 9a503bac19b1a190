// The in-process duplex pipe: bytes pass in order with the writer held at the bound,
// the other end's going ends the stream after what was buffered, writes then fail,
// and a cancelled wait ends its task without leaving the pipe stuck.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <numeric>
#include <vector>

#include "connection_fixture.h"
#include "orb/mesh/webrtc/duplex_pipe.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::mesh::testing {
namespace {

// What run_to_end gives for a read or write of `count` bytes.
std::optional<ByteCountResult> counted(std::size_t count) {
  // Comparing the whole optional lets one check catch an empty optional, an error and a wrong
  // count.
  return ByteCountResult(count);
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t index = 0; index < size; ++index) {
    // The index / 251 term keeps the sequence from repeating every 256 bytes: index 0 gives 0 but
    // index 256 gives 1. Data shifted by a power-of-two block would therefore not compare equal.
    bytes[index] = static_cast<std::uint8_t>((index * 131 + index / 251) & 0xff);
  }
  return bytes;
}

// write_some may take fewer bytes than offered, so the loop continues from the first byte not yet
// taken. An error ends it with the count so far, not with the error. Both references must outlive
// the coroutine.
asio::awaitable<std::size_t> write_all(DuplexEnd& end, const std::vector<std::uint8_t>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto count = co_await end.write_some(std::span(bytes).subspan(written));
    if (!count) co_return written;
    written += *count;
  }
  co_return written;
}

// A count of 0 means end of stream. An error ends the loop in the same way, so the caller has to
// compare the bytes to know that nothing is missing.
asio::awaitable<std::vector<std::uint8_t>> read_to_end(DuplexEnd& end, std::size_t chunk) {
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    auto count = co_await end.read_some(buffer);
    if (!count || *count == 0) co_return received;
    received.insert(received.end(), buffer.begin(), buffer.begin() + *count);
  }
}

// Writes everything, then closes its end by letting it go.
asio::awaitable<std::size_t> write_all_then_close(DuplexEnd end,
                                                  const std::vector<std::uint8_t>& bytes) {
  // The end is a by-value parameter and lives in this coroutine's frame. Awaiting here keeps the
  // frame alive while write_all uses the end by reference, and the end is destroyed once this
  // coroutine finishes.
  co_return co_await write_all(end, bytes);
}

TEST(DuplexPipe, PassesTwoMebibytesInOrderWithTheWriterHeldAtTheBound) {
  asio::io_context context;
  auto [near, far] = duplex_pipe();
  const auto sent = pattern(2 * 1024 * 1024);
  auto writer = rt::spawn(context.get_executor(), write_all_then_close(std::move(near), sent));
  // poll runs what is ready without blocking, so the repeated rounds give the writer every chance
  // to go past the bound if nothing held it.
  for (int round = 0; round < 20; ++round)
    context.poll();
  // Nobody reads yet: exactly one bound's worth is buffered and the writer waits.
  EXPECT_FALSE(writer.is_finished());
  EXPECT_EQ(far.readable(), kDuplexPipeCapacity);

  // 70,000 does not divide 2,097,152, so the reads do not line up with the total. The loop ends
  // only because the writer drops its end after the last byte.
  auto received = run_to_end(context, read_to_end(far, 70'000));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), sent.size());
  EXPECT_TRUE(*received == sent);
  auto written = run_to_end(context, writer.join());
  ASSERT_TRUE(written && written->has_value());
  EXPECT_EQ(**written, sent.size());
}

TEST(DuplexPipe, EndOfStreamAfterTheBufferedBytesOnceTheOtherEndGoesThenWritesFail) {
  asio::io_context context;
  auto [near, far] = duplex_pipe(16);
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  ASSERT_EQ(run_to_end(context, near.write_some(bytes)), counted(5));
  { DuplexEnd gone = std::move(near); }

  std::vector<std::uint8_t> buffer(3);
  // Of the five buffered bytes this takes three and the next read two. Only then do reads give 0,
  // and a repeated read gives 0 again.
  EXPECT_EQ(run_to_end(context, far.read_some(buffer)), counted(3));
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(run_to_end(context, far.read_some(buffer)), counted(2));
  EXPECT_EQ(run_to_end(context, far.read_some(buffer)), counted(0));
  EXPECT_EQ(run_to_end(context, far.read_some(buffer)), counted(0));
  auto write = run_to_end(context, far.write_some(bytes));
  ASSERT_TRUE(write);
  ASSERT_FALSE(write->has_value());
  EXPECT_EQ(write->error(), boost::asio::error::broken_pipe);
}

// The non-waiting read: nothing while the other end is there and silent, what is
// buffered once it wrote, room for a writer held at the bound, and 0 once it is gone.
TEST(DuplexPipe, ANonWaitingReadTakesWhatIsBufferedAndSeesTheEnd) {
  asio::io_context context;
  auto [near, far] = duplex_pipe(4);
  std::vector<std::uint8_t> buffer(3);
  // nullopt means nothing yet, while 0 is kept for the end of the stream; a caller must not treat
  // them alike.
  EXPECT_EQ(far.try_read_some(buffer), std::nullopt);
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6};
  // Six bytes are offered to a pipe bounded at 4, so the write takes 4 and reports that. The last
  // two go to the spawned writer, which finds the pipe full and waits.
  ASSERT_EQ(run_to_end(context, near.write_some(bytes)), counted(4));
  auto writer = rt::spawn(context.get_executor(), near.write_some(std::span(bytes).subspan(4)));
  rt::testing::settle(context);
  // Taking three leaves byte 4 buffered and makes room for three, which must wake the writer so
  // that 5 and 6 follow it.
  EXPECT_EQ(far.try_read_some(buffer), std::optional<std::size_t>(3));
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));
  auto joined = run_to_end(context, writer.join());
  ASSERT_TRUE(joined && joined->has_value());
  EXPECT_EQ(**joined, ByteCountResult(2));
  EXPECT_EQ(far.try_read_some(buffer), std::optional<std::size_t>(3));
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(far.try_read_some(buffer), std::nullopt);
  { DuplexEnd gone = std::move(near); }
  EXPECT_EQ(far.try_read_some(buffer), std::optional<std::size_t>(0));
}

TEST(DuplexPipe, WaitingSidesWakeWhenTheOtherEndGoes) {
  struct Case {
    const char* name;
    bool reader_waits;
  };
  for (const auto& c : {Case{"a reader of an empty direction gets end-of-stream", true},
                        Case{"a writer of a full direction gets broken_pipe", false}}) {
    asio::io_context context;
    auto [near, far] = duplex_pipe(4);
    const std::vector<std::uint8_t> full{9, 9, 9, 9};
    // Fills the direction from far to near up to the bound, so that the spawned write has no room
    // and must wait.
    if (!c.reader_waits) {
      ASSERT_EQ(run_to_end(context, far.write_some(full)), counted(4));
    }
    std::vector<std::uint8_t> buffer(4);
    auto waiting = rt::spawn(context.get_executor(),
                             c.reader_waits ? far.read_some(buffer) : far.write_some(full));
    for (int round = 0; round < 10; ++round)
      context.poll();
    // If the task had already finished, letting the other end go would not test any waking.
    ASSERT_FALSE(waiting.is_finished()) << c.name;
    { DuplexEnd gone = std::move(near); }
    auto result = run_to_end(context, waiting.join());
    ASSERT_TRUE(result && result->has_value()) << c.name;
    if (c.reader_waits) {
      EXPECT_EQ(**result, ByteCountResult(0)) << c.name;
    } else {
      ASSERT_FALSE((*result)->has_value()) << c.name;
      EXPECT_EQ((*result)->error(), boost::asio::error::broken_pipe) << c.name;
    }
  }
}

TEST(DuplexPipe, SplitHalvesKeepTheEndOpenUntilBothAreGone) {
  asio::io_context context;
  auto [near, far] = duplex_pipe(64);
  // split consumes near, so from here the two halves alone decide how long this end stays open.
  auto [read_half, write_half] = std::move(near).split();
  const std::vector<std::uint8_t> ping{7, 7};
  ASSERT_EQ(run_to_end(context, far.write_some(ping)), counted(2));
  std::vector<std::uint8_t> buffer(8);
  EXPECT_EQ(run_to_end(context, read_half.read_some(buffer)), counted(2));
  EXPECT_EQ(run_to_end(context, write_half.write_some(ping)), counted(2));
  EXPECT_TRUE(run_to_end(context, write_half.flush())->has_value());
  { auto gone = std::move(read_half); }
  // The write half alone still holds the end open.
  EXPECT_EQ(run_to_end(context, far.write_some(ping)), counted(2));
  { auto gone = std::move(write_half); }
  // The two bytes sent through the write half are still delivered after both halves are gone, and
  // the end of the stream comes after them.
  EXPECT_EQ(run_to_end(context, far.read_some(buffer)), counted(2));
  EXPECT_EQ(run_to_end(context, far.read_some(buffer)), counted(0));
}

TEST(DuplexPipe, AbortedReaderEndsAndTheNextReadStillGetsTheBytes) {
  asio::io_context context;
  auto [near, far] = duplex_pipe(8);
  std::vector<std::uint8_t> buffer(8);
  // Nothing has been written, so the read is waiting when it is aborted. The abort must surface
  // from join as a TaskError, not as a read result.
  auto reader = rt::spawn(context.get_executor(), far.read_some(buffer));
  for (int round = 0; round < 10; ++round)
    context.poll();
  reader.abort();
  auto aborted = run_to_end(context, reader.join());
  ASSERT_TRUE(aborted);
  ASSERT_FALSE(aborted->has_value());
  EXPECT_EQ(aborted->error().kind, rt::TaskError::Kind::Aborted);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_EQ(run_to_end(context, near.write_some(bytes)), counted(3));
  // A waiter left behind by the aborted read could swallow these bytes or block the pipe, so the
  // new read has to get all three.
  EXPECT_EQ(run_to_end(context, far.read_some(buffer)), counted(3));
}

}  // namespace
}  // namespace orb::mesh::testing
