// Stream frames over the in-memory streams and a Unix socketpair: the header as the
// layout table spells it, whole frames out of pieces, the peer ending inside a
// frame, deadlines fixed when a read starts, the token looked at first, and the
// sender's non-waiting frame buffer.
#include "orb/share/stream/stream_frame.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "coroutine_run.h"
#include "hex_bytes.h"
#include "orb/rt/test_support.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/stream/socket_peer_stream.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::IoError;
using proto::IoErrorKind;
using rt::testing::settle;
using rt::testing::start;
using testing::concat;
using testing::hex;
using testing::run_now;

// The sixteen bytes are all different, so a reordered or shifted id would show in the encoded
// header.
const proto::Uuid kTransfer{{0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x49, 0x08, 0x87, 0x06, 0x05, 0x04,
                             0x03, 0x02, 0x01, 0x00}};
// Must spell the same bytes as kTransfer. It also has to stay above kOfferHeader, which is built
// from it during static initialisation in order of definition.
const std::string kTransferHex = "0f 0e 0d 0c 0b 0a 49 08 87 06 05 04 03 02 01 00";

// The header of an Offer of the transfer with an 85-byte payload, typed from the
// layout table.
const std::vector<std::uint8_t> kOfferHeader =
    hex("51 54 46 52  09 00  01 00 " + kTransferHex + " 55 00 00 00 00 00 00 00");

// Takes the length as given, without a payload to match, so tests can announce sizes that are over
// a limit or never delivered.
std::vector<std::uint8_t> header_bytes(MessageType type, std::uint64_t payload_len) {
  FrameHeader header;
  header.transfer_id = kTransfer;
  header.message_type = type;
  header.payload_len = payload_len;
  const auto bytes = frame_header_encode(header);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> frame_bytes(MessageType type, std::vector<std::uint8_t> payload) {
  return concat({header_bytes(type, payload.size()), payload});
}

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

// A pipe holding `bytes` and then the writer's end.
std::shared_ptr<MemoryPipe> finished_pipe(const std::vector<std::uint8_t>& bytes,
                                          MemoryPipeFaults faults = {}) {
  // Ending the pipe after its bytes means a read that wants more sees the end of the stream and
  // does not wait. The faults shape how the bytes are handed out.
  auto pipe = std::make_shared<MemoryPipe>(std::move(faults));
  pipe->push(bytes);
  pipe->finish();
  return pipe;
}

TEST(FrameHeader, EncodesAsTheLayoutTableSpellsAndChecksBack) {
  FrameHeader header;
  header.transfer_id = kTransfer;
  header.message_type = MessageType::Offer;
  header.payload_len = 85;
  const auto bytes = frame_header_encode(header);
  // The expected bytes are typed by hand, so an error shared by encoder and checker cannot hide.
  // The length 85 is 0x55 with the lowest byte first in an eight-byte field, and the whole header
  // is 32 bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kOfferHeader);
  EXPECT_EQ(check_frame_header(bytes), header);
}

TEST(FrameHeader, AcceptsTheLargestPayloadOfEveryTypeAndRefusesOneByteMore) {
  // Walks the numeric message types 1 to 11. Offer and Chunk may carry 4194304 bytes (4 MiB), the
  // others 512; a new type needs this range extended.
  for (std::uint16_t type = 1; type <= 11; ++type) {
    const auto kind = static_cast<MessageType>(type);
    const bool large = kind == MessageType::Offer || kind == MessageType::Chunk;
    const std::uint64_t limit = large ? 4194304u : 512u;
    EXPECT_EQ(frame_payload_limit(kind), limit) << type;
    auto raw = header_bytes(kind, limit);
    // The check sees a header alone, so the largest payload can be tested without allocating it.
    const auto checked = check_frame_header(std::span<const std::uint8_t, 32>(raw.data(), 32));
    ASSERT_TRUE(checked) << type;
    EXPECT_EQ(checked->payload_len, limit);
    if (large) continue;
    // A limit of 512 makes this header announce 513, and the refusal names the type as well as
    // both numbers.
    auto over = header_bytes(kind, limit + 1);
    const auto refused = check_frame_header(std::span<const std::uint8_t, 32>(over.data(), 32));
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error(),
              std::string(message_type_name(kind)) + " payload length 513 exceeds maximum 512");
  }
  EXPECT_EQ(message_type_name(MessageType::ResumeAck), "ResumeAck");
  EXPECT_EQ(message_type_name(MessageType::Chunk), "Chunk");
}

