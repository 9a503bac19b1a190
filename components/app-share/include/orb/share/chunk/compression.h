// Per-chunk compression of file data: none or zstd at level 3, chosen per
// file by the sender and named in the offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tl/expected.hpp>

#include "orb/share/chunk/byte_buffer.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

enum class Compression : std::uint32_t { None = 0, Zstd = 1 };

// Replaces the destination's content with the source (None) or its zstd
// frame at level 3. On a compressor error the result is Protocol
// "zstd compression failed: {reason}" and the destination may hold partial
// output. Safe to call from many threads at once.
tl::expected<void, ShareError> zstd_compress_level3(Compression compression,
                                                    std::span<const std::uint8_t> source,
                                                    ByteBuffer& destination);

// The one decoder of received chunk payloads. Fills `destination` with exactly
// `expected_len` bytes: a copy of an uncompressed payload of that length, or the
// zstd frame decompressed into room of exactly that size. The room never grows to
// what a frame's header declares, so a frame that would produce more (or declares
// 4 GiB) fails without allocating past `expected_len`. Failures are Protocol:
// "an uncompressed frame of {} bytes was offered where {} were due",
// "zstd decompression failed: {reason}" and
// "a frame decompressed to {} bytes where the offer's geometry says {}".
// The length rule of an uncompressed payload, for a receiver that keeps the payload
// where it is: Protocol "an uncompressed frame of {} bytes was offered where {} were
// due" unless it holds exactly `expected_len` bytes.
tl::expected<void, ShareError> uncompressed_payload_check(std::size_t payload_len,
                                                          std::uint64_t expected_len);

tl::expected<void, ShareError> chunk_payload_decode(Compression compression,
                                                    std::span<const std::uint8_t> payload,
                                                    std::uint64_t expected_len,
                                                    ByteBuffer& destination);

}  // namespace orb::share
