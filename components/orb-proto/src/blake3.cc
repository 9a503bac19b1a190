// BLAKE3 hasher: the chunk state, the subtree stack and the portable compression.
// Runs of whole chunks go to hash_many, which the SIMD backends speed up by hashing
// several chunks (and then several parents) side by side.
#include "orb/proto/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#include "blake3_internal.h"

namespace orb::proto {
namespace blake3_detail {
namespace {

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

inline void store_cv(std::uint8_t out[32], const std::uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i)
    store_le32(out + 4 * i, cv[i]);
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

template <std::size_t R>
inline void round_fn(std::uint32_t* v, const std::uint32_t* m) {
  constexpr const std::uint8_t* s = kMsgSchedule[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <std::size_t... R>
inline void all_rounds(std::uint32_t* v, const std::uint32_t* m, std::index_sequence<R...>) {
  (round_fn<R>(v, m), ...);
}

// An uncompressed node: enough to produce either its chaining value or, if it turns
// out to be the root, the digest.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint64_t counter;
  std::uint8_t block_len;
  std::uint8_t flags;

  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t words[8];
    compress_portable(cv, block, block_len, counter, flags, words);
    store_cv(out, words);
  }
  Blake3Digest root() const {
    // The first 32 output bytes use output block counter 0, whatever the node's own.
    std::uint32_t words[8];
    compress_portable(cv, block, block_len, 0, flags | kRoot, words);
    Blake3Digest digest;
    store_cv(digest.data(), words);
    return digest;
  }
};

Output parent_output(const std::uint8_t children[2 * 32]) {
  Output out;
  std::memcpy(out.cv, kIv, sizeof out.cv);
  std::memcpy(out.block, children, kBlockLen);
  out.counter = 0;
  out.block_len = kBlockLen;
  out.flags = kParent;
  return out;
}

// Merges the top entries of a subtree stack until `target` remain. Adjacent entries
// are contiguous, so the top two already form the parent's block.
void merge_stack(std::uint8_t* stack, std::uint8_t& len, std::size_t target) {
  while (len > target) {
    std::uint8_t* left = stack + (len - 2) * 32;
    parent_output(left).chaining_value(left);
    --len;
  }
}

// Upper bound on the chunks hashed in one go by update(). Larger runs keep more
// parent levels wide; 256 chunks need about 14 KiB of stack.
constexpr std::size_t kMaxRunChunks = 256;
static_assert(kMaxRunChunks == kBlake3MaxSubtreeChunks && kChunkLen == kBlake3ChunkLen);
// A run splits into subtrees that grow with the alignment of its start, then shrink
// with what is left: at most one of each power of two on either side.
constexpr std::size_t kMaxRunSubtrees = 2 * std::bit_width(kMaxRunChunks);

Backend detect_backend() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
  if (avx2 && __builtin_cpu_supports("avx512f")) return Backend::kAvx512;
  if (avx2) return Backend::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Backend::kSse41;
#endif
  return Backend::kPortable;
}

std::atomic<Backend>& active_backend_slot() {
  static std::atomic<Backend> slot{best_backend()};
  return slot;
}

}  // namespace

void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                       std::uint32_t out[8]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load_le32(block + 4 * i);
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  all_rounds(v, m, std::make_index_sequence<7>{});
  for (int i = 0; i < 8; ++i)
    out[i] = v[i] ^ v[i + 8];
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_portable(cv, inputs[i] + b * kBlockLen, kBlockLen, counter, block_flags, cv);
    }
    store_cv(out + 32 * i, cv);
    if (increment_counter) ++counter;
  }
}

