// Control frames over the QUIC stream doubles, with time on the manual clock, and the
// manifest as their payload against bytes typed from the field tables.
#include "orb/share/quic/quic_control_frame.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coroutine_run.h"
#include "hex_bytes.h"
#include "offer_bytes.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "orb/share/transfer/memory_stream.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::IoErrorKind;
using rt::testing::settle;
using rt::testing::start;
using testing::concat;
using testing::hex;
using testing::kMinimalOffer;
using testing::minimal_offer;
using testing::run_now;

// The bytes run downward so that an encoder that swapped or reversed them would show; 0x49 and
// 0x87 carry the version 4 and variant bits of a UUID.
const proto::Uuid kTransfer{{0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x49, 0x08, 0x87, 0x06, 0x05, 0x04,
                             0x03, 0x02, 0x01, 0x00}};

// Both halves share the one pipe, so what send writes recv reads back. The tests keep the pipe
// itself to push raw bytes past the writer and to look at what was written.
struct QuicStream {
  std::shared_ptr<MemoryPipe> pipe;
  MemorySendHalf send;
  MemoryRecvHalf recv;
};
QuicStream quic_stream(MemoryPipeFaults faults = {}) {
  auto pipe = std::make_shared<MemoryPipe>(std::move(faults));
  return {pipe, MemorySendHalf(pipe), MemoryRecvHalf(pipe)};
}

// Builds the 13-byte header by hand, without the code under test: eight fixed bytes, the kind,
// then the length. The length is taken as given, so a test can announce more than it sends.
std::vector<std::uint8_t> header_for(std::uint8_t kind, std::uint32_t length) {
  std::vector<std::uint8_t> bytes = hex("51 54 46 52 09 00 02 00");
  bytes.push_back(kind);
  // Least significant byte first: 7 becomes 07 00 00 00, and 16777217 becomes 01 00 00 01.
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return bytes;
}

// The bytes are typed out in full here instead of coming from header_for, which pins the layout
// that the other tests build on. An empty payload leaves the header alone: 8 + 1 + 4 = 13 bytes.
TEST(QuicControlFrame, AVersionRefusalIsThirteenBytesOnTheWire) {
  asio::io_context context;
  rt::ManualClock clock;
  auto stream = quic_stream();
  EXPECT_TRUE(run_now(context, quic_control_frame_write(stream.send, 4, {})));
  EXPECT_EQ(stream.pipe->contents(), hex("51 54 46 52 09 00 02 00 04 00 00 00 00"));
  auto frame = run_now(context, quic_control_frame_read(stream.recv, clock, std::nullopt));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (ControlFrame{4, {}}));
}

TEST(QuicControlFrame, AnyKindIsReturnedWithItsPayloadAcrossPartialWrites) {
  asio::io_context context;
  rt::ManualClock clock;
  // The frame is 13 + 7 = 20 bytes, so with writes of 3 and reads of 4 neither side can finish in
  // one call; both must carry on from where the last piece ended.
  auto stream = quic_stream(MemoryPipeFaults().reads_of(4).writes_of(3));
  const auto payload = hex("01 02 03 04 05 06 07");
  EXPECT_TRUE(run_now(context, quic_control_frame_write(stream.send, 9, payload)));
  EXPECT_EQ(stream.pipe->contents(), concat({header_for(9, 7), payload}));
  auto frame = run_now(context, quic_control_frame_read(stream.recv, clock, 60s));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (ControlFrame{9, payload}));
}

TEST(QuicControlFrame, KindsButAManifestCarryAtMostAFewHundredBytes) {
  asio::io_context context;
  rt::ManualClock clock;
  struct Case {
    std::uint8_t kind;
    std::uint64_t limit;
  };
  // Kind 200 stands for kinds without a meaning of their own here: they get the small limit too,
  // not the manifest's.
  for (const auto& entry : {Case{0, kMaxControlPayload}, Case{1, 512}, Case{2, 512}, Case{3, 512},
                            Case{4, 512}, Case{5, 512}, Case{200, 512}}) {
    EXPECT_EQ(control_payload_limit(entry.kind), entry.limit) << int(entry.kind);
    // The expected text below is fixed at 513 and 512 bytes; kind 0 has its own limit test with
    // the large payload.
    if (entry.kind == 0) continue;
    // Announced and never sent: refused at the header, nothing allocated for it.
    auto announced = quic_stream();
    // The header announces 513 bytes and the stream stays open. With no time limit on the read, a
    // reader that went on to wait for the payload would not come to an end.
    announced.pipe->push(header_for(entry.kind, static_cast<std::uint32_t>(entry.limit + 1)));
    auto read = run_now(context, quic_control_frame_read(announced.recv, clock, std::nullopt));
    ASSERT_FALSE(read) << int(entry.kind);
    EXPECT_EQ(read.error().display(),
              "protocol error: control frame of 513 bytes exceeds the 512-byte limit");
    auto written = quic_stream();
    const std::vector<std::uint8_t> over(entry.limit + 1, 0);
    EXPECT_FALSE(run_now(context, quic_control_frame_write(written.send, entry.kind, over)));
    // The size is checked before the header goes out; otherwise the peer would hold a header whose
    // payload is not coming.
    EXPECT_EQ(written.pipe->written(), 0u);
  }
}

