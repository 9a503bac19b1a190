// The in-memory streams misbehave exactly as asked: pieces, zero-byte writes, an end
// or a failure after byte N, a lost connection.
#include "orb/share/transfer/memory_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "hex_bytes.h"
#include "orb/rt/test_support.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using proto::IoError;
using proto::IoErrorKind;
using rt::testing::settle;
using rt::testing::start;
using testing::hex;

// Reads until the end or a failure; the bytes read and how it ended.
struct Drained {
  std::vector<std::uint8_t> bytes;
  // Size of each successful read in order, so a test can check how the stream was cut up and not
  // only what it carried.
  std::vector<std::size_t> reads;
  // Stays empty when the stream ended normally with a zero-byte read, which is how a test tells an
  // end from a failure.
  std::optional<IoError> failure;
};
// The coroutine keeps a reference to the reader across its waits, so the reader has to outlive the
// run. Bytes read before a failure are kept in the result beside the error.
asio::awaitable<Drained> drain(ByteReader& reader) {
  Drained out;
  // Larger than any payload pushed here, so a short read comes from the pipe and not from this
  // buffer.
  std::uint8_t buffer[64];
  for (;;) {
    auto got = co_await reader.read(buffer);
    if (!got) {
      out.failure = got.error();
      co_return out;
    }
    // Zero bytes means the end, not an empty piece, so it is left out of `reads`.
    if (*got == 0) co_return out;
    out.reads.push_back(*got);
    out.bytes.insert(out.bytes.end(), buffer, buffer + *got);
  }
}

TEST(MemoryPipe, DeliversInPiecesAndEndsAfterTheWriterFinishes) {
  asio::io_context context;
  auto pipe = std::make_shared<MemoryPipe>(MemoryPipeFaults().reads_of(3));
  MemoryRecvHalf reader(pipe);
  auto drained = start(context, drain(reader));
  settle(context);
  EXPECT_FALSE(drained->done) << "nothing written yet: the read waits";
  // Seven bytes at three per read arrive as 3, 3 and 1. The drain then waits again, because
  // running out of bytes is not an end until finish() is called.
  pipe->push(hex("01 02 03 04 05 06 07"));
  settle(context);
  EXPECT_FALSE(drained->done);
  pipe->finish();
  settle(context);
  ASSERT_TRUE(drained->done);
  EXPECT_EQ(drained->value->bytes, hex("01 02 03 04 05 06 07"));
  EXPECT_EQ(drained->value->reads, (std::vector<std::size_t>{3, 3, 1}));
  EXPECT_FALSE(drained->value->failure);
}

TEST(MemoryPipe, EndsOrFailsAfterByteNWhateverFollows) {
  asio::io_context context;
  auto ending = std::make_shared<MemoryPipe>(MemoryPipeFaults().end_after_byte(4));
  auto failing = std::make_shared<MemoryPipe>(
      MemoryPipeFaults().fail_after_byte(2, IoError::of_kind(IoErrorKind::ConnectionReset)));
  // Both pipes get the same six bytes and neither is finished, so the end after four and the
  // failure after two can come only from the faults.
  for (auto* pipe : {ending.get(), failing.get()})
    pipe->push(hex("0a 0b 0c 0d 0e 0f"));
  MemoryRecvHalf end_reader(ending), fail_reader(failing);
  auto ended = start(context, drain(end_reader));
  auto failed = start(context, drain(fail_reader));
  settle(context);
  ASSERT_TRUE(ended->done && failed->done);
  EXPECT_EQ(ended->value->bytes, hex("0a 0b 0c 0d"));
  EXPECT_FALSE(ended->value->failure);
  EXPECT_EQ(failed->value->bytes, hex("0a 0b"));
  EXPECT_EQ(failed->value->failure, IoError::of_kind(IoErrorKind::ConnectionReset));
}

// The piece limit and the total limit combine: of eight bytes the first write takes 4, the second
// is offered 4 but takes the 2 left before byte six, and the third takes 0. Callers must go by the
// returned count.
TEST(MemoryPipe, WritesTakePiecesThenNothingAfterTheirLimit) {
  MemoryPipe pipe(MemoryPipeFaults().writes_of(4).zero_writes_after_byte(6));
  const auto bytes = hex("01 02 03 04 05 06 07 08");
  EXPECT_EQ(pipe.write(bytes), 4u);
  EXPECT_EQ(pipe.write(std::span(bytes).subspan(4)), 2u);
  EXPECT_EQ(pipe.write(std::span(bytes).subspan(6)), 0u);
  EXPECT_EQ(pipe.contents(), hex("01 02 03 04 05 06"));
}

// The three results are distinct: an empty optional while nothing is there yet, a count when bytes
// are, and zero once the pipe is finished and drained.
TEST(MemoryPipe, TryReadNeverWaits) {
  MemoryPipe pipe;
  std::uint8_t buffer[8];
  EXPECT_EQ(pipe.try_read(buffer).value(), std::optional<std::size_t>());
  pipe.push(hex("aa bb"));
  EXPECT_EQ(pipe.try_read(buffer).value(), std::optional<std::size_t>(2));
  pipe.finish();
  EXPECT_EQ(pipe.try_read(buffer).value(), std::optional<std::size_t>(0));
}

TEST(MemorySendHalf, ResetFailsThePeersReadsAsAConnectionResetAfterWhatWasSent) {
  asio::io_context context;
  auto pipe = std::make_shared<MemoryPipe>();
  MemorySendHalf sender(pipe);
  MemoryRecvHalf receiver(pipe);
  const auto first = hex("01 02");
  auto wrote = start(context, sender.write(first));
  settle(context);
  ASSERT_TRUE(wrote->done);
  // The write has completed by now, so its two bytes are still delivered before the reads fail.
  sender.reset(kQuicResetCancelled);
  auto drained = start(context, drain(receiver));
  settle(context);
  ASSERT_TRUE(drained->done);
  EXPECT_EQ(drained->value->bytes, first);
  ASSERT_TRUE(drained->value->failure);
  EXPECT_EQ(drained->value->failure->kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(drained->value->failure->display(), "stream reset by the peer (error code 1)");
}

TEST(MemoryPeerStream, WhatOneEndWritesTheOtherReadsUntilTheConnectionIsLost) {
  asio::io_context context;
  auto [left, right] = memory_peer_stream_pair();
  const auto hello = hex("68 69");
  auto wrote = start(context, left.write(hello));
  settle(context);
  ASSERT_TRUE(wrote->done);
  std::uint8_t buffer[4];
  EXPECT_EQ(right.try_read(buffer).value(), std::optional<std::size_t>(2));

  auto waiting = start(context, drain(left));
  settle(context);
  EXPECT_FALSE(waiting->done);
  // Losing the connection through the right end must wake the read already pending on the left;
  // the later write shows that the right end fails too.
  memory_connection_lose(right);
  settle(context);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->value->failure, IoError::of_kind(IoErrorKind::NotConnected));
  auto after = start(context, right.write(hello));
  settle(context);
  EXPECT_EQ(after->value->error(), IoError::of_kind(IoErrorKind::NotConnected));
}

}  // namespace
}  // namespace orb::share