TEST(FrameWrite, TheHeaderThenThePayloadAcrossPartialWrites) {
  asio::io_context context;
  // Each write takes at most five bytes. Since 32 is not a multiple of 5, pieces counted from the
  // frame's start do not line up with the end of the header.
  auto [sender, receiver] = memory_peer_stream_pair(MemoryPipeFaults().writes_of(5));
  const auto payload = hex("01 02 03 04 05 06 07 08");
  auto written =
      run_now(context, frame_write_message(sender, MessageType::Ack, kTransfer, payload));
  EXPECT_TRUE(written);
  auto empty = run_now(context, frame_write_message(sender, MessageType::Accept, kTransfer, {}));
  EXPECT_TRUE(empty);
  EXPECT_EQ(sender.outgoing().contents(),
            concat({frame_bytes(MessageType::Ack, payload), header_bytes(MessageType::Accept, 0)}));
}

TEST(FrameWrite, AWriteThatTakesNothingFailsAsWriteZeroInsteadOfLooping) {
  asio::io_context context;
  // The pipe takes the 32 header bytes and 8 of the 100 payload bytes, then accepts zero. A loop
  // that merely retried would spin forever, so a write of nothing has to become an error.
  auto [sender, receiver] = memory_peer_stream_pair(MemoryPipeFaults().zero_writes_after_byte(40));
  auto written = run_now(
      context, frame_write_message(sender, MessageType::Chunk, kTransfer, filled(100, 0x77)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ShareError::Kind::Io);
  EXPECT_EQ(written.error().io_error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(written.error().display(), "I/O error: write zero");
  EXPECT_EQ(sender.outgoing().written(), 40u);
}

TEST(FrameWrite, APayloadAboveTheLimitIsWrittenAndTheReaderRefusesIt) {
  asio::io_context context;
  auto [sender, receiver] = memory_peer_stream_pair();
  // The writer applies no limit of its own: 4194305 bytes go out. The reader refuses on the
  // announced length, before it allocates or reads a payload of that size.
  auto written = run_now(context, frame_write_message(sender, MessageType::Chunk, kTransfer,
                                                      filled(kMaxFramePayload + 1, 0)));
  EXPECT_TRUE(written);
  auto read = run_now(context, frame_read_message(receiver));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(),
            "protocol error: payload length 4194305 exceeds maximum 4194304");
  EXPECT_EQ(receiver.incoming().delivered(), 32u) << "nothing past the header is read";
}

TEST(FrameRead, AssemblesAFrameDeliveredInPieces) {
  asio::io_context context;
  const auto payload = hex("10 20 30 40 50 60 70");
  // At most three bytes come per read, so neither the 32-byte header nor the 7-byte payload
  // arrives at once. The second pipe is the outgoing side, which this test leaves empty.
  MemoryPeerStream stream(
      finished_pipe(frame_bytes(MessageType::Done, payload), MemoryPipeFaults().reads_of(3)),
      std::make_shared<MemoryPipe>());
  auto read = run_now(context, frame_read_message(stream));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->header.message_type, MessageType::Done);
  EXPECT_EQ(read->header.transfer_id, kTransfer);
  EXPECT_EQ(read->payload, payload);
}

TEST(FrameRead, AnEmptyPayloadReadsTheHeaderAloneAndNothingMore) {
  asio::io_context context;
  // The two bytes after the header stand for the start of whatever follows. They must stay in the
  // pipe, hence the count of 32 delivered below.
  auto pipe = finished_pipe(concat({header_bytes(MessageType::Accept, 0), hex("99 99")}));
  MemoryRecvHalf stream(pipe);
  // The buffer starts with ten stale bytes, so the test shows that an empty payload clears it and
  // does not leave old content behind.
  std::vector<std::uint8_t> payload = filled(10, 0xee);
  auto read = run_now(context, frame_read_message_into(stream, payload));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->message_type, MessageType::Accept);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(pipe->delivered(), 32u);
}

