// The BLAKE3 hashes a transfer checks: the whole-file hash of a received file
// against the one its sender announced, and the hash of a file's first bytes,
// which both sides compare before resuming from a partial file. A short file is
// no failure for the prefix hash: the count of bytes hashed tells the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <tl/expected.hpp>

#include "orb/proto/blake3.h"
#include "orb/proto/io_error.h"
#include "orb/share/core/share_error.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// Finalises the received file's hasher and compares all 32 bytes; a difference is
// HashMismatch with the announced hash as `expected` and the computed one as
// `actual`, each as 64 lower-case hex digits.
tl::expected<void, ShareError> verify_file_hash(const proto::Blake3Hasher& hasher,
                                                std::span<const std::uint8_t, 32> announced);

// Prefix reads ask for at most this many bytes at a time.
inline constexpr std::size_t kPrefixReadSize = 262144;

// One read of at most `destination.size()` bytes; 0 is the end of the file.
using PrefixReadFn =
    std::function<tl::expected<std::size_t, proto::IoError>(std::span<std::uint8_t>)>;

// Feeds the first `count` bytes that `read` yields into `hasher`, reading at most
// kPrefixReadSize bytes at a time, and returns how many it fed (fewer at an early
// end). A failed read is returned; what was fed before it stays in the hasher.
tl::expected<std::uint64_t, proto::IoError> hash_prefix_from(const PrefixReadFn& read,
                                                             std::uint64_t count,
                                                             proto::Blake3Hasher& hasher);

// The same over an open descriptor, from its current position.
tl::expected<std::uint64_t, proto::IoError> hash_prefix_of_descriptor(int descriptor,
                                                                      std::uint64_t count,
                                                                      proto::Blake3Hasher& hasher);

// The first `count` bytes of the file at `path` into `hasher`, on the blocking
// pool: the number hashed, or Io when the file cannot be opened or read (or the
// job ends without a result: "background task failed"). A count of 0 returns 0
// without touching the file. On failure the hasher is left as it was.
boost::asio::awaitable<tl::expected<std::uint64_t, ShareError>> partial_file_check(
    boost::asio::thread_pool& pool, std::filesystem::path path, std::uint64_t count,
    proto::Blake3Hasher& hasher);

}  // namespace orb::share
