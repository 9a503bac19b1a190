// Arbitrary received chunk payloads: the decoder either fills exactly the expected length
// or refuses, and never lets a frame size its output (the allocation limit of the fuzz run
// catches a buffer sized by a header).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_support.h"
#include "orb/share/chunk/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first byte picks the compression, the next two the expected length (up to 64 KiB).
  const auto compression =
      (data[0] & 1) != 0 ? orb::share::Compression::Zstd : orb::share::Compression::None;
  const std::uint64_t expected = std::uint64_t{data[1]} << 8 | data[2];
  const std::span<const std::uint8_t> payload(data + 3, size - 3);
  orb::share::ByteBuffer out;
  const auto decoded = orb::share::chunk_payload_decode(compression, payload, expected, out);
  if (decoded && out.size() != expected) std::abort();
  if (!decoded && !out.empty()) std::abort();
  if (out.capacity() > expected) std::abort();
  return 0;
}