TEST(FrameRead, IntoReusesTheCallersBufferAtThePayloadsLength) {
  asio::io_context context;
  auto pipe = finished_pipe(concat({frame_bytes(MessageType::Chunk, filled(300, 1)),
                                    frame_bytes(MessageType::Chunk, filled(20, 2))}));
  MemoryRecvHalf stream(pipe);
  std::vector<std::uint8_t> payload;
  ASSERT_TRUE(run_now(context, frame_read_message_into(stream, payload)));
  EXPECT_EQ(payload, filled(300, 1));
  // Going from 300 bytes to 20 must shrink the vector; otherwise 280 bytes of the earlier chunk
  // would trail the new payload.
  ASSERT_TRUE(run_now(context, frame_read_message_into(stream, payload)));
  EXPECT_EQ(payload, filled(20, 2));
}

TEST(FrameRead, ThePeerEndingInsideAFrameIsAConnectionLost) {
  // The frame is 52 bytes, 32 of header and 20 of payload. Cuts at 0 and 31 fall in the header, so
  // even an end before the first byte is a lost connection; 32 leaves the payload wholly missing
  // and 45 delivers 13 bytes of it.
  const auto whole = frame_bytes(MessageType::Chunk, filled(20, 5));
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "connection lost: connection closed while reading header"},
      {31, "connection lost: connection closed while reading header"},
      {32, "connection lost: connection closed while reading payload"},
      {45, "connection lost: connection closed while reading payload"},
  };
  for (const auto& [sent, display] : cases) {
    asio::io_context context;
    MemoryRecvHalf stream(finished_pipe(std::vector(whole.begin(), whole.begin() + sent)));
    auto read = run_now(context, frame_read_message(stream));
    ASSERT_FALSE(read) << sent;
    EXPECT_EQ(read.error().display(), display) << sent;
  }
}

TEST(FrameRead, AnyOtherReadFailureIsIoWithItsKind) {
  asio::io_context context;
  // The failure comes after the header and four payload bytes. Unlike an orderly end, it keeps its
  // own error kind and is shown as an I/O error, not as a lost connection.
  auto pipe =
      finished_pipe(frame_bytes(MessageType::Chunk, filled(20, 5)),
                    MemoryPipeFaults().fail_after_byte(36, IoError::from_errno(ECONNRESET)));
  MemoryRecvHalf stream(pipe);
  auto read = run_now(context, frame_read_message(stream));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "I/O error: Connection reset by peer");
  EXPECT_EQ(read.error().io_error().kind(), IoErrorKind::ConnectionReset);
}

TEST(FrameRead, OverAUnixSocketpairFramesArriveWholeAndAnEndInsideOneIsConnectionLost) {
  asio::io_context context;
  asio::local::stream_protocol::socket a(context), b(context);
  asio::local::connect_pair(a, b);
  LocalPeerStream sender(std::move(a)), receiver(std::move(b));
  const auto big = filled(300000, 0x42);
  // Writer and reader are both started before the context runs, because a socket may not hold
  // 300000 bytes and the write could then finish only while the other end reads.
  auto written = start(context, frame_write_message(sender, MessageType::Chunk, kTransfer, big));
  auto read = start(context, frame_read_message(receiver));
  context.run();
  ASSERT_TRUE(written->done && read->done);
  ASSERT_TRUE(*written->value);
  ASSERT_TRUE(*read->value);
  EXPECT_EQ((*read->value)->payload, big);

  // The sender goes away after 31 header bytes, or inside the payload of an offer.
  const auto offer = frame_bytes(MessageType::Offer, filled(85, 3));
  const struct {
    std::size_t sent;
    std::string display;
  } cuts[] = {
      {31, "connection lost: connection closed while reading header"},
      {32 + 40, "connection lost: connection closed while reading payload"},
  };
  for (const auto& c : cuts) {
    asio::local::stream_protocol::socket near(context), far(context);
    asio::local::connect_pair(near, far);
    LocalPeerStream cut_sender(std::move(near)), cut_receiver(std::move(far));
    const auto partial = std::vector(offer.begin(), offer.begin() + c.sent);
    auto wrote_partial = start(context, write_all(cut_sender, partial));
    // An io_context that has run out of work is stopped, and run() would return at once; restart()
    // is needed before each further run.
    context.restart();
    context.run();
    ASSERT_TRUE(*wrote_partial->value);
    // Closed only after the partial write has finished. The bytes already sent remain readable, so
    // the reader takes them first and then meets the end inside the frame.
    cut_sender.socket().close();
    auto cut = start(context, frame_read_message(cut_receiver));
    context.restart();
    context.run();
    ASSERT_TRUE(cut->done);
    ASSERT_FALSE(*cut->value) << c.sent;
    EXPECT_EQ(cut->value->error().display(), c.display) << c.sent;
  }
}

