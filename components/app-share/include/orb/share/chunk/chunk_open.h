// Opening one received chunk: the receive-side counterpart of the send pipeline's
// compression and sealing. A chunk is opened in place at its position (the file's
// index within the handshake's transfer and the chunk's sequence number), then
// decoded into exactly the bytes the offer's geometry gives that chunk:
// D = min(chunk size, file size − seq × chunk size), 0 past the end. Nothing a peer
// sends can make it produce, or allocate room for, more than D bytes.
//
// Failures end the transfer: Crypto when the chunk does not open (altered, or sealed
// under another key, suite or position), and then the caller's buffer holds exactly
// the bytes it was given; Protocol with the payload decoder's texts when the opened
// bytes are not D bytes of file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "orb/crypto/cipher_suite.h"
#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/chunk/chunk_workers.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

struct ChunkCipher {
  crypto::CipherSuite suite = crypto::CipherSuite::ChaCha20Poly1305;
  std::array<std::uint8_t, 32> receive_key{};
};

struct ChunkOpener {
  // Where a decompressed chunk's buffer comes from.
  std::shared_ptr<ChunkBufferPool> pool;
  // Absent on transports that protect the data themselves.
  std::optional<ChunkCipher> cipher;
  Compression compression = Compression::None;
  std::uint32_t file_index = 0;
  std::uint32_t chunk_size = 262144;
  std::uint64_t file_size = 0;
};

// The file bytes chunk `seq` must decode to.
std::uint64_t chunk_open_expected_len(std::uint32_t chunk_size, std::uint64_t file_size,
                                      std::uint64_t seq);

// The chunk's file bytes. An uncompressed chunk is opened and length-checked where
// it is and handed back in the same buffer; a compressed one decodes into a new pool
// buffer and `chunk` goes back to the pool. On failure `chunk` stays with the caller.
tl::expected<PooledBuffer, ShareError> chunk_open(const ChunkOpener& opener, std::uint64_t seq,
                                                  PooledBuffer& chunk);

// chunk_open as the open function of the chunk workers' open jobs.
std::shared_ptr<const ChunkOpenFn> chunk_open_fn(ChunkOpener opener);

}  // namespace orb::share
