/*
 * Checks that zstd_compress_level3() replaces the destination with either a copy of the source or
 * one zstd frame of it. Destinations start out holding 0xEE bytes, so output appended to old
 * content would be caught.
 */
#include "orb/share/chunk/compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <numeric>

namespace orb::share {
namespace {

std::vector<std::uint8_t> repetitive(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("veltrino"[i % 8]);
  return bytes;
}

TEST(Compression, NoneCopiesTheSourceOverWhateverWasThere) {
  const auto source = repetitive(1000);
  // Longer than the source on purpose: the four-iterator std::equal also compares lengths, so a
  // leftover tail fails.
  ByteBuffer destination(5000, 0xEE);
  ASSERT_TRUE(zstd_compress_level3(Compression::None, source, destination));
  EXPECT_TRUE(std::equal(source.begin(), source.end(), destination.begin(), destination.end()));
}

TEST(Compression, ZstdWritesOneFrameThatDecompressesToTheSource) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    const auto source = repetitive(size);
    ByteBuffer destination(7, 0xEE);
    ASSERT_TRUE(zstd_compress_level3(Compression::Zstd, source, destination));
    // Tiny inputs can grow because of the frame's own bytes, so shrinking is expected only from
    // 4096 up, where the result must stay below 409.
    if (size >= 4096) {
      EXPECT_LT(destination.size(), size / 10);
    }
    // The extra byte keeps the buffer non-empty for size 0.
    std::vector<std::uint8_t> round_trip(size + 1);
    const std::size_t got = ZSTD_decompress(round_trip.data(), round_trip.size(),
                                            destination.data(), destination.size());
    ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
    round_trip.resize(got);
    EXPECT_EQ(round_trip, source);
  }
}

}  // namespace
}  // namespace orb::share