void hash_many(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
               std::uint8_t* out) {
  switch (active_backend()) {
#if defined(__x86_64__)
    case Backend::kAvx512:
      hash_many_avx512(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                       flags_end, out);
      return;
    case Backend::kAvx2:
      hash_many_avx2(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                     flags_end, out);
      return;
    case Backend::kSse41:
      hash_many_sse41(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                      flags_end, out);
      return;
#else
    case Backend::kAvx512:
    case Backend::kAvx2:
    case Backend::kSse41:
#endif
    case Backend::kPortable:
      break;
  }
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                     flags_end, out);
}

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::kPortable:
      return "portable";
    case Backend::kSse41:
      return "sse41";
    case Backend::kAvx2:
      return "avx2";
    case Backend::kAvx512:
      return "avx512";
  }
  return "unknown";
}

bool backend_supported(Backend backend) {
  return static_cast<std::uint8_t>(backend) <= static_cast<std::uint8_t>(best_backend());
}

Backend best_backend() {
  static const Backend best = detect_backend();
  return best;
}

Backend active_backend() {
  return active_backend_slot().load(std::memory_order_relaxed);
}

bool set_backend(Backend backend) {
  if (!backend_supported(backend)) return false;
  active_backend_slot().store(backend, std::memory_order_relaxed);
  return true;
}

ScopedBackend::ScopedBackend(Backend backend)
    : previous_(active_backend()), ok_(set_backend(backend)) {}

ScopedBackend::~ScopedBackend() {
  set_backend(previous_);
}

bool ScopedBackend::ok() const {
  return ok_;
}

}  // namespace blake3_detail

using namespace blake3_detail;

Blake3Hasher::Blake3Hasher() noexcept {
  reset();
}

void Blake3Hasher::reset() noexcept {
  std::memcpy(chunk_cv_.data(), kIv, sizeof kIv);
  block_.fill(0);
  chunk_counter_ = 0;
  block_len_ = 0;
  blocks_compressed_ = 0;
  stack_len_ = 0;
}

