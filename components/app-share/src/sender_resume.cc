/*
 * Decides whether a send may continue at the offset a peer proposes, by hashing that much of the
 * local file and comparing the result with the peer's hash.
 */
#include "orb/share/sender_resume.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "orb/log/log.h"
#include "orb/share/file_hash.h"

namespace orb::share {
namespace {

constexpr std::string_view kTarget = "app_share::core::send";

}  // namespace

boost::asio::awaitable<tl::expected<SenderResume, ShareError>> sender_resume_decision(
    boost::asio::thread_pool& blocking, std::filesystem::path path, std::uint64_t file_size,
    std::uint64_t proposed_offset, std::span<const std::uint8_t, 32> prefix_hash) {
  // An offset equal to the size is accepted: for a 100-byte file 100 passes and 101 is a protocol
  // error.
  if (proposed_offset > file_size) {
    co_return tl::unexpected(ShareError::protocol(
        fmt::format("invalid resume offset {} for a {}-byte file", proposed_offset, file_size)));
  }
  // The peer's hash is copied: the caller's buffer need not outlive the hashing.
  std::array<std::uint8_t, 32> expected{};
  std::copy(prefix_hash.begin(), prefix_hash.end(), expected.begin());

  SenderResume resume;
  auto hashed =
      co_await partial_file_check(blocking, std::move(path), proposed_offset, resume.hasher);
  if (!hashed) co_return tl::unexpected(hashed.error());

  if (resume.hasher.finalize() == expected) {
    log::info(kTarget, "resuming transfer", {{"resume_offset", proposed_offset}});
    resume.offset = proposed_offset;
    co_return resume;
  }
  log::warn(kTarget, "declining resume — the peer's partial is not this file",
            {{"requested_offset", proposed_offset}});
  // A mismatch is not an error. The caller gets a default SenderResume, without the hasher that
  // has already taken in the prefix, whereas a failed read returns an error above.
  co_return SenderResume{};
}

}  // namespace orb::share