// A manifest announced at the limit of which a little comes before the stream ends.
TEST(QuicControlFrame, AManifestCutShortIsALostStream) {
  asio::io_context context;
  rt::ManualClock clock;
  auto stream = quic_stream();
  // Exactly the limit is still allowed, so the reader gets past the header check and on to the
  // payload.
  stream.pipe->push(header_for(0, static_cast<std::uint32_t>(kMaxControlPayload)));
  stream.pipe->push(std::vector<std::uint8_t>(1000, 7));
  // Ending the stream is what completes the read: 1000 of 16777216 bytes are there and no time
  // limit is set.
  stream.pipe->finish();
  auto read = run_now(context, quic_control_frame_read(stream.recv, clock, std::nullopt));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(),
            "connection lost: the stream ended while reading control frame payload");
}

TEST(QuicControlFrame, SixteenMebibytesRoundTripAndOneByteMoreIsRefusedOnBothSides) {
  asio::io_context context;
  rt::ManualClock clock;
  auto stream = quic_stream();
  std::vector<std::uint8_t> largest(kMaxControlPayload);
  // Marks every 4096th byte with the low byte of its block number: offset 4096 gets 1, offset 8192
  // gets 2, and after 256 blocks the marks start again at 0. Blocks swapped or lost within such a
  // stretch make the comparison fail.
  for (std::size_t i = 0; i < largest.size(); i += 4096)
    largest[i] = static_cast<std::uint8_t>(i >> 12);
  EXPECT_TRUE(run_now(context, quic_control_frame_write(stream.send, 0, largest)));
  auto frame = run_now(context, quic_control_frame_read(stream.recv, clock, std::nullopt));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, largest);

  auto refused_stream = quic_stream();
  // One byte over the limit. The buffer is reused, so this has to come after the round trip was
  // compared with it.
  largest.push_back(0);
  auto refused = run_now(context, quic_control_frame_write(refused_stream.send, 0, largest));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "protocol error: control frame of 16777217 bytes exceeds the 16777216-byte limit");
  EXPECT_EQ(refused_stream.pipe->written(), 0u) << "nothing written";

  // The header alone, the stream left open: the reader refuses without waiting for
  // a payload.
  auto announced = quic_stream();
  announced.pipe->push(header_for(0, kMaxControlPayload + 1));
  auto read = run_now(context, quic_control_frame_read(announced.recv, clock, std::nullopt));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(),
            "protocol error: control frame of 16777217 bytes exceeds the 16777216-byte limit");
}

