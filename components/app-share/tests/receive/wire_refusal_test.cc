// Every way bad peer input is refused, with the exact text the user and the logs
// see: stream headers, control headers, payload records, acknowledgements and
// clipboard containers. Each row's input is typed from the layout tables.
#include <gtest/gtest.h>

#include <functional>

#include "coroutine_run.h"
#include "hex_bytes.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/wire/paste_container.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/quic/quic_control_frame.h"
#include "orb/share/stream/stream_frame.h"

namespace orb::share {
namespace {

using testing::ascii;
using testing::concat;
using testing::hex;
using testing::run_to_end;

// Sixteen id bytes, with a space at each end so the text can be spliced between other hex strings.
// It serves both as the id in stream headers and as the sender id in offers.
const std::string kId = " 0f 0e 0d 0c 0b 0a 49 08 87 06 05 04 03 02 01 00 ";

// The text a stream frame reader gives for these bytes followed by the end.
std::string stream_frame_refusal(const std::vector<std::uint8_t>& bytes) {
  auto pipe = std::make_shared<MemoryPipe>();
  pipe->push(bytes);
  // Without the finish there would be no end of stream for the reader to meet. A header that
  // passes its checks then fails on the missing payload instead of waiting for it.
  pipe->finish();
  MemoryRecvHalf stream(pipe);
  auto frame = run_to_end(frame_read_message(stream));
  return frame ? "accepted" : frame.error().display();
}

std::string control_frame_refusal(const std::vector<std::uint8_t>& bytes) {
  auto pipe = std::make_shared<MemoryPipe>();
  pipe->push(bytes);
  pipe->finish();
  MemoryRecvHalf stream(pipe);
  rt::ManualClock clock;
  auto frame = run_to_end(quic_control_frame_read(stream, clock, std::nullopt));
  if (frame) return "accepted";
  // The header is 4 magic bytes, 2 of version, 2 of revision, 1 more byte and 4 of length, 13 in
  // all. Each control row supplies 16 bytes, so a count of 13 shows that the last three were left
  // in the pipe.
  EXPECT_EQ(pipe->delivered(), 13u) << "the payload of a refused header is not read";
  return frame.error().display();
}

// A template because each payload decoder returns a different record type. The context ends up in
// front of the decoder's own message, as in "invalid offer payload: invalid option tag 2, expected
// 0 or 1".
template <class Decode>
std::string payload_refusal(Decode decode, std::string_view context,
                            const std::vector<std::uint8_t>& bytes) {
  auto decoded = decode(bytes);
  return decoded ? "accepted" : share_error_from_payload_decode(context, decoded.error()).display();
}

// Only the message type is set in the header. The type decides before the payload does: a Cancel
// with an empty payload reports the cancellation, not an unexpected end of file.
std::string ack_refusal(MessageType type, const std::vector<std::uint8_t>& payload) {
  FrameHeader header;
  header.message_type = type;
  auto sequence = ack_payload_decode(header, payload);
  return sequence ? "accepted" : sequence.error().display();
}

std::string paste_refusal(const std::vector<std::uint8_t>& file) {
  auto item = decode_paste_manifest(file);
  // This decoder's error is already the finished text, so unlike the other helpers there is no
  // display call.
  return item ? "accepted" : item.error();
}

std::vector<std::uint8_t> paste(std::string_view header) {
  // The length prefix is four bytes with the count in the last one, so a header built here must
  // stay under 256 bytes or its length would wrap. Columns in the refusals count from 1 within the
  // header text, not from the start of the file: in {"version":256 the final 6 is character 14,
  // the column that row expects.
  const auto n = static_cast<std::uint8_t>(header.size());
  // The body directly follows the header, and the accepted rows show that parsing stops at the
  // stated length; otherwise "body" would be reported as trailing characters.
  return concat({{0, 0, 0, n}, ascii(header), ascii("body")});
}

// An offer with a 1-byte name and sender name, its fields split where the rows
// change them.
std::vector<std::uint8_t> offer(std::string_view name_byte, std::string_view uuid_field,
                                std::string_view preview_tag, std::string_view compression) {
  // Texts carry an 8-byte little-endian length, here 1, before their single byte. The sender id
  // argument brings its own length with it, so a row can shorten the id and keep the record
  // consistent.
  return hex(std::string("01 00 00 00 00 00 00 00 ") + std::string(name_byte) +
             " e8 03 00 00 00 00 00 00  00 00 04 00  01 00 00 00 00 00 00 00 " +
             std::string(uuid_field) + " 01 00 00 00 00 00 00 00 62 " + std::string(preview_tag) +
             " " + std::string(compression) +
             " 00 00 a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af");
}
// The prefix is 16 as an 8-byte little-endian number. This string is built from kId at start-up,
// so kId has to be defined earlier in the file.
const std::string kUuid16 = "10 00 00 00 00 00 00 00" + kId;
// Both the prefix and the bytes say 15. The field therefore reads in full, and the refusal
// concerns the size of the id, not a record that ends early.
const std::string kUuid15 = "0f 00 00 00 00 00 00 00 0f 0e 0d 0c 0b 0a 49 08 87 06 05 04 03 02 01";

TEST(WireRefusals, EachBadInputGivesItsExactText) {
  // These two sit either side of 40 bytes: the shorter one runs out of input and the longer one is
  // accepted.
  const std::vector<std::uint8_t> resume39(39, 0x01);
  const std::vector<std::uint8_t> resume41(41, 0x01);
  // Each refusal is a function, so its decoding runs inside the loop below, where a mismatch is
  // reported with the row's input label.
  const struct {
    std::string input;
    std::function<std::string()> refusal;
    std::string display;
  } rows[] = {
      // Stream frame headers.
      {"magic 00 01 0a ff, version 8",
       [] {
         // Both the magic and the version are wrong here. The expected text names the magic, which
         // fixes the order of the two checks.
         return stream_frame_refusal(
             hex("00 01 0a ff 08 00 01 00" + kId + "00 00 00 00 00 00 00 00"));
       },
       "protocol error: invalid magic: expected QTFR, got [0, 1, 10, 255]"},
      {"version 8",
       [] {
         return stream_frame_refusal(
             hex("51 54 46 52 08 00 01 00" + kId + "00 00 00 00 00 00 00 00"));
       },
       "protocol error: unsupported protocol version: 8"},
      {"type 0",
       [] {
         return stream_frame_refusal(
             hex("51 54 46 52 09 00 00 00" + kId + "00 00 00 00 00 00 00 00"));
       },
       "protocol error: unknown message type: 0"},
      {"type 13",
       [] {
         // The type is two little-endian bytes after the version, so 0d 00 is 13.
         return stream_frame_refusal(
             hex("51 54 46 52 09 00 0d 00" + kId + "00 00 00 00 00 00 00 00"));
       },
       "protocol error: unknown message type: 13"},
      {"length 4194305",
       [] {
         // The bytes 01 00 40 00 read little-endian as 0x400001, which is 4194305, one past the
         // limit.
         return stream_frame_refusal(
             hex("51 54 46 52 09 00 04 00" + kId + "01 00 40 00 00 00 00 00"));
       },
       "protocol error: payload length 4194305 exceeds maximum 4194304"},
      {"length 4194304 passes the check",
       [] {
         // 0x400000 is exactly 4194304, so the limit is inclusive. The reader goes on to the
         // payload, finds the stream ended, and the error becomes a lost connection instead of a
         // refused length.
         return stream_frame_refusal(
             hex("51 54 46 52 09 00 04 00" + kId + "00 00 40 00 00 00 00 00"));
       },
       "connection lost: connection closed while reading payload"},

      // Control frame headers.
      {"control magic 00 01 0a ff",
       [] { return control_frame_refusal(hex("00 01 0a ff 09 00 02 00 00 03 00 00 00 01 02 03")); },
       "incompatible protocol version: the peer's control frame does not start with the QTFR "
       "framing magic (got [00, 01, 0a, ff]); it is an Veltrino build older than QUIC framing "
       "revision 2"},
      {"control version 8 with revision 3",
       [] { return control_frame_refusal(hex("51 54 46 52 08 00 03 00 00 03 00 00 00 01 02 03")); },
       "incompatible protocol version: the peer speaks app-layer protocol v8; this build speaks "
       "v9"},
      {"control revision 3",
       [] { return control_frame_refusal(hex("51 54 46 52 09 00 03 00 00 03 00 00 00 01 02 03")); },
       "incompatible protocol version: the peer speaks QUIC framing revision 3; this build speaks "
       "2"},
      {"control length 16777217",
       [] { return control_frame_refusal(hex("51 54 46 52 09 00 02 00 00 01 00 00 01 01 02 03")); },
       "protocol error: control frame of 16777217 bytes exceeds the 16777216-byte limit"},

      // Payload records.
      {"offer with a 15-byte sender id",
       [] {
         return payload_refusal(transfer_payload_decode_offer, "invalid offer payload",
                                offer("61", kUuid15, "00", "00 00 00 00"));
       },
       "protocol error: invalid offer payload: UUID parsing failed: invalid length: expected 16 "
       "bytes, found 15"},
      {"offer with compression 2",
       [] {
         // The compression choice is a 4-byte little-endian index, so 02 00 00 00 is 2, the first
         // value past the two that are accepted.
         return payload_refusal(transfer_payload_decode_offer, "invalid offer payload",
                                offer("61", kUuid16, "00", "02 00 00 00"));
       },
       "protocol error: invalid offer payload: invalid Compression index 2, expected 0 or 1"},
      {"offer with preview tag 2",
       [] {
         // The tag says whether a preview follows, so the decoder must reject any value other than
         // 0 or 1 before it can tell where the next field begins.
         return payload_refusal(transfer_payload_decode_offer, "invalid offer payload",
                                offer("61", kUuid16, "02", "00 00 00 00"));
       },
       "protocol error: invalid offer payload: invalid option tag 2, expected 0 or 1"},
      {"offer with a name that is not UTF-8",
       [] {
         // The byte ff can't occur anywhere in valid UTF-8. The length before it is still 1, so
         // only the text check can fail.
         return payload_refusal(transfer_payload_decode_offer, "invalid offer payload",
                                offer("ff", kUuid16, "00", "00 00 00 00"));
       },
       "protocol error: invalid offer payload: invalid UTF-8 in a text field"},
      {"key exchange cut inside the identity key",
       [] {
         // Running out of bytes gives an I/O error, while a complete field with a bad value gives
         // a protocol error. The filler value 0x11 plays no part in the result.
         return payload_refusal(transfer_payload_decode_key_exchange,
                                "invalid key exchange payload",
                                std::vector<std::uint8_t>(40, 0x11));
       },
       "I/O error: invalid key exchange payload: unexpected end of file"},
      {"39-byte resume",
       [&] {
         return payload_refusal(transfer_payload_decode_resume, "invalid resume payload", resume39);
       },
       "I/O error: invalid resume payload: unexpected end of file"},
      {"41-byte resume",
       [&] {
         // The surplus byte is ignored, as it is in the 9-byte acknowledgement, so a longer record
         // from a peer is not refused for its length alone.
         return payload_refusal(transfer_payload_decode_resume, "invalid resume payload", resume41);
       },
       "accepted"},

      // Acknowledgements.
      {"9-byte ack",
       [] { return ack_refusal(MessageType::Ack, hex("01 00 00 00 00 00 00 00 09")); }, "accepted"},
      {"7-byte ack", [] { return ack_refusal(MessageType::Ack, hex("01 00 00 00 00 00 00")); },
       "I/O error: invalid ack payload: unexpected end of file"},
      {"cancel where an ack is awaited", [] { return ack_refusal(MessageType::Cancel, {}); },
       "transfer cancelled by the other device"},
      {"chunk where an ack is awaited", [] { return ack_refusal(MessageType::Chunk, hex("00")); },
       "protocol error: expected Ack, got Chunk"},

      // Clipboard containers.
      {"3-byte paste", [] { return paste_refusal(hex("00 00 00")); },
       "paste payload too short for header length"},
      {"paste header longer than the file", [] { return paste_refusal(hex("00 00 00 05 7b 7d")); },
       "paste payload truncated before header end"},
      {"empty paste header", [] { return paste_refusal(paste("")); },
       "bad paste header: EOF while parsing a value at line 1 column 0"},
      {"duplicate mime",
       [] {
         // The first mime is null, yet it counts as present, so the second is refused and doesn't
         // replace it.
         return paste_refusal(paste(R"({"version":1,"content_type":"t","mime":null,"mime":"a"})"));
       },
       "bad paste header: duplicate field `mime` at line 1 column 51"},
      {"no version", [] { return paste_refusal(paste(R"({"content_type":"t"})")); },
       "bad paste header: missing field `version` at line 1 column 20"},
      {"version 256", [] { return paste_refusal(paste(R"({"version":256,"content_type":"t"})")); },
       "bad paste header: invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"array form", [] { return paste_refusal(paste(R"([1,"t",null])")); }, "accepted"},
      {"short array form", [] { return paste_refusal(paste(R"([1,"t"])")); },
       "bad paste header: invalid length 2, expected struct PasteManifest with 3 elements at line "
       "1 "
       "column 7"},
      {"trailing spaces",
       [] { return paste_refusal(paste(R"({"version":1,"content_type":"t"}   )")); }, "accepted"},
      {"trailing junk",
       [] { return paste_refusal(paste(R"({"version":1,"content_type":"t"} x)")); },
       "bad paste header: trailing characters at line 1 column 34"},
  };
  // A mismatch doesn't stop the loop, so one run shows every row whose text has changed.
  for (const auto& row : rows)
    EXPECT_EQ(row.refusal(), row.display) << row.input;

  // A record cut short is the peer's stream ending, so it keeps that kind.
  auto cut = transfer_payload_decode_resume(resume39);
  ASSERT_FALSE(cut);
  const ShareError error = share_error_from_payload_decode("invalid resume payload", cut.error());
  // Must hold before io_error is read on the next line, since the end-of-file kind belongs to the
  // Io form of the error.
  ASSERT_EQ(error.kind(), ShareError::Kind::Io);
  EXPECT_EQ(error.io_error().kind(), proto::IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace orb::share
