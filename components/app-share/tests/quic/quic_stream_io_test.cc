// The guarded exact reads of the QUIC file streams over the QUIC stream doubles, with
// time on the manual clock.
#include "orb/share/quic/quic_stream_io.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coroutine_run.h"
#include "hex_bytes.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "orb/share/transfer/memory_stream.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::settle;
using rt::testing::start;
using testing::hex;
using testing::run_now;

// The halves share one pipe: resetting send is how a test plays the peer, and recv is what the
// guarded read is given.
struct QuicStream {
  std::shared_ptr<MemoryPipe> pipe;
  MemorySendHalf send;
  MemoryRecvHalf recv;
};
QuicStream quic_stream() {
  auto pipe = std::make_shared<MemoryPipe>();
  return {pipe, MemorySendHalf(pipe), MemoryRecvHalf(pipe)};
}

TEST(QuicReadExactOrCancel, APeerResetIsThePeersCancelAndLoggedAtDebug) {
  asio::io_context context;
  rt::ManualClock clock;
  rt::CancelToken token;
  auto stream = quic_stream();
  // The capture has to be in place before the read starts, so that it holds what the read logs.
  log::ScopedCapture capture;
  std::array<std::uint8_t, 8> header;
  auto read = start(
      context, quic_read_exact_or_cancel(stream.recv, header, "file stream header", token, clock));
  // Gets the read waiting first; the reset then strikes a read under way, with 3 of its 8 bytes
  // come in.
  settle(context);
  stream.pipe->push(hex("01 00 00"));
  stream.send.reset(kQuicResetCancelled);
  settle(context);
  ASSERT_TRUE(read->done);
  // The peer's cancel is a different error from the one a cancelled token of our own gives in the
  // tests below.
  EXPECT_EQ(read->value->error(), ShareError::cancelled_by_peer());
  const auto lines = capture.find("the peer reset the file stream — cancelled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, "app_share::core::quic_adapter");
  EXPECT_EQ(lines[0].field("error"), "stream reset by the peer (error code 1)");
}

TEST(QuicReadExactOrCancel, ATokenSetBeforeReadsNothingAndLogsNothing) {
  asio::io_context context;
  rt::ManualClock clock;
  rt::CancelToken token;
  // Cancelled before the read starts, while all 8 bytes lie ready: the read could succeed at once,
  // so the token must be looked at first.
  token.cancel();
  auto stream = quic_stream();
  stream.pipe->push(hex("01 00 00 00 00 00 00 00"));
  log::ScopedCapture capture;
  std::array<std::uint8_t, 8> header;
  auto read = run_now(
      context, quic_read_exact_or_cancel(stream.recv, header, "file stream header", token, clock));
  EXPECT_EQ(read.error(), ShareError::cancelled());
  // No byte left the pipe, which shows that the read was not tried, rather than tried and its
  // result dropped.
  EXPECT_EQ(stream.pipe->delivered(), 0u);
  EXPECT_TRUE(capture.events().empty());
}

TEST(QuicReadExactOrCancel, OtherOutcomesPassUnchanged) {
  asio::io_context context;
  rt::ManualClock clock;
  rt::CancelToken token;
  // One buffer serves all four reads; its content is checked after the first, the one that
  // completes.
  std::array<std::uint8_t, 8> field;

  auto ready = quic_stream();
  ready.pipe->push(hex("05 00 00 00 00 00 00 00"));
  EXPECT_TRUE(run_now(
      context, quic_read_exact_or_cancel(ready.recv, field, "resume decision", token, clock)));
  EXPECT_EQ(field[0], 5);

  auto ended = quic_stream();
  // Two of eight bytes and then the end: the error names the field passed in, here the resume
  // decision.
  ended.pipe->push(hex("05 00"));
  ended.pipe->finish();
  EXPECT_EQ(run_now(context,
                    quic_read_exact_or_cancel(ended.recv, field, "resume decision", token, clock))
                .error()
                .display(),
            "connection lost: the stream ended while reading resume decision");

  auto silent = quic_stream();
  auto timed_out = start(
      context, quic_read_exact_or_cancel(silent.recv, field, "file stream header", token, clock));
  // The read must be waiting with its limit set before the clock moves. The call is given no
  // limit, so the 60 s below match the one it applies by itself.
  settle(context);
  clock.advance(60s);
  settle(context);
  ASSERT_TRUE(timed_out->done);
  EXPECT_EQ(timed_out->value->error().display(),
            "connection lost: timed out reading file stream header");

  auto waiting = quic_stream();
  // A token of its own, so that cancelling it touches this read alone and the shared one stays
  // unset.
  rt::CancelToken later;
  auto cancelled = start(
      context, quic_read_exact_or_cancel(waiting.recv, field, "file stream header", later, clock));
  settle(context);
  // Here the token is set while the read waits on an open, silent stream, so the cancel itself has
  // to wake it; no bytes and no clock step follow.
  later.cancel();
  settle(context);
  ASSERT_TRUE(cancelled->done);
  EXPECT_EQ(cancelled->value->error(), ShareError::cancelled());
}

}  // namespace
}  // namespace orb::share
