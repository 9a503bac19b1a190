// Pieces of the BLAKE3 implementation shared by the portable code and the SIMD
// translation units, plus the seam that lets tests and benchmarks pin one code path.
//
// The SIMD files are compiled with -msse4.1 / -mavx2 / -mavx512f. Anything inline
// they pull in from here could be emitted there with those instructions and then
// chosen by the linker for every caller, so this header holds only plain data and
// declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orb/proto/blake3_backend.h"

namespace orb::proto::blake3_detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint8_t kChunkStart = 1 << 0;
inline constexpr std::uint8_t kChunkEnd = 1 << 1;
inline constexpr std::uint8_t kParent = 1 << 2;
inline constexpr std::uint8_t kRoot = 1 << 3;

// Message word order for each of the seven rounds: row r is the fixed permutation
// applied r times.
inline constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// One compression, truncated to the 8-word chaining value. out may alias cv.
void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                       std::uint32_t out[8]);

// Hashes `count` independent inputs of `blocks` whole blocks each, all starting from
// `key`, and writes each final chaining value as 32 little-endian bytes to
// out + 32 * i. Input i uses counter + i when increment_counter is set, else counter.
// flags go on every block, flags_start on the first and flags_end on the last.
// Chunks are 16 blocks with a running counter; parents are 1 block of two child
// chaining values with a zero counter.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t count,
                            std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                            bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                            std::uint8_t flags_end, std::uint8_t* out);

// One lane at a time.
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out);
#if defined(__x86_64__)
// Four lanes at a time, a short last group with idle lanes. Needs SSE4.1 at run time.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out);
// Eight lanes at a time, a short last group with idle lanes. Needs AVX2 at run time.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out);
// Sixteen lanes at a time, fewer than sixteen left on the eight-lane path. Needs
// AVX-512F and AVX2 at run time.
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
#endif

// Whichever of the above the active backend selects.
void hash_many(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
               std::uint8_t* out);

}  // namespace orb::proto::blake3_detail
