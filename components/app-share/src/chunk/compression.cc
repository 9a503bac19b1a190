/*
 * Compresses and decompresses single chunks with zstd, or copies them when compression is off.
 * Both directions fill a destination the caller supplies, use a zstd context belonging to the
 * current thread, and report failures as protocol errors. The decoding side also holds each chunk
 * to the exact length the caller expects.
 */
#include "orb/share/chunk/compression.h"

#include <fmt/format.h>
#include <zstd.h>

#include <memory>

namespace orb::share {
namespace {

constexpr int kZstdLevel = 3;

// Frees the context when its thread ends, since the thread_local pointer below owns it.
struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One context per blocking thread: a context keeps its work tables between
// chunks, which saves an allocation of several MiB per chunk.
ZSTD_CCtx* thread_compression_context() {
  thread_local std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter> context(ZSTD_createCCtx());
  return context.get();
}

struct DecompressionContextDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

ZSTD_DCtx* thread_decompression_context() {
  thread_local std::unique_ptr<ZSTD_DCtx, DecompressionContextDeleter> context(ZSTD_createDCtx());
  return context.get();
}

ShareError compression_failed(std::string_view reason) {
  return ShareError::protocol(fmt::format("zstd compression failed: {}", reason));
}

}  // namespace

// The destination's old content is dropped on entry, and after a zstd failure it is left empty, so
// a caller finds no partial output there.
tl::expected<void, ShareError> zstd_compress_level3(Compression compression,
                                                    std::span<const std::uint8_t> source,
                                                    ByteBuffer& destination) {
  destination.clear();
  if (compression == Compression::None) {
    destination.insert(destination.end(), source.begin(), source.end());
    return {};
  }
  // The bound is the largest size zstd can need for this input, so incompressible data, which
  // grows slightly, still fits. The buffer is first given that size and then cut to what was
  // written.
  const std::size_t bound = ZSTD_compressBound(source.size());
  if (ZSTD_isError(bound)) return tl::make_unexpected(compression_failed(ZSTD_getErrorName(bound)));
  ZSTD_CCtx* context = thread_compression_context();
  if (context == nullptr) return tl::make_unexpected(compression_failed("Allocation error"));
  destination.resize(bound);
  const std::size_t written = ZSTD_compressCCtx(context, destination.data(), bound, source.data(),
                                                source.size(), kZstdLevel);
  if (ZSTD_isError(written)) {
    destination.clear();
    return tl::make_unexpected(compression_failed(ZSTD_getErrorName(written)));
  }
  destination.resize(written);
  return {};
}

// The match must be exact: a short payload is refused just like a long one.
tl::expected<void, ShareError> uncompressed_payload_check(std::size_t payload_len,
                                                          std::uint64_t expected_len) {
  if (payload_len == expected_len) return {};
  return tl::make_unexpected(ShareError::protocol(
      fmt::format("an uncompressed frame of {} bytes was offered where {} were due", payload_len,
                  expected_len)));
}

// The destination is sized from expected_len before the frame is read, so the caller's value
// decides how much memory is used. With 1000 expected, a frame holding 1200 bytes fails inside
// zstd for lack of room, and one holding 900 decompresses without error and is refused by the
// length comparison at the end.
tl::expected<void, ShareError> chunk_payload_decode(Compression compression,
                                                    std::span<const std::uint8_t> payload,
                                                    std::uint64_t expected_len,
                                                    ByteBuffer& destination) {
  destination.clear();
  if (compression == Compression::None) {
    auto checked = uncompressed_payload_check(payload.size(), expected_len);
    if (!checked) return checked;
    destination.insert(destination.end(), payload.begin(), payload.end());
    return {};
  }
  // Single-pass decompression writes straight into the room it is given and keeps no
  // window of its own, so nothing the frame declares can make it allocate.
  destination.resize(static_cast<std::size_t>(expected_len));
  ZSTD_DCtx* context = thread_decompression_context();
  if (context == nullptr) {
    destination.clear();
    return tl::make_unexpected(ShareError::protocol("zstd decompression failed: Allocation error"));
  }
  const std::size_t produced = ZSTD_decompressDCtx(context, destination.data(), destination.size(),
                                                   payload.data(), payload.size());
  if (ZSTD_isError(produced)) {
    destination.clear();
    return tl::make_unexpected(ShareError::protocol(
        fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(produced))));
  }
  // zstd does not treat unused room as an error, so a frame that yields too little has to be
  // caught here. Otherwise the tail of the resized buffer would pass as file content.
  if (produced != expected_len) {
    destination.clear();
    return tl::make_unexpected(ShareError::protocol(
        fmt::format("a frame decompressed to {} bytes where the offer's geometry says {}", produced,
                    expected_len)));
  }
  return {};
}

}  // namespace orb::share