TEST(FrameReadTimed, TheDeadlineIsFixedWhenTheReadStarts) {
  asio::io_context context;
  rt::ManualClock clock;
  const auto frame = frame_bytes(MessageType::Offer, filled(85, 3));

  // Whole before the deadline, though it arrives in pieces over 59 seconds.
  auto in_time = std::make_shared<MemoryPipe>();
  MemoryRecvHalf in_time_stream(in_time);
  auto arrived = start(context, frame_read_timed(in_time_stream, clock, 60s, "offer"));
  settle(context);
  // The 117-byte frame goes out as 40, 40 and 37 bytes, and the three steps put the clock at 19,
  // 38 and 57 s, inside the 60 s limit.
  for (std::size_t sent = 0; sent < frame.size(); sent += 40) {
    in_time->push(std::span(frame).subspan(sent, std::min<std::size_t>(40, frame.size() - sent)));
    clock.advance(19s);
    settle(context);
  }
  ASSERT_TRUE(arrived->done);
  ASSERT_TRUE(*arrived->value);
  EXPECT_EQ((*arrived->value)->payload, filled(85, 3));

  // Still trickling when the deadline passes: timed out, though bytes keep coming.
  auto trickle = std::make_shared<MemoryPipe>();
  MemoryRecvHalf trickle_stream(trickle);
  auto late = start(context, frame_read_timed(trickle_stream, clock, 60s, "offer"));
  settle(context);
  // Pieces of 10 bytes come every 20 s, so a deadline renewed by each piece would never fire.
  // Fixed at the start, it passes on the third step, with 30 bytes sent and not even the header
  // complete.
  for (int step = 0; step < 4; ++step) {
    trickle->push(std::span(frame).subspan(static_cast<std::size_t>(step) * 10, 10));
    clock.advance(20s);
    settle(context);
  }
  ASSERT_TRUE(late->done);
  EXPECT_EQ(late->value->error().display(), "connection lost: timed out reading offer");
  // Neither the read that finished early nor the one that timed out may leave a timer waiting on
  // the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FrameReadTimed, OverASocketTheDeadlineIsATimeOutNotAFailedRead) {
  // A socket read cancelled by the deadline must not pass for the read's own failure.
  asio::io_context context;
  rt::ManualClock clock;
  asio::local::stream_protocol::socket near(context), far(context);
  asio::local::connect_pair(near, far);
  LocalPeerStream sender(std::move(near)), receiver(std::move(far));
  const auto frame = frame_bytes(MessageType::Offer, filled(85, 3));
  const auto partial = std::vector(frame.begin(), frame.begin() + 20);
  auto wrote = start(context, write_all(sender, partial));
  auto late = start(context, frame_read_timed(receiver, clock, 60s, "offer"));
  // settle is used and not run(), because the pending socket read counts as outstanding work and
  // run() would not return while it waits.
  settle(context);
  ASSERT_TRUE(*wrote->value);
  clock.advance(61s);
  settle(context);
  ASSERT_TRUE(late->done);
  ASSERT_FALSE(*late->value);
  EXPECT_EQ(late->value->error().display(), "connection lost: timed out reading offer");
}

