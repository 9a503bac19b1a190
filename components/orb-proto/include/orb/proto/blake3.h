// BLAKE3 content hash (plain hash mode, 32-byte digest). Every transfer carries a
// whole-file digest, so the hasher streams: feed it buffers as they are read, in any
// sizes, and the digest equals the one-shot hash of the concatenation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orb::proto {

inline constexpr std::size_t kBlake3DigestLen = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3DigestLen>;

// The input is hashed in chunks of this many bytes.
inline constexpr std::size_t kBlake3ChunkLen = 1024;
// The most chunks one subtree (below) may hold.
inline constexpr std::size_t kBlake3MaxSubtreeChunks = 256;

// A piece of the input hashed on its own, so that several threads can share the
// hashing of one input: a power of two of whole chunks (from 2 to
// kBlake3MaxSubtreeChunks) that starts at a chunk index that is a multiple of that
// count. It holds the chaining values of its two halves, from which the hasher that
// takes it computes the same digest as from the bytes themselves.
struct Blake3Subtree {
  std::array<std::uint8_t, 2 * kBlake3DigestLen> halves{};
  std::uint64_t first_chunk = 0;
  std::uint64_t chunks = 0;
};

class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;

  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view data) noexcept;

  // Digest of everything fed so far. The hasher is left untouched, so more data may
  // follow and finalize() may be called again.
  [[nodiscard]] Blake3Digest finalize() const noexcept;

  // Back to the state of a new hasher.
  void reset() noexcept;

  // The subtree of `data` (see Blake3Subtree) as chunk `first_chunk` onwards of an input.
  // Any thread may make it; its size and position must be as Blake3Subtree says.
  [[nodiscard]] static Blake3Subtree hash_subtree(std::span<const std::uint8_t> data,
                                                  std::uint64_t first_chunk) noexcept;
  // Takes `subtree` as if its bytes were fed to update(). False, with nothing taken, when
  // the bytes fed so far do not end exactly where the subtree starts.
  [[nodiscard]] bool add_subtree(const Blake3Subtree& subtree) noexcept;

 private:
  // Capacity of the subtree stack: one entry per set bit of the chunk count (at
  // most 54 for 2^64 bytes), plus one entry awaiting its merge.
  static constexpr std::size_t kStackCapacity = 56;

  std::size_t chunk_len() const noexcept {
    return std::size_t{blocks_compressed_} * 64 + block_len_;
  }
  void chunk_update(const std::uint8_t* data, std::size_t len) noexcept;
  void chunk_chaining_value(std::uint8_t out[32]) const noexcept;
  void start_next_chunk() noexcept;
  void push_subtree(const std::uint8_t cv[32], std::uint64_t chunks) noexcept;
  void hash_chunk_run(const std::uint8_t* data, std::size_t chunks) noexcept;

  // The chunk being filled: its running chaining value and the last, not yet
  // compressed, block. The last block is always held back because only the end of
  // the input decides whether it gets the root flag.
  std::array<std::uint32_t, 8> chunk_cv_;
  std::array<std::uint8_t, 64> block_;
  // Chunks already folded into stack_; also the index of the chunk being filled.
  std::uint64_t chunk_counter_;
  std::uint8_t block_len_;
  std::uint8_t blocks_compressed_;
  std::uint8_t stack_len_;
  // Chaining values of completed subtrees, oldest (largest) first, 32 bytes each.
  std::array<std::uint8_t, kStackCapacity * 32> stack_;
};

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) noexcept;
Blake3Digest blake3_hash(std::string_view data) noexcept;

// 64 lower-case hex characters.
std::string blake3_hex(std::span<const std::uint8_t, kBlake3DigestLen> digest);

}  // namespace orb::proto
