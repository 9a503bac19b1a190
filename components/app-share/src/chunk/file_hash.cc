/*
 * Hashes the leading bytes of a file with BLAKE3 and compares finished digests. The check of a
 * partial file runs as a job on a thread pool, which opens the path and feeds the hasher through a
 * read loop; the extended hasher then travels back to the waiting coroutine. The read loop takes
 * its source as a function, so it is not tied to descriptors.
 */
#include "orb/share/chunk/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "orb/proto/unique_fd.h"
#include "orb/rt/blocking.h"

namespace orb::share {

tl::expected<void, ShareError> verify_file_hash(const proto::Blake3Hasher& hasher,
                                                std::span<const std::uint8_t, 32> announced) {
  const proto::Blake3Digest actual = hasher.finalize();
  if (std::equal(actual.begin(), actual.end(), announced.begin())) return {};
  return tl::unexpected(
      ShareError::hash_mismatch(proto::blake3_hex(announced), proto::blake3_hex(actual)));
}

// Returns how many bytes were fed, which is less than count when the source ends early: asked for
// 100 bytes of a 60-byte source, it returns 60 and no error. The caller has to compare the two.
// After a read error the hasher keeps what it was already fed.
tl::expected<std::uint64_t, proto::IoError> hash_prefix_from(const PrefixReadFn& read,
                                                             std::uint64_t count,
                                                             proto::Blake3Hasher& hasher) {
  if (count == 0) return 0;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kPrefixReadSize)));
  std::uint64_t fed = 0;
  while (fed < count) {
    // Capping the last read at what is still due keeps bytes beyond count out of the hash.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - fed));
    auto got = read(std::span(buffer.data(), want));
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), *got));
    fed += *got;
  }
  return fed;
}

// Reads from the descriptor's current offset and moves it forward; the descriptor stays open and
// remains the caller's.
tl::expected<std::uint64_t, proto::IoError> hash_prefix_of_descriptor(int descriptor,
                                                                      std::uint64_t count,
                                                                      proto::Blake3Hasher& hasher) {
  const PrefixReadFn read =
      [descriptor](
          std::span<std::uint8_t> destination) -> tl::expected<std::size_t, proto::IoError> {
    for (;;) {
      const ssize_t got = ::read(descriptor, destination.data(), destination.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      // A signal can interrupt a read before any data arrives; that is no failure, so the read is
      // repeated.
      if (errno != EINTR) return tl::unexpected(proto::IoError::from_errno(errno));
    }
  };
  return hash_prefix_from(read, count, hasher);
}

namespace {

// Carries the advanced hasher out of the job together with the count, because the job works on a
// copy.
struct PrefixOutcome {
  std::uint64_t hashed = 0;
  proto::Blake3Hasher hasher;
};

tl::expected<PrefixOutcome, proto::IoError> hash_file_prefix_blocking(
    const std::filesystem::path& path, std::uint64_t count, proto::Blake3Hasher hasher) {
  proto::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return tl::unexpected(proto::IoError::from_errno(errno));
  auto hashed = hash_prefix_of_descriptor(file.get(), count, hasher);
  if (!hashed) return tl::unexpected(hashed.error());
  return PrefixOutcome{*hashed, hasher};
}

}  // namespace

boost::asio::awaitable<tl::expected<std::uint64_t, ShareError>> partial_file_check(
    boost::asio::thread_pool& pool, std::filesystem::path path, std::uint64_t count,
    proto::Blake3Hasher& hasher) {
  // Nothing to hash means the path is not even opened, so a missing file is no error here.
  if (count == 0) co_return 0;
  // The job works on its own copy of the hasher: if this task is aborted while the
  // job runs, the job must not touch the caller's hasher.
  auto job = [path = std::move(path), count, start = hasher] {
    return hash_file_prefix_blocking(path, count, start);
  };
  auto pool_failed = [](const rt::BlockingError&) {
    return proto::io_error_background_task_failed();
  };
  auto outcome = co_await rt::run_blocking(pool, std::move(job), pool_failed);
  if (!outcome) co_return tl::unexpected(ShareError::io(outcome.error()));
  // Replaced only after the whole job succeeded, so on failure the caller's hasher is as it was.
  // The caller must keep it alive until this coroutine ends.
  hasher = outcome->hasher;
  co_return outcome->hashed;
}

}  // namespace orb::share
