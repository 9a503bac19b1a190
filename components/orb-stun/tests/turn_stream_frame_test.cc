/*
 * Feeds turn_stream_frame_split buffers as they may stand after a read from a TCP stream, and
 * checks which of three results comes back: a whole message, a request for more bytes, or a stream
 * that is out of frame. A taken message leaves the front of the buffer, and in the other two cases
 * the buffer must stay untouched.
 */
#include "orb/stun/turn_stream_frame.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "orb/stun/turn_messages.h"

namespace orb::stun {
namespace {

using testing::hex;

Bytes concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Built once, so the cases cut from it and the bytes they are compared with share one transaction
// id.
const Bytes kBinding = stun_binding_indication_build();                       // 28 bytes
// Length 5 plus the 4-byte header makes 9, filled up to 12.
const Bytes kPaddedChannelData = hex("40 01 00 05 AA BB CC DD EE 00 00 00");  // 12 bytes

struct SplitCase {
  const char* name;
  Bytes buffer;
  // Empty: more bytes are needed. Otherwise the taken message or the failure text.
  std::size_t taken_size;
  // Compared as the full text. When it is set it decides the case, and taken_size plays no part.
  std::string failure;
};

class TurnStreamSplitter : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TurnStreamSplitter, TakesAtMostOneMessageAndLeavesTheRest) {
  // A copy, because the split removes bytes from the buffer it is given.
  TurnStreamBuffer buffer = GetParam().buffer;
  const auto before = buffer;
  const auto split = turn_stream_frame_split(buffer);
  // Asked first, since failure cases also carry a taken_size of 0 and would otherwise pass for
  // cases that need more bytes.
  if (!GetParam().failure.empty()) {
    ASSERT_TRUE(std::holds_alternative<TurnStreamOutOfFrame>(split));
    EXPECT_EQ(std::get<TurnStreamOutOfFrame>(split).text(), GetParam().failure);
    EXPECT_EQ(buffer, before);
  } else if (GetParam().taken_size == 0) {
    EXPECT_TRUE(std::holds_alternative<TurnStreamNeedMore>(split));
    EXPECT_EQ(buffer, before);
  } else {
    ASSERT_TRUE(std::holds_alternative<TurnStreamMessage>(split));
    const auto& taken = std::get<TurnStreamMessage>(split).bytes;
    // Has to stop the test on a mismatch, as the next lines use this size to cut up the original
    // buffer.
    ASSERT_EQ(taken.size(), GetParam().taken_size);
    EXPECT_EQ(taken, Bytes(before.begin(), before.begin() + static_cast<long>(taken.size())));
    EXPECT_EQ(buffer, Bytes(before.begin() + static_cast<long>(taken.size()), before.end()));
  }
}

// The incomplete cases stop just short of a boundary: 19 of 20 header bytes, 27 of 28 message
// bytes, 3 of 4 ChannelData header bytes. Nine bytes of ChannelData hold all the data, but the
// three fill bytes belong to the message on a stream and are waited for. A bad first byte fails at
// once, even alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnStreamSplitter,
    ::testing::Values(
        SplitCase{"empty", {}, 0, ""},
        SplitCase{"nineteen_stun_bytes", Bytes(kBinding.begin(), kBinding.begin() + 19), 0, ""},
        SplitCase{"stun_header_without_its_body", Bytes(kBinding.begin(), kBinding.begin() + 27), 0,
                  ""},
        SplitCase{"whole_stun_message", kBinding, 28, ""},
        SplitCase{"stun_then_channel_data", concat(kBinding, kPaddedChannelData), 28, ""},
        SplitCase{"three_channel_data_bytes", hex("40 01 00"), 0, ""},
        SplitCase{"padded_channel_data_length_5", kPaddedChannelData, 12, ""},
        SplitCase{"channel_data_without_its_fill",
                  Bytes(kPaddedChannelData.begin(), kPaddedChannelData.begin() + 9), 0, ""},
        SplitCase{"channel_data_then_stun", concat(kPaddedChannelData, kBinding), 12, ""},
        SplitCase{"first_byte_0x80_alone", hex("80"), 0,
                  "the TURN stream is out of frame: a first byte that is neither class"},
        SplitCase{"first_byte_0xff", hex("FF 00 00 00"), 0,
                  "the TURN stream is out of frame: a first byte that is neither class"},
        SplitCase{"no_magic_cookie",
                  hex("00 01 00 00 21 12 A4 43 00 00 00 00 00 00 00 00 00 00 00 00"), 0,
                  "the TURN stream is out of frame: a STUN header with no magic cookie"},
        SplitCase{
            "length_six",
            hex("01 01 00 06 21 12 A4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), 0,
            "the TURN stream is out of frame: a STUN length that is not a multiple of four"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same 26 bytes pass the parser, which accepts an unpadded last attribute, but not the
// splitter, which demands a STUN length that is a multiple of four.
TEST(TurnStreamSplitter, LengthSixFailsTheSplitterButParses) {
  const Bytes bytes =
      hex("01 01 00 06 21 12 A4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 13 00 02 41 42");
  EXPECT_TRUE(stun_message_parse(bytes).has_value());
  TurnStreamBuffer buffer = bytes;
  EXPECT_TRUE(std::holds_alternative<TurnStreamOutOfFrame>(turn_stream_frame_split(buffer)));
}

TEST(TurnStreamSplitter, NewBufferIsEmptyWithRoom) {
  const auto buffer = turn_stream_buffer_new();
  EXPECT_TRUE(buffer.empty());
  // At least, because a vector may reserve more than it was asked for.
  EXPECT_GE(buffer.capacity(), kStreamBufferRoom);
}

}  // namespace
}  // namespace orb::stun
