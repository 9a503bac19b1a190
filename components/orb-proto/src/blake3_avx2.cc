// Eight-lane BLAKE3: each AVX2 register holds the same state word of eight
// independent inputs, so eight chunks (or eight parents) are compressed at once.
// Built with -mavx2 and only called after the CPU check in blake3.cc.
#include "blake3_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace orb::proto::blake3_detail {
namespace {

// Static helpers only: nothing here may end up shared with code that runs on CPUs
// without AVX2.
using V = __m256i;

alignas(32) constexpr std::uint8_t kRot16Mask[32] = {2, 3,  0,  1,  6,  7, 4,  5,  10, 11, 8,
                                                     9, 14, 15, 12, 13, 2, 3,  0,  1,  6,  7,
                                                     4, 5,  10, 11, 8,  9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRot8Mask[32] = {1, 2,  3,  0,  5,  6, 7,  4,  9,  10, 11,
                                                    8, 13, 14, 15, 12, 1, 2,  3,  0,  5,  6,
                                                    7, 4,  9,  10, 11, 8, 13, 14, 15, 12};

// The seven rounds are written out in assembly. The state takes all sixteen ymm
// registers; compilers then spill around the rotations in ways that put a store and
// reload on the critical path, costing a quarter of the throughput. Here one c-row
// register is parked in memory while it serves as the rotation temporary.
#define B3_Y(n) "%%ymm" #n
#define B3_MSG(w) #w "*32(%[msg])"
#define B3_SCRATCH "16*32(%[st])"
#define B3_OP3(op, src2, src1, dst) op " " src2 ", " src1 ", " dst "\n\t"
#define B3_ROTR(b, t, n, m)                  \
  B3_OP3("vpsrld", "$" #n, B3_Y(b), B3_Y(t)) \
  B3_OP3("vpslld", "$" #m, B3_Y(b), B3_Y(b)) B3_OP3("vpor", B3_Y(t), B3_Y(b), B3_Y(b))

// Half of a G on four columns (or diagonals) at once: the mixing with one message
// word, the rotation of d by 16 or 8 (a byte shuffle) and of b by `rot` (two shifts,
// lrot = 32 - rot).
#define B3_HALF_G(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, w0, w1, w2, w3,  \
                  shuffle, rot, lrot)                                                              \
  B3_OP3("vpaddd", B3_MSG(w0), B3_Y(a0), B3_Y(a0))                                                 \
  B3_OP3("vpaddd", B3_MSG(w1), B3_Y(a1), B3_Y(a1))                                                 \
  B3_OP3("vpaddd", B3_MSG(w2), B3_Y(a2), B3_Y(a2))                                                 \
  B3_OP3("vpaddd", B3_MSG(w3), B3_Y(a3), B3_Y(a3))                                                 \
  B3_OP3("vpaddd", B3_Y(b0), B3_Y(a0), B3_Y(a0))                                                   \
  B3_OP3("vpaddd", B3_Y(b1), B3_Y(a1), B3_Y(a1))                                                   \
  B3_OP3("vpaddd", B3_Y(b2), B3_Y(a2), B3_Y(a2))                                                   \
  B3_OP3("vpaddd", B3_Y(b3), B3_Y(a3), B3_Y(a3))                                                   \
  B3_OP3("vpxor", B3_Y(a0), B3_Y(d0), B3_Y(d0))                                                    \
  B3_OP3("vpxor", B3_Y(a1), B3_Y(d1), B3_Y(d1))                                                    \
  B3_OP3("vpxor", B3_Y(a2), B3_Y(d2), B3_Y(d2))                                                    \
  B3_OP3("vpxor", B3_Y(a3), B3_Y(d3), B3_Y(d3))                                                    \
  B3_OP3("vpshufb", shuffle, B3_Y(d0), B3_Y(d0))                                                   \
  B3_OP3("vpshufb", shuffle, B3_Y(d1), B3_Y(d1))                                                   \
  B3_OP3("vpshufb", shuffle, B3_Y(d2), B3_Y(d2))                                                   \
  B3_OP3("vpshufb", shuffle, B3_Y(d3), B3_Y(d3))                                                   \
  B3_OP3("vpaddd", B3_Y(d0), B3_Y(c0), B3_Y(c0))                                                   \
  B3_OP3("vpaddd", B3_Y(d1), B3_Y(c1), B3_Y(c1))                                                   \
  B3_OP3("vpaddd", B3_Y(d2), B3_Y(c2), B3_Y(c2))                                                   \
  B3_OP3("vpaddd", B3_Y(d3), B3_Y(c3), B3_Y(c3))                                                   \
  B3_OP3("vpxor", B3_Y(c0), B3_Y(b0), B3_Y(b0))                                                    \
  B3_OP3("vpxor", B3_Y(c1), B3_Y(b1), B3_Y(b1))                                                    \
  B3_OP3("vpxor", B3_Y(c2), B3_Y(b2), B3_Y(b2))                                                    \
  B3_OP3("vpxor", B3_Y(c3), B3_Y(b3), B3_Y(b3))                                                    \
  "vmovdqa " B3_Y(c0) ", " B3_SCRATCH "\n\t" B3_ROTR(b0, c0, rot, lrot) B3_ROTR(b1, c0, rot, lrot) \
      B3_ROTR(b2, c0, rot, lrot) B3_ROTR(b3, c0, rot, lrot) "vmovdqa " B3_SCRATCH                  \
                                                            ", " B3_Y(c0) "\n\t"

#define B3_HALF_ROUND(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, x0, y0, x1, \
                      y1, x2, y2, x3, y3)                                                         \
  B3_HALF_G(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, x0, x1, x2, x3,       \
            "%[rot16]", 12, 20)                                                                   \
  B3_HALF_G(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, y0, y1, y2, y3,       \
            "%[rot8]", 7, 25)

// One round: columns, then diagonals; the arguments are the round's message order.
#define B3_ROUND(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15)            \
  B3_HALF_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, s0, s1, s2, s3, s4, s5, s6, \
                s7)                                                                               \
  B3_HALF_ROUND(0, 1, 2, 3, 5, 6, 7, 4, 10, 11, 8, 9, 15, 12, 13, 14, s8, s9, s10, s11, s12, s13, \
                s14, s15)

#define B3_LOAD(i) "vmovdqa " #i "*32(%[st]), " B3_Y(i) "\n\t"
#define B3_FEED_FORWARD(i, j) \
  B3_OP3("vpxor", B3_Y(j), B3_Y(i), B3_Y(i)) "vmovdqa " B3_Y(i) ", " #i "*32(%[st])\n\t"

// state[0..15] is the initial compression state (state[16] is scratch); on return
// state[0..7] holds the new chaining values. msg[w] holds message word w of every lane.
void compress8(V state[17], const V msg[16]) {
  asm volatile(
      B3_LOAD(0) B3_LOAD(1) B3_LOAD(2) B3_LOAD(3) B3_LOAD(4) B3_LOAD(5) B3_LOAD(6) B3_LOAD(7)
          B3_LOAD(8) B3_LOAD(9) B3_LOAD(10) B3_LOAD(11) B3_LOAD(12) B3_LOAD(13) B3_LOAD(14)
              B3_LOAD(15)
      // Message order per round, matching kMsgSchedule.
      B3_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
          B3_ROUND(2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
              B3_ROUND(3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1)
                  B3_ROUND(10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6)
                      B3_ROUND(12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4)
                          B3_ROUND(9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7)
                              B3_ROUND(11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13)
                                  B3_FEED_FORWARD(0, 8) B3_FEED_FORWARD(1, 9) B3_FEED_FORWARD(2, 10)
                                      B3_FEED_FORWARD(3, 11) B3_FEED_FORWARD(4, 12) B3_FEED_FORWARD(
                                          5, 13) B3_FEED_FORWARD(6, 14) B3_FEED_FORWARD(7, 15)
      :
      : [st] "r"(state), [msg] "r"(msg), [rot16] "m"(*reinterpret_cast<const V*>(kRot16Mask)),
        [rot8] "m"(*reinterpret_cast<const V*>(kRot8Mask))
      : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// In: r[j] = eight words of lane j. Out: r[w] = word w of every lane.
[[gnu::always_inline]] inline void transpose8(V r[8]) {
  const V ab0145 = _mm256_unpacklo_epi32(r[0], r[1]);
  const V ab2367 = _mm256_unpackhi_epi32(r[0], r[1]);
  const V cd0145 = _mm256_unpacklo_epi32(r[2], r[3]);
  const V cd2367 = _mm256_unpackhi_epi32(r[2], r[3]);
  const V ef0145 = _mm256_unpacklo_epi32(r[4], r[5]);
  const V ef2367 = _mm256_unpackhi_epi32(r[4], r[5]);
  const V gh0145 = _mm256_unpacklo_epi32(r[6], r[7]);
  const V gh2367 = _mm256_unpackhi_epi32(r[6], r[7]);
  const V abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
  const V abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
  const V abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
  const V abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
  const V efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
  const V efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
  const V efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
  const V efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
  r[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
  r[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
  r[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
  r[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
  r[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
  r[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
  r[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
  r[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
}

[[gnu::always_inline]] inline V loadu(const void* p) {
  return _mm256_loadu_si256(static_cast<const V*>(p));
}

// m[w] = message word w of the block at `offset` in each of the eight inputs.
[[gnu::always_inline]] inline void load_message(const std::uint8_t* const* in, std::size_t offset,
                                                V m[16]) {
  for (int half = 0; half < 2; ++half) {
    const std::size_t at = offset + 32 * static_cast<std::size_t>(half);
    V* r = m + 8 * half;
    for (int lane = 0; lane < 8; ++lane)
      r[lane] = loadu(in[lane] + at);
    transpose8(r);
  }
}

// `next`, if not null, points at the eight inputs of the following call; their
// blocks are prefetched along the way. Eight interleaved streams of 1 KiB each are
// too short for the hardware prefetcher to get ahead of.
void hash8(const std::uint8_t* const* in, const std::uint8_t* const* next, std::size_t blocks,
           const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
           std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
           std::uint8_t* out) {
  std::uint32_t lo[8];
  std::uint32_t hi[8];
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  alignas(32) V state[17];
  for (int i = 0; i < 8; ++i)
    state[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    if (next != nullptr) {
      for (int lane = 0; lane < 8; ++lane) {
        _mm_prefetch(reinterpret_cast<const char*>(next[lane] + b * kBlockLen), _MM_HINT_T0);
      }
    }
    alignas(32) V m[16];
    load_message(in, b * kBlockLen, m);
    for (int i = 0; i < 4; ++i)
      state[8 + i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
    state[12] = loadu(lo);
    state[13] = loadu(hi);
    state[14] = _mm256_set1_epi32(static_cast<int>(kBlockLen));
    state[15] = _mm256_set1_epi32(block_flags);
    compress8(state, m);
  }
  transpose8(state);
  for (int lane = 0; lane < 8; ++lane) {
    _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * lane), state[lane]);
  }
}

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  while (count >= 8) {
    hash8(inputs, count >= 16 ? inputs + 8 : nullptr, blocks, key, counter, increment_counter,
          flags, flags_start, flags_end, out);
    inputs += 8;
    count -= 8;
    if (increment_counter) counter += 8;
    out += 8 * 32;
  }
  if (count > 0) {
    // A short last group still takes all eight lanes, the idle ones repeating the
    // first input; one such pass costs about what a single input does portably.
    const std::uint8_t* lanes[8];
    for (std::size_t i = 0; i < 8; ++i)
      lanes[i] = inputs[i < count ? i : 0];
    alignas(32) std::uint8_t lane_out[8 * 32];
    hash8(lanes, nullptr, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
          lane_out);
    std::memcpy(out, lane_out, count * 32);
  }
  // Callers go on with legacy SSE encodings; leave the upper halves clean for them.
  _mm256_zeroupper();
}

}  // namespace orb::proto::blake3_detail

#endif  // x86-64 only: elsewhere the dispatch never names this path