TEST(FrameReadTimed, ALimitTooLargeToAddMeansNoDeadline) {
  asio::io_context context;
  // The clock starts at one hour so that adding the largest duration would overflow; from zero the
  // sum would still fit. The read must then take no timer at all, as the sleeper count checks.
  rt::ManualClock clock(rt::Clock::time_point(1h));
  auto pipe = std::make_shared<MemoryPipe>();
  MemoryRecvHalf stream(pipe);
  auto read = start(context, frame_read_timed(stream, clock, rt::Clock::duration::max(), "auth"));
  settle(context);
  EXPECT_EQ(clock.sleepers(), 0u);
  pipe->push(frame_bytes(MessageType::Auth, filled(72, 1)));
  settle(context);
  ASSERT_TRUE(read->done);
  EXPECT_TRUE(*read->value);
}

TEST(ReceiverCancelSelect, ASetTokenWinsWithoutReadingAReadyFrame) {
  asio::io_context context;
  rt::ManualClock clock;
  auto pipe = finished_pipe(frame_bytes(MessageType::Chunk, filled(8, 1)));
  MemoryRecvHalf stream(pipe);
  rt::CancelToken token;
  // The token is set while a whole frame is ready, so both outcomes are possible at once.
  // Cancellation must win, and with zero bytes delivered the frame is still in the pipe.
  token.cancel();
  std::vector<std::uint8_t> payload;
  auto read = run_now(context, receiver_cancel_select(stream, payload, token, clock, 60s));
  EXPECT_EQ(read.outcome, ReceiverRead::Outcome::Cancelled);
  EXPECT_EQ(pipe->delivered(), 0u);
}

TEST(ReceiverCancelSelect, FrameFailureCancellationAndElapsed) {
  asio::io_context context;
  rt::ManualClock clock;
  std::vector<std::uint8_t> payload;

  MemoryRecvHalf ready(finished_pipe(frame_bytes(MessageType::Chunk, filled(8, 1))));
  // This token stays unset throughout, so it serves each part of the test that must not end by
  // cancellation.
  rt::CancelToken idle;
  auto frame = run_now(context, receiver_cancel_select(ready, payload, idle, clock, 60s));
  EXPECT_EQ(frame.outcome, ReceiverRead::Outcome::Frame);
  EXPECT_EQ(frame.header.message_type, MessageType::Chunk);
  EXPECT_EQ(payload, filled(8, 1));

  // Two header bytes and then the end: the read fails for its own reason, and the error travels
  // inside the result beside the outcome.
  MemoryRecvHalf ended(finished_pipe(hex("51 54")));
  auto failed = run_now(context, receiver_cancel_select(ended, payload, idle, clock, 60s));
  EXPECT_EQ(failed.outcome, ReceiverRead::Outcome::Failed);
  EXPECT_EQ(failed.error->display(), "connection lost: connection closed while reading header");

  MemoryRecvHalf silent(std::make_shared<MemoryPipe>());
  rt::CancelToken later;
  auto cancelled = start(context, receiver_cancel_select(silent, payload, later, clock, 60s));
  settle(context);
  EXPECT_FALSE(cancelled->done);
  later.cancel();
  settle(context);
  ASSERT_TRUE(cancelled->done);
  EXPECT_EQ(cancelled->value->outcome, ReceiverRead::Outcome::Cancelled);

  // The same silent stream is read again, now with the unset token, since the cancelled one would
  // end the read at once. Advancing by exactly 60 s is enough to elapse, and that is an outcome of
  // its own with no error to compare.
  auto elapsed = start(context, receiver_cancel_select(silent, payload, idle, clock, 60s));
  settle(context);
  clock.advance(60s);
  settle(context);
  ASSERT_TRUE(elapsed->done);
  EXPECT_EQ(elapsed->value->outcome, ReceiverRead::Outcome::Elapsed);
}

