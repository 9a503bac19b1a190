/*
 * Turns one received chunk into the file bytes it carries. The chunk is decrypted in its own
 * buffer when a cipher is set; then an uncompressed one is checked for length and handed on in
 * that same buffer, while a compressed one is decoded into a second buffer from the pool.
 */
#include "orb/share/chunk/chunk_open.h"

#include "orb/crypto/chunk_seal.h"

namespace orb::share {

// With a file of 10 bytes and chunks of 4, sequence numbers 0 and 1 give 4, 2 gives the remaining
// 2, and 3 gives 0. A chunk size of 0 gives 0 as well.
std::uint64_t chunk_open_expected_len(std::uint32_t chunk_size, std::uint64_t file_size,
                                      std::uint64_t seq) {
  // seq × chunk size can pass 2^64 for a sequence number no honest sender uses.
  if (chunk_size != 0 && seq > file_size / chunk_size) return 0;
  const std::uint64_t start = seq * chunk_size;
  if (start >= file_size) return 0;
  return std::min<std::uint64_t>(chunk_size, file_size - start);
}

tl::expected<PooledBuffer, ShareError> chunk_open(const ChunkOpener& opener, std::uint64_t seq,
                                                  PooledBuffer& chunk) {
  if (opener.cipher) {
    auto opened =
        crypto::aead_open_in_place(opener.cipher->suite, opener.cipher->receive_key,
                                   crypto::ChunkPosition{opener.file_index, seq}, chunk.bytes());
    if (!opened) return tl::unexpected(ShareError::crypto(opened.error().display()));
  }
  // Taken from the offer's geometry and not from the chunk, so the sender's data cannot choose the
  // length.
  const std::uint64_t expected = chunk_open_expected_len(opener.chunk_size, opener.file_size, seq);
  if (opener.compression == Compression::None) {
    auto checked = uncompressed_payload_check(chunk.size(), expected);
    if (!checked) return tl::unexpected(checked.error());
    return std::move(chunk);
  }
  PooledBuffer plain = chunk_buffer_pool_take(opener.pool);
  auto decoded = chunk_payload_decode(opener.compression,
                                      std::span<const std::uint8_t>(chunk.data(), chunk.size()),
                                      expected, plain.bytes());
  if (!decoded) return tl::unexpected(decoded.error());
  // The decoder reads from this buffer, so it can be given back only once decoding is done.
  chunk.release();
  return plain;
}

std::shared_ptr<const ChunkOpenFn> chunk_open_fn(ChunkOpener opener) {
  return std::make_shared<const ChunkOpenFn>(
      [opener = std::move(opener)](std::uint64_t seq,
                                   PooledBuffer chunk) -> tl::expected<PooledBuffer, ShareError> {
        return chunk_open(opener, seq, chunk);
      });
}

}  // namespace orb::share
