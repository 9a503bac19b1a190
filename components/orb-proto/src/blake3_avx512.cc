// Sixteen-lane BLAKE3: each AVX-512 register holds the same state word of sixteen
// independent inputs, so sixteen chunks (or sixteen parents) are compressed at once.
// Built with -mavx512f and only called after the CPU check in blake3.cc.
#include "blake3_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

// The unmasked forms of the unpack and shuffle intrinsics pass an undefined vector as
// their merge source, which every lane then overwrites; g++ 12 takes that for a read
// of an uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace orb::proto::blake3_detail {
namespace {

// Static helpers only: nothing here may end up shared with code that runs on CPUs
// without AVX-512.
using V = __m512i;

// With thirty-two registers the state and the message both stay in registers, and
// the rotations are single instructions, so plain intrinsics need no hand scheduling.
[[gnu::always_inline]] inline void g(V v[16], int a, int b, int c, int d, V x, V y) {
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

// One round: columns, then diagonals, with round R's message order.
template <int R>
[[gnu::always_inline]] inline void round(V v[16], const V m[16]) {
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

// In: r[j] = sixteen words of lane j. Out: r[w] = word w of every lane.
[[gnu::always_inline]] inline void transpose16(V r[16]) {
  V t[16];
  // Pairs of lanes interleaved word by word, within each 128-bit quarter.
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // u[4q + i], quarter L: word 4L + i of lanes 4q .. 4q + 3.
  V u[16];
  for (int q = 0; q < 4; ++q) {
    u[4 * q] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
  // Word 4L + i gathers quarter L of u[i], u[4 + i], u[8 + i] and u[12 + i].
  for (int i = 0; i < 4; ++i) {
    const V low01 = _mm512_shuffle_i32x4(u[i], u[4 + i], 0x44);
    const V low23 = _mm512_shuffle_i32x4(u[i], u[4 + i], 0xEE);
    const V high01 = _mm512_shuffle_i32x4(u[8 + i], u[12 + i], 0x44);
    const V high23 = _mm512_shuffle_i32x4(u[8 + i], u[12 + i], 0xEE);
    r[i] = _mm512_shuffle_i32x4(low01, high01, 0x88);
    r[4 + i] = _mm512_shuffle_i32x4(low01, high01, 0xDD);
    r[8 + i] = _mm512_shuffle_i32x4(low23, high23, 0x88);
    r[12 + i] = _mm512_shuffle_i32x4(low23, high23, 0xDD);
  }
}

// `next`, if not null, points at the sixteen inputs of the following call; their
// blocks are prefetched along the way, as the eight-lane path does.
void hash16(const std::uint8_t* const* in, const std::uint8_t* const* next, std::size_t blocks,
            const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
            std::uint8_t* out) {
  alignas(64) std::uint32_t lo[16];
  alignas(64) std::uint32_t hi[16];
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = _mm512_load_si512(lo);
  const V counter_hi = _mm512_load_si512(hi);
  V cv[16];
  for (int i = 0; i < 8; ++i)
    cv[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    if (next != nullptr) {
      for (int lane = 0; lane < 16; ++lane) {
        _mm_prefetch(reinterpret_cast<const char*>(next[lane] + b * kBlockLen), _MM_HINT_T0);
      }
    }
    V m[16];
    for (int lane = 0; lane < 16; ++lane)
      m[lane] = _mm512_loadu_si512(in[lane] + b * kBlockLen);
    transpose16(m);
    V v[16];
    for (int i = 0; i < 8; ++i)
      v[i] = cv[i];
    for (int i = 0; i < 4; ++i)
      v[8 + i] = _mm512_set1_epi32(static_cast<int>(kIv[i]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = _mm512_set1_epi32(static_cast<int>(kBlockLen));
    v[15] = _mm512_set1_epi32(block_flags);
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
    for (int i = 0; i < 8; ++i)
      cv[i] = _mm512_xor_si512(v[i], v[i + 8]);
  }
  // Transposed back, lane j's chaining value is the low half of cv[j]; the upper eight
  // rows only fill the square.
  for (int i = 8; i < 16; ++i)
    cv[i] = _mm512_setzero_si512();
  transpose16(cv);
  for (int lane = 0; lane < 16; ++lane) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane),
                        _mm512_castsi512_si256(cv[lane]));
  }
}

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) {
  while (count >= 16) {
    hash16(inputs, count >= 32 ? inputs + 16 : nullptr, blocks, key, counter, increment_counter,
           flags, flags_start, flags_end, out);
    inputs += 16;
    count -= 16;
    if (increment_counter) counter += 16;
    out += 16 * 32;
  }
  // Callers go on with legacy SSE encodings; leave the upper halves clean for them.
  _mm256_zeroupper();
  // Fewer than sixteen left: eight lanes waste less on the idle ones.
  if (count > 0) {
    hash_many_avx2(inputs, count, blocks, key, counter, increment_counter, flags, flags_start,
                   flags_end, out);
  }
}

}  // namespace orb::proto::blake3_detail

#endif  // x86-64 only: elsewhere the dispatch never names this path