TEST(FrameBuffer, DecodesTwoFramesAndKeepsTheHalfOfAThirdAcrossCompaction) {
  // 4032 + 4032 + 128 of 232 bytes fill the 8192-byte buffer exactly.
  const auto first = frame_bytes(MessageType::Chunk, filled(4000, 1));
  const auto second = frame_bytes(MessageType::Chunk, filled(4000, 2));
  const auto third = frame_bytes(MessageType::Chunk, filled(200, 3));
  auto [receiver_end, sender_end] = memory_peer_stream_pair();
  FrameBuffer buffer(sender_end);
  // What is pushed into one end's outgoing pipe is what the other end, wrapped by the buffer,
  // reads.
  receiver_end.outgoing().push(
      concat({first, second, std::vector(third.begin(), third.begin() + 128)}));

  EXPECT_EQ(frame_buffer_fill(buffer).value(), std::optional<std::size_t>(8192));
  auto one = frame_buffer_try_decode(buffer);
  auto two = frame_buffer_try_decode(buffer);
  ASSERT_TRUE(one && *one && two && *two);
  EXPECT_EQ((*one)->payload, filled(4000, 1));
  EXPECT_EQ((*two)->payload, filled(4000, 2));
  // An incomplete frame is an empty value and not an error, and its bytes stay put: start stands
  // at 8064, after two frames of 4032, and end at 8192.
  EXPECT_EQ(frame_buffer_try_decode(buffer).value(), std::optional<Frame>())
      << "the half needs more";
  EXPECT_EQ(buffer.start(), 8064u);
  EXPECT_EQ(buffer.end(), 8192u);

  // The buffer is full to its last byte, so the fill has to move the 128 remaining bytes to the
  // front to gain room. It does so even though the stream has nothing to give.
  EXPECT_EQ(frame_buffer_fill(buffer).value(), std::optional<std::size_t>()) << "nothing more yet";
  EXPECT_EQ(buffer.start(), 0u) << "the tail moved to the front";
  EXPECT_EQ(buffer.end(), 128u);
  // The rest of the third frame is 232 - 128 = 104 bytes. Once it is decoded nothing is left, and
  // both offsets return to 0.
  receiver_end.outgoing().push(std::vector(third.begin() + 128, third.end()));
  EXPECT_EQ(frame_buffer_fill(buffer).value(), std::optional<std::size_t>(104));
  auto three = frame_buffer_try_decode(buffer);
  ASSERT_TRUE(three && *three);
  EXPECT_EQ((*three)->payload, filled(200, 3));
  EXPECT_EQ(buffer.start(), 0u);
  EXPECT_EQ(buffer.end(), 0u);
}

TEST(FrameBuffer, AFrameOfTheWholeBufferDecodesAndOneByteMoreFailsOnItsHeader) {
  auto [receiver_end, sender_end] = memory_peer_stream_pair();
  FrameBuffer buffer(sender_end);
  // A payload of 8160 bytes plus the 32-byte header is exactly the 8192 the buffer can hold.
  receiver_end.outgoing().push(frame_bytes(MessageType::Chunk, filled(8160, 9)));
  ASSERT_TRUE(frame_buffer_fill(buffer));
  auto whole = frame_buffer_try_decode(buffer);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->payload.size(), 8160u);

  // Only the header is sent. 8161 is well within a Chunk's own limit, but the frame would need
  // 8193 bytes and could never be completed in this buffer, so decoding must fail now and not ask
  // for more forever.
  receiver_end.outgoing().push(header_bytes(MessageType::Chunk, 8161));
  ASSERT_TRUE(frame_buffer_fill(buffer));
  auto too_big = frame_buffer_try_decode(buffer);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(
      too_big.error().display(),
      "protocol error: message of 8193 bytes exceeds the 8192-byte non-blocking frame buffer");
}