TEST(QuicControlFrame, AWriteThatTakesNothingIsWriteZero) {
  asio::io_context context;
  // The pipe takes the 13 header bytes and then nothing, so the zero-length write falls on the one
  // payload byte. The writer must report it, as retrying would loop without progress.
  auto stream = quic_stream(MemoryPipeFaults().zero_writes_after_byte(13));
  auto written = run_now(context, quic_control_frame_write(stream.send, 0, hex("aa")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().io_error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(stream.pipe->written(), 13u);
}

TEST(QuicControlFrame, TheStreamEndingOrFailingMidFrame) {
  const auto whole = concat({header_for(0, 6), hex("01 02 03 04 05 06")});
  // Byte 5 lies inside the 13-byte header and byte 15 is two bytes into the payload, so the text
  // must name the part being read. An end of stream is a lost connection, while an I/O error keeps
  // its own text, even at byte 0.
  const struct {
    MemoryPipeFaults faults;
    std::string display;
  } cases[] = {
      {MemoryPipeFaults().end_after_byte(5),
       "connection lost: the stream ended while reading control frame header"},
      {MemoryPipeFaults().end_after_byte(15),
       "connection lost: the stream ended while reading control frame payload"},
      {MemoryPipeFaults().fail_after_byte(
           15, proto::IoError::with_text(IoErrorKind::ConnectionReset,
                                         "stream reset by the peer (error code 1)")),
       "I/O error: stream reset by the peer (error code 1)"},
      {MemoryPipeFaults().fail_after_byte(0, proto::IoError::of_kind(IoErrorKind::NotConnected)),
       "I/O error: not connected"},
  };
  for (const auto& c : cases) {
    asio::io_context context;
    rt::ManualClock clock;
    auto stream = quic_stream(c.faults);
    // The whole 19-byte frame is pushed each time, so what cuts the read short is the fault and
    // not missing data.
    stream.pipe->push(whole);
    auto frame = run_now(context, quic_control_frame_read(stream.recv, clock, 60s));
    ASSERT_FALSE(frame) << c.display;
    EXPECT_EQ(frame.error().display(), c.display);
  }
}

TEST(QuicControlFrame, HeaderAndPayloadEachGetTheirOwnLimit) {
  asio::io_context context;
  rt::ManualClock clock;
  auto stream = quic_stream();
  auto frame = start(context, quic_control_frame_read(stream.recv, clock, 60s));
  // Lets the reader reach its wait, and set its limit from time zero, before the clock moves.
  settle(context);
  clock.advance(59s);
  settle(context);
  stream.pipe->push(header_for(2, 3));
  // The reader must take the header and begin waiting for the payload before the next advance, or
  // the second 59 s would count against the header.
  settle(context);
  clock.advance(59s);
  settle(context);
  // 118 s have passed in all, more than the 60 s limit, yet neither part took over 59 s. One limit
  // for the whole frame would have ended the read by now.
  EXPECT_FALSE(frame->done);
  stream.pipe->push(hex("0a 0b 0c"));
  settle(context);
  ASSERT_TRUE(frame->done);
  ASSERT_TRUE(*frame->value);
  EXPECT_EQ(**frame->value, (ControlFrame{2, hex("0a 0b 0c")}));
}

TEST(QuicControlFrame, ALimitPassingIsATimeOutAndNoLimitWaitsAsLongAsTheStreamIsOpen) {
  asio::io_context context;
  rt::ManualClock clock;
  auto timed = quic_stream();
  auto timed_out = start(context, quic_control_frame_read(timed.recv, clock, 60s));
  auto unlimited_stream = quic_stream();
  auto unlimited =
      start(context, quic_control_frame_read(unlimited_stream.recv, clock, std::nullopt));
  settle(context);
  // Three of thirteen bytes do not complete the header, so their arrival does not save the read
  // from its limit.
  timed.pipe->push(hex("51 54 46"));
  clock.advance(60s);
  settle(context);
  ASSERT_TRUE(timed_out->done);
  EXPECT_EQ(timed_out->value->error().display(),
            "connection lost: timed out reading control frame header");

  // Both reads share this clock, so the unlimited one has already sat through the 60 s above.
  clock.advance(10h);
  settle(context);
  EXPECT_FALSE(unlimited->done);
  // With a length of 0 the header is the whole frame, and the waiting read completes on it alone.
  unlimited_stream.pipe->push(header_for(3, 0));
  settle(context);
  ASSERT_TRUE(unlimited->done);
  EXPECT_EQ(unlimited->value->value().kind, 3);
}

TEST(Manifest, TheTransferIdThenTheOffersAsOneControlPayload) {
  Manifest manifest{kTransfer, {minimal_offer(), minimal_offer()}};
  // The second offer differs in its name, so offers written or read in the wrong order would show.
  manifest.files[1].file_name = "c";
  auto second = kMinimalOffer;
  // The name is a single byte at index 8, so changing it leaves each length in the expected bytes
  // as it was.
  second[8] = 'c';
  // The id is preceded by its length, 16, and the offers by their count, 2, both as eight
  // little-endian bytes.
  const auto bytes =
      concat({hex("10 00 00 00 00 00 00 00 0f 0e 0d 0c 0b 0a 49 08 87 06 05 04 03 02 01 00"
                  " 02 00 00 00 00 00 00 00"),
              kMinimalOffer, second});
  const auto encoded = control_payload_encode(manifest);
  EXPECT_EQ(encoded, bytes);
  EXPECT_EQ(encoded.capacity(), bytes.size()) << "allocated once at the sized length";
  EXPECT_EQ(manifest_encoded_len(manifest), bytes.size());
  // Decodes the typed bytes, not the encoder's output, so a mistake shared by encoder and decoder
  // cannot cancel itself out.
  auto decoded = manifest_decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->transfer_id, kTransfer);
  EXPECT_EQ(decoded->files, manifest.files);
}

}  // namespace
}  // namespace orb::share
