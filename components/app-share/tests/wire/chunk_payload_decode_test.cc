// The decoder of received chunk payloads against frames a peer could send: the
// right size, one byte too many, too few, a header that declares 4 GiB, garbage.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

#include "orb/share/chunk/compression.h"

namespace orb::share {
namespace {

// The content depends only on the size, so an expected result can be rebuilt from a length alone.
// It starts 00 01 02 03, which is not the zstd magic number, so the same bytes also serve as the
// payload that is not a frame.
std::vector<std::uint8_t> repeated(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i % 13);
  return bytes;
}

// EXPECT is used because ASSERT needs a function returning void. A failed compression is still
// reported, and whatever the buffer holds is returned.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& content) {
  ByteBuffer out;
  EXPECT_TRUE(zstd_compress_level3(Compression::Zstd, content, out));
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// A single-segment frame whose header declares 4 GiB of content but holds one raw
// block of three bytes.
std::vector<std::uint8_t> frame_declaring_4_gib() {
  std::vector<std::uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD};
  frame.push_back(0xE0);  // 8-byte content size, single segment, no checksum
  // Written low byte first, 2^32 becomes 00 00 00 00 01 00 00 00. A single-segment frame has no
  // window byte, so this field directly follows the descriptor.
  const std::uint64_t declared = std::uint64_t{1} << 32;
  for (int i = 0; i < 8; ++i)
    frame.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  // 1 | 0 | 24 is 25, stored as the three bytes 19 00 00. The whole frame is 19 bytes: 4 of magic,
  // 1 descriptor, 8 of size, 3 of block header and 3 of content.
  const std::uint32_t block = 1 | (0 << 1) | (3 << 3);  // last, raw, 3 bytes
  frame.push_back(static_cast<std::uint8_t>(block));
  frame.push_back(static_cast<std::uint8_t>(block >> 8));
  frame.push_back(static_cast<std::uint8_t>(block >> 16));
  frame.insert(frame.end(), {'a', 'b', 'c'});
  return frame;
}

constexpr std::uint64_t kRoom = 4096;

TEST(ChunkPayloadDecode, FillsExactlyTheExpectedLengthOrRefuses) {
  struct Case {
    const char* name;
    Compression compression;
    std::vector<std::uint8_t> payload;
    std::uint64_t expected_len;
    std::string failure_prefix;  // empty: success
  };
  // The sizes around 4096 take different paths. 4097 bytes do not fit the room, so zstd itself
  // reports the failure. 4095 bytes decompress without error and are refused afterwards by the
  // comparison with the expected length, hence the different text.
  const Case cases[] = {
      {"plain of the right size", Compression::None, repeated(12), 12, ""},
      {"plain too short", Compression::None, repeated(10), 12,
       "protocol error: an uncompressed frame of 10 bytes was offered where 12 were due"},
      {"frame of the room's size", Compression::Zstd, frame_of(repeated(kRoom)), kRoom, ""},
      {"frame one byte too long", Compression::Zstd, frame_of(repeated(kRoom + 1)), kRoom,
       "protocol error: zstd decompression failed: "},
      {"frame one byte short", Compression::Zstd, frame_of(repeated(kRoom - 1)), kRoom,
       "protocol error: a frame decompressed to 4095 bytes where the offer's geometry says 4096"},
      {"header declaring 4 GiB", Compression::Zstd, frame_declaring_4_gib(), kRoom,
       "protocol error: zstd decompression failed: "},
      {"not a frame", Compression::Zstd, repeated(40), kRoom,
       "protocol error: zstd decompression failed: "},
  };
  for (const auto& c : cases) {
    // A new buffer for each case, so the capacity measured below comes from this decode alone and
    // not from a larger earlier one.
    ByteBuffer out;
    const auto decoded = chunk_payload_decode(c.compression, c.payload, c.expected_len, out);
    // For the 4 GiB header this shows that the buffer is sized by the expected length and not by
    // what the frame declares.
    EXPECT_LE(out.capacity(), c.expected_len) << c.name;  // never grown past the room
    if (c.failure_prefix.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
      EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), repeated(c.expected_len))
          << c.name;
      continue;
    }
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind(), ShareError::Kind::Protocol) << c.name;
    // Only the start is compared, because the text after the colon comes from the zstd library.
    // For the two length mismatches the prefix is the whole sentence with its numbers.
    EXPECT_EQ(decoded.error().display().rfind(c.failure_prefix, 0), 0u)
        << c.name << ": " << decoded.error().display();
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(ChunkPayloadDecode, ReusesTheCallersBufferAcrossChunks) {
  // Starts longer than either payload and filled with a byte the pattern cannot contain (its
  // values stop at 12), so leftovers would show in the size or the content.
  ByteBuffer out(100, 0xEE);
  const auto frame = frame_of(repeated(64));
  ASSERT_TRUE(chunk_payload_decode(Compression::Zstd, frame, 64, out));
  EXPECT_EQ(out.size(), 64u);
  // Shrinks from 64 to 5 bytes and switches to the uncompressed path, which must also replace the
  // old content and not append to it.
  ASSERT_TRUE(chunk_payload_decode(Compression::None, repeated(5), 5, out));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), repeated(5));
}

}  // namespace
}  // namespace orb::share