TEST(FrameBuffer, FillReportsTheEndOfTheStreamAndFailures) {
  auto [receiver_end, sender_end] = memory_peer_stream_pair();
  FrameBuffer buffer(sender_end);
  receiver_end.outgoing().finish();
  // The end of the stream is an error here, which keeps it apart from the empty value that means
  // nothing has arrived yet.
  auto ended = frame_buffer_fill(buffer);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), "connection lost: connection closed while draining ACKs");

  auto [other_end, lost_end] = memory_peer_stream_pair();
  FrameBuffer lost(lost_end);
  // A lost connection reports its I/O kind, while the orderly end above reports a closed
  // connection.
  memory_connection_lose(lost_end);
  auto failed = frame_buffer_fill(lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io_error().kind(), IoErrorKind::NotConnected);

  auto [bad_end, reading_end] = memory_peer_stream_pair();
  FrameBuffer garbage(reading_end);
  bad_end.outgoing().push(filled(32, 0));
  // Filling does not look at the bytes, so it succeeds on garbage; the magic is checked when the
  // header is decoded.
  ASSERT_TRUE(frame_buffer_fill(garbage));
  EXPECT_EQ(frame_buffer_try_decode(garbage).error().display(),
            "protocol error: invalid magic: expected QTFR, got [0, 0, 0, 0]");
}

TEST(FrameBuffer, WaitingReadsTakeTheBufferedBytesBeforeTheStream) {
  asio::io_context context;
  const auto ack = frame_bytes(MessageType::Ack, filled(8, 4));
  const auto offer = frame_bytes(MessageType::Offer, filled(85, 5));
  auto [receiver_end, sender_end] = memory_peer_stream_pair();
  FrameBuffer buffer(sender_end);
  // A fill pulls in the Ack and the first 50 bytes of the Offer.
  receiver_end.outgoing().push(concat({ack, std::vector(offer.begin(), offer.begin() + 50)}));
  ASSERT_TRUE(frame_buffer_fill(buffer));
  auto decoded = frame_buffer_try_decode(buffer);
  ASSERT_TRUE(decoded && *decoded);
  // The 117-byte Offer is now split: 50 bytes sit in the buffer behind the decoded Ack and 67 are
  // in the stream. The waiting read must join them in that order, or the header would start in the
  // middle of the payload.
  receiver_end.outgoing().push(std::vector(offer.begin() + 50, offer.end()));
  auto read = run_now(context, frame_read_message(buffer));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->header.message_type, MessageType::Offer);
  EXPECT_EQ(read->payload, filled(85, 5));
}

TEST(AckPayload, TheFirstEightBytesOfAnAckCancelAndOtherTypes) {
  auto header = [](MessageType type) {
    FrameHeader h;
    h.message_type = type;
    return h;
  };
  // The count is little-endian: 0x07 + 0x01 * 256 = 263. The ninth byte is ignored, while seven
  // bytes, as below, are too few.
  EXPECT_EQ(ack_payload_decode(header(MessageType::Ack), hex("07 01 00 00 00 00 00 00 ff")), 263u);
  // All bits set is an ordinary value and not a marker for failure.
  EXPECT_EQ(ack_payload_decode(header(MessageType::Ack), hex("ff ff ff ff ff ff ff ff")),
            0xffffffffffffffffu);
  const auto short_ack = ack_payload_decode(header(MessageType::Ack), hex("07 01 00 00 00 00 00"));
  ASSERT_FALSE(short_ack);
  EXPECT_EQ(short_ack.error().io_error().kind(), IoErrorKind::UnexpectedEof);
  // The message type decides first: a Cancel has no payload, yet it gives the peer's cancellation
  // and not a complaint about missing bytes.
  EXPECT_EQ(ack_payload_decode(header(MessageType::Cancel), {}).error(),
            ShareError::cancelled_by_peer());
  // A full disk on the peer is encoded into at most 512 bytes, the limit for this message type,
  // and decoded again. The kind becomes Refused because the failure was the peer's, but the code
  // still tells that its save directory is full.
  const auto refused = ack_payload_decode(
      header(MessageType::Refused),
      share_error_refusal_encode(ShareError::io(proto::IoError::from_errno(ENOSPC)), 512));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ShareError::Kind::Refused);
  EXPECT_EQ(refused.error().failure_code(), proto::ErrorCode::TransferSaveDirFull);
}

}  // namespace
}  // namespace orb::share
