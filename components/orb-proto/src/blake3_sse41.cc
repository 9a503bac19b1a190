// Four-lane BLAKE3: each SSE register holds the same state word of four independent
// inputs, so four chunks (or four parents) are compressed at once. Built with
// -msse4.1 and only called after the CPU check in blake3.cc.
#include "blake3_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace orb::proto::blake3_detail {
namespace {

// Static helpers only: nothing here may end up shared with code that runs on CPUs
// without SSE4.1.
using V = __m128i;

alignas(16) constexpr std::uint8_t kRot16Mask[16] = {2,  3,  0, 1, 6,  7,  4,  5,
                                                     10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr std::uint8_t kRot8Mask[16] = {1, 2,  3,  0, 5,  6,  7,  4,
                                                    9, 10, 11, 8, 13, 14, 15, 12};

// The seven rounds in assembly, for the same reason as the AVX2 path (see there): the
// state fills all sixteen xmm registers and one c-row register is parked in memory
// while it serves as the rotation temporary. Legacy two-operand SSE encodings.
#define B3_X(n) "%%xmm" #n
#define B3_MSG(w) #w "*16(%[msg])"
#define B3_SCRATCH "16*16(%[st])"
#define B3_OP2(op, src, dst) op " " src ", " dst "\n\t"
#define B3_ROTR(b, t, n, m)          \
  B3_OP2("movdqa", B3_X(b), B3_X(t)) \
  B3_OP2("psrld", "$" #n, B3_X(t)) B3_OP2("pslld", "$" #m, B3_X(b)) B3_OP2("por", B3_X(t), B3_X(b))

// Half of a G on four columns (or diagonals) at once: the mixing with one message
// word, the rotation of d by 16 or 8 (a byte shuffle) and of b by `rot` (two shifts,
// lrot = 32 - rot).
#define B3_HALF_G(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, w0, w1, w2, w3, \
                  shuffle, rot, lrot)                                                             \
  B3_OP2("paddd", B3_MSG(w0), B3_X(a0))                                                           \
  B3_OP2("paddd", B3_MSG(w1), B3_X(a1))                                                           \
  B3_OP2("paddd", B3_MSG(w2), B3_X(a2)) B3_OP2("paddd", B3_MSG(w3), B3_X(a3))                     \
      B3_OP2("paddd", B3_X(b0), B3_X(a0)) B3_OP2("paddd", B3_X(b1), B3_X(a1))                     \
          B3_OP2("paddd", B3_X(b2), B3_X(a2)) B3_OP2("paddd", B3_X(b3), B3_X(a3)) B3_OP2(         \
              "pxor", B3_X(a0), B3_X(d0)) B3_OP2("pxor", B3_X(a1), B3_X(d1))                      \
              B3_OP2("pxor", B3_X(a2), B3_X(d2)) B3_OP2("pxor", B3_X(a3), B3_X(d3)) B3_OP2(       \
                  "pshufb", shuffle, B3_X(d0)) B3_OP2("pshufb", shuffle, B3_X(d1))                \
                  B3_OP2("pshufb", shuffle, B3_X(d2)) B3_OP2("pshufb", shuffle, B3_X(d3)) B3_OP2( \
                      "paddd", B3_X(d0), B3_X(c0)) B3_OP2("paddd", B3_X(d1), B3_X(c1))            \
                      B3_OP2("paddd", B3_X(d2), B3_X(c2)) B3_OP2("paddd", B3_X(d3), B3_X(c3))     \
                          B3_OP2("pxor", B3_X(c0), B3_X(b0)) B3_OP2("pxor", B3_X(c1), B3_X(b1))   \
                              B3_OP2("pxor", B3_X(c2), B3_X(b2))                                  \
                                  B3_OP2("pxor", B3_X(c3), B3_X(b3))                              \
                                      B3_OP2("movdqa", B3_X(c0), B3_SCRATCH)                      \
                                          B3_ROTR(b0, c0, rot, lrot) B3_ROTR(b1, c0, rot, lrot)   \
                                              B3_ROTR(b2, c0, rot, lrot)                          \
                                                  B3_ROTR(b3, c0, rot, lrot)                      \
                                                      B3_OP2("movdqa", B3_SCRATCH, B3_X(c0))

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

#define B3_LOAD(i) B3_OP2("movdqa", #i "*16(%[st])", B3_X(i))
#define B3_FEED_FORWARD(i, j) \
  B3_OP2("pxor", B3_X(j), B3_X(i)) B3_OP2("movdqa", B3_X(i), #i "*16(%[st])")

// state[0..15] is the initial compression state (state[16] is scratch); on return
// state[0..7] holds the new chaining values. msg[w] holds message word w of every lane.
void compress4(V state[17], const V msg[16]) {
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

[[gnu::always_inline]] inline void transpose4(V& a, V& b, V& c, V& d) {
  const V ab01 = _mm_unpacklo_epi32(a, b);
  const V ab23 = _mm_unpackhi_epi32(a, b);
  const V cd01 = _mm_unpacklo_epi32(c, d);
  const V cd23 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab01, cd01);
  b = _mm_unpackhi_epi64(ab01, cd01);
  c = _mm_unpacklo_epi64(ab23, cd23);
  d = _mm_unpackhi_epi64(ab23, cd23);
}

[[gnu::always_inline]] inline V loadu(const void* p) {
  return _mm_loadu_si128(static_cast<const V*>(p));
}

// m[w] = message word w of the block at `offset` in each of the four inputs.
[[gnu::always_inline]] inline void load_message(const std::uint8_t* const* in, std::size_t offset,
                                                V m[16]) {
  for (int q = 0; q < 4; ++q) {
    const std::size_t at = offset + 16 * static_cast<std::size_t>(q);
    V* r = m + 4 * q;
    for (int lane = 0; lane < 4; ++lane)
      r[lane] = loadu(in[lane] + at);
    transpose4(r[0], r[1], r[2], r[3]);
  }
}

// `next`, if not null, points at the four inputs of the following call; their blocks
// are prefetched along the way (short interleaved streams defeat the hardware).
void hash4(const std::uint8_t* const* in, const std::uint8_t* const* next, std::size_t blocks,
           const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
           std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
           std::uint8_t* out) {
  std::uint32_t lo[4];
  std::uint32_t hi[4];
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  alignas(16) V state[17];
  for (int i = 0; i < 8; ++i)
    state[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    if (next != nullptr) {
      for (int lane = 0; lane < 4; ++lane) {
        _mm_prefetch(reinterpret_cast<const char*>(next[lane] + b * kBlockLen), _MM_HINT_T0);
      }
    }
    alignas(16) V m[16];
    load_message(in, b * kBlockLen, m);
    for (int i = 0; i < 4; ++i)
      state[8 + i] = _mm_set1_epi32(static_cast<int>(kIv[i]));
    state[12] = loadu(lo);
    state[13] = loadu(hi);
    state[14] = _mm_set1_epi32(static_cast<int>(kBlockLen));
    state[15] = _mm_set1_epi32(block_flags);
    compress4(state, m);
  }
  transpose4(state[0], state[1], state[2], state[3]);
  transpose4(state[4], state[5], state[6], state[7]);
  for (int lane = 0; lane < 4; ++lane) {
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane), state[lane]);
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane + 16), state[4 + lane]);
  }
}

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  while (count >= 4) {
    hash4(inputs, count >= 8 ? inputs + 4 : nullptr, blocks, key, counter, increment_counter, flags,
          flags_start, flags_end, out);
    inputs += 4;
    count -= 4;
    if (increment_counter) counter += 4;
    out += 4 * 32;
  }
  if (count > 0) {
    // A short last group still takes all four lanes, the idle ones repeating the first
    // input; that is no slower than even a single input through the portable code.
    const std::uint8_t* lanes[4];
    for (std::size_t i = 0; i < 4; ++i)
      lanes[i] = inputs[i < count ? i : 0];
    alignas(16) std::uint8_t lane_out[4 * 32];
    hash4(lanes, nullptr, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
          lane_out);
    std::memcpy(out, lane_out, count * 32);
  }
}

}  // namespace orb::proto::blake3_detail

#endif  // x86-64 only: elsewhere the dispatch never names this path
