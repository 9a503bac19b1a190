// The sender's judgement of a receiver's resume proposal. The receiver says how many
// bytes of the file it already holds and sends the BLAKE3 hash of those bytes; the
// sender hashes the same count of its own file and resumes only when the hashes are
// equal, else it sends the whole file again. Either way the returned hasher holds
// exactly the bytes before the agreed offset, so the send pipeline goes on feeding
// it and its final value is the whole-file hash: the prefix is never read twice.
//
// A proposal beyond the file's size is the peer's protocol fault and ends the
// session; a file that cannot be read is Io. A local file that has become shorter
// than the proposal is no error: its shorter content is compared, and declined.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <span>
#include <tl/expected.hpp>

#include "orb/proto/blake3.h"
#include "orb/share/share_error.h"

namespace orb::share {

struct SenderResume {
  proto::Blake3Hasher hasher;
  // The proposed offset when agreed, else 0.
  std::uint64_t offset = 0;
};

// Hashes on the blocking pool in reads of at most 256 KiB. Logs "resuming transfer"
// (info) or "declining resume — the peer's partial is not this file" (warn).
boost::asio::awaitable<tl::expected<SenderResume, ShareError>> sender_resume_decision(
    boost::asio::thread_pool& blocking, std::filesystem::path path, std::uint64_t file_size,
    std::uint64_t proposed_offset, std::span<const std::uint8_t, 32> prefix_hash);

}  // namespace orb::share
