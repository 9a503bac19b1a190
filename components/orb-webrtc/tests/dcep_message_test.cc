/*
 * Checks the data channel establishment messages as raw bytes. Encoding is compared with a fixed
 * array, so a change of field order or byte order fails even if the parser changed to match.
 * Parsing runs over a table in which each outcome, an open, an ack or a refusal, is reduced to one
 * string.
 */
#include "orb/webrtc/dcep_message.h"

#include <gtest/gtest.h>

namespace orb::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DcepMessage, OpenIsWrittenByteForByte) {
  DcepOpen open;
  open.label = "veltrino-transfer";
  // Twelve header bytes precede the text: type, channel type, two of priority, four of
  // reliability, then two big-endian lengths. 0x0011 is 17, the label's size, and the protocol is
  // empty.
  const Bytes expected = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00,
                          'v', 'e', 'l', 't', 'r', 'i', 'n', 'o', '-', 't', 'r', 'a', 'n', 's', 'f', 'e', 'r'};
  EXPECT_EQ(dcep_open_encode(open), expected);
  EXPECT_EQ(dcep_ack_encode(), Bytes{0x02});
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  // The label read, "ack", or the refusal's text.
  const char* expected;
};

class DcepParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DcepParse, ReadsOrRefuses) {
  const auto parsed = dcep_message_parse(GetParam().bytes);
  std::string seen;
  if (!parsed) {
    seen = parsed.error().message;
  } else if (std::holds_alternative<DcepAck>(*parsed)) {
    seen = "ack";
  } else {
    const auto& open = std::get<DcepOpen>(*parsed);
    // The slash shows where the label ends, so bytes split wrongly between label and protocol are
    // noticed: lengths 2 and 1 over "abp" give "ab/p".
    seen = open.label + "/" + open.protocol;
  }
  EXPECT_EQ(seen, GetParam().expected);
}

// The short open has 11 bytes, one less than the header, while the empty label has exactly 12 and
// is accepted. The length rows claim more than follows: 4 label bytes where 2 remain, and 65535
// protocol bytes where none do.
INSTANTIATE_TEST_SUITE_P(
    Messages, DcepParse,
    ::testing::Values(
        ParseCase{"ack", {0x02}, "ack"},
        ParseCase{"open", {0x03, 0x80, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 'a', 'b', 'p'}, "ab/p"},
        ParseCase{"empty_label", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "/"},
        ParseCase{"short_open", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "short DATA_CHANNEL_OPEN"},
        ParseCase{"label_past_the_end", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 'a', 'b'},
                  "DATA_CHANNEL_OPEN label or protocol runs past its end"},
        ParseCase{"protocol_past_the_end", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 'a'},
                  "DATA_CHANNEL_OPEN label or protocol runs past its end"},
        ParseCase{"unknown", {0x04}, "unknown DCEP message type"},
        ParseCase{"empty", {}, "empty DCEP message"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::webrtc