void Blake3Hasher::start_next_chunk() noexcept {
  std::memcpy(chunk_cv_.data(), kIv, sizeof kIv);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Appends at most the rest of the current chunk.
void Blake3Hasher::chunk_update(const std::uint8_t* data, std::size_t len) noexcept {
  assert(len <= kChunkLen - chunk_len());
  while (len > 0) {
    if (block_len_ == kBlockLen) {
      // More bytes follow, so the buffered block is not the chunk's last.
      compress_portable(chunk_cv_.data(), block_.data(), kBlockLen, chunk_counter_,
                        blocks_compressed_ == 0 ? kChunkStart : 0, chunk_cv_.data());
      ++blocks_compressed_;
      block_len_ = 0;
    }
    if (block_len_ == 0) {
      // Whole blocks straight from the input, as long as one more byte follows them.
      while (len > kBlockLen) {
        compress_portable(chunk_cv_.data(), data, kBlockLen, chunk_counter_,
                          blocks_compressed_ == 0 ? kChunkStart : 0, chunk_cv_.data());
        ++blocks_compressed_;
        data += kBlockLen;
        len -= kBlockLen;
      }
    }
    const std::size_t take = std::min(kBlockLen - block_len_, len);
    std::memcpy(block_.data() + block_len_, data, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    data += take;
    len -= take;
  }
}

void Blake3Hasher::chunk_chaining_value(std::uint8_t out[32]) const noexcept {
  std::uint8_t block[kBlockLen] = {};
  std::memcpy(block, block_.data(), block_len_);
  std::uint32_t words[8];
  compress_portable(chunk_cv_.data(), block, block_len_, chunk_counter_,
                    (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd, words);
  store_cv(out, words);
}

// Pushes the chaining value of a complete subtree of `chunks` chunks that starts at
// chunk_counter_. Because something now follows them, merges that were held back
// (they might have produced the root) are safe and done first: afterwards the stack
// holds one entry per set bit of the chunk count, like a binary counter.
void Blake3Hasher::push_subtree(const std::uint8_t cv[32], std::uint64_t chunks) noexcept {
  merge_stack(stack_.data(), stack_len_, static_cast<std::size_t>(std::popcount(chunk_counter_)));
  assert(stack_len_ < kStackCapacity);
  std::memcpy(stack_.data() + std::size_t{stack_len_} * 32, cv, 32);
  ++stack_len_;
  chunk_counter_ += chunks;
}

// Hashes `chunks` (at least 2) whole chunks that start at chunk_counter_ and pushes
// them as the complete subtrees they split into: the largest power of two that the
// position allows, then the next, and so on. Chunks of all subtrees are hashed side
// by side, and so are the parents of each tree level.
void Blake3Hasher::hash_chunk_run(const std::uint8_t* data, std::size_t chunks) noexcept {
  assert(chunks >= 2 && chunks <= kMaxRunChunks);
  struct Subtree {
    std::uint64_t chunks;
    std::size_t first;   // index of its first node in `cvs`
    std::size_t nodes;   // nodes left at the current level
    std::size_t target;  // nodes to stop at
  };
  Subtree subtrees[kMaxRunSubtrees];
  std::size_t subtree_count = 0;
  for (std::uint64_t at = chunk_counter_, first = 0; first < chunks;) {
    std::uint64_t size = std::bit_floor(chunks - first);
    if (at != 0) size = std::min(size, at & (~at + 1));  // the position's alignment
    assert(subtree_count < kMaxRunSubtrees);
    // A subtree at the very start could be the whole input and so the root, which
    // needs the root flag: keep its two children instead, for finalize().
    subtrees[subtree_count++] = {size, first, size, at == 0 ? 2u : 1u};
    at += size;
    first += size;
  }

  const std::uint8_t* inputs[kMaxRunChunks];
  alignas(32) std::uint8_t cvs[kMaxRunChunks * 32];
  alignas(32) std::uint8_t parents[kMaxRunChunks / 2 * 32];
  for (std::size_t i = 0; i < chunks; ++i)
    inputs[i] = data + i * kChunkLen;
  hash_many(inputs, chunks, kBlocksPerChunk, kIv, chunk_counter_, true, 0, kChunkStart, kChunkEnd,
            cvs);

  for (;;) {
    // One tree level across all subtrees still above their target.
    std::size_t count = 0;
    for (std::size_t s = 0; s < subtree_count; ++s) {
      const Subtree& t = subtrees[s];
      if (t.nodes <= t.target) continue;
      for (std::size_t j = 0; j < t.nodes; j += 2)
        inputs[count++] = cvs + (t.first + j) * 32;
    }
    if (count == 0) break;
    hash_many(inputs, count, 1, kIv, 0, false, kParent, 0, 0, parents);
    // Each subtree's parents go back to the front of its own range.
    const std::uint8_t* next = parents;
    for (std::size_t s = 0; s < subtree_count; ++s) {
      Subtree& t = subtrees[s];
      if (t.nodes <= t.target) continue;
      t.nodes /= 2;
      std::memcpy(cvs + t.first * 32, next, t.nodes * 32);
      next += t.nodes * 32;
    }
  }

  for (std::size_t s = 0; s < subtree_count; ++s) {
    const Subtree& t = subtrees[s];
    for (std::size_t j = 0; j < t.nodes; ++j) {
      push_subtree(cvs + (t.first + j) * 32, t.chunks / t.nodes);
    }
  }
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (chunk_len() == kChunkLen) {
      // More input has arrived, so the buffered chunk is not the last one.
      std::uint8_t cv[32];
      chunk_chaining_value(cv);
      push_subtree(cv, 1);
      start_next_chunk();
    }
    if (chunk_len() == 0 && len >= 2 * kChunkLen) {
      const std::size_t chunks = std::min(len / kChunkLen, kMaxRunChunks);
      hash_chunk_run(p, chunks);
      p += chunks * kChunkLen;
      len -= chunks * kChunkLen;
      continue;
    }
    const std::size_t take = std::min(kChunkLen - chunk_len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

Blake3Subtree Blake3Hasher::hash_subtree(std::span<const std::uint8_t> data,
                                         std::uint64_t first_chunk) noexcept {
  const std::size_t chunks = std::min(data.size() / kChunkLen, kMaxRunChunks);
  assert(data.size() % kChunkLen == 0 && std::has_single_bit(chunks) && chunks >= 2 &&
         data.size() / kChunkLen == chunks && first_chunk % chunks == 0);
  const std::uint8_t* inputs[kMaxRunChunks] = {};
  alignas(32) std::uint8_t cvs[kMaxRunChunks * 32];
  alignas(32) std::uint8_t parents[kMaxRunChunks / 2 * 32];
  for (std::size_t i = 0; i < chunks; ++i)
    inputs[i] = data.data() + i * kChunkLen;
  hash_many(inputs, chunks, kBlocksPerChunk, kIv, first_chunk, true, 0, kChunkStart, kChunkEnd,
            cvs);
  // Parent levels down to the two halves: the subtree may turn out to be the whole input,
  // whose root needs the root flag, so its own parent is left to the hasher.
  for (std::size_t nodes = chunks; nodes > 2; nodes /= 2) {
    for (std::size_t j = 0; j < nodes; j += 2)
      inputs[j / 2] = cvs + j * 32;
    hash_many(inputs, nodes / 2, 1, kIv, 0, false, kParent, 0, 0, parents);
    std::memcpy(cvs, parents, nodes / 2 * 32);
  }
  Blake3Subtree subtree;
  std::memcpy(subtree.halves.data(), cvs, subtree.halves.size());
  subtree.first_chunk = first_chunk;
  subtree.chunks = chunks;
  return subtree;
}

bool Blake3Hasher::add_subtree(const Blake3Subtree& subtree) noexcept {
  if (chunk_len() == kChunkLen && chunk_counter_ + 1 == subtree.first_chunk) {
    // A whole chunk held back in case it was the last: something follows it now.
    std::uint8_t cv[32];
    chunk_chaining_value(cv);
    push_subtree(cv, 1);
    start_next_chunk();
  }
  if (chunk_len() != 0 || chunk_counter_ != subtree.first_chunk || subtree.chunks < 2) return false;
  push_subtree(subtree.halves.data(), subtree.chunks / 2);
  push_subtree(subtree.halves.data() + 32, subtree.chunks / 2);
  return true;
}

void Blake3Hasher::update(std::string_view data) noexcept {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Blake3Digest Blake3Hasher::finalize() const noexcept {
  std::uint8_t stack[kStackCapacity * 32];
  std::uint8_t len = stack_len_;
  std::memcpy(stack, stack_.data(), std::size_t{len} * 32);

  Output out;
  if (chunk_len() > 0 || len == 0) {
    // The buffered chunk is the last one: every pending merge lies left of it.
    merge_stack(stack, len, static_cast<std::size_t>(std::popcount(chunk_counter_)));
    std::memcpy(out.cv, chunk_cv_.data(), sizeof out.cv);
    std::memset(out.block, 0, sizeof out.block);
    std::memcpy(out.block, block_.data(), block_len_);
    out.counter = chunk_counter_;
    out.block_len = block_len_;
    out.flags = (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd;
  } else {
    // Input ended on a chunk boundary inside a run: once the merges below the root
    // are done, the root is the parent of the top two entries.
    merge_stack(stack, len, std::max<std::size_t>(2, std::popcount(chunk_counter_)));
    assert(len >= 2);
    len = static_cast<std::uint8_t>(len - 2);
    out = parent_output(stack + std::size_t{len} * 32);
  }
  while (len > 0) {
    --len;
    std::uint8_t block[64];
    std::memcpy(block, stack + std::size_t{len} * 32, 32);
    out.chaining_value(block + 32);
    out = parent_output(block);
  }
  return out.root();
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) noexcept {
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

Blake3Digest blake3_hash(std::string_view data) noexcept {
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

std::string blake3_hex(std::span<const std::uint8_t, kBlake3DigestLen> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * kBlake3DigestLen, '\0');
  for (std::size_t i = 0; i < kBlake3DigestLen; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace orb::proto
