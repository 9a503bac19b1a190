// What a sender says about a file before offering it (name, size, chunk count, an image
// preview, whether its chunks travel zstd-compressed) and the checks a receiver applies to
// the offers of a manifest before anything else is done with them.
//
// Preparation fails only when the file's metadata cannot be read: a preview that cannot be
// read is left out, and a sample that cannot be read or compressed means "send
// uncompressed", with a warning.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/share/chunk/compression.h"
#include "orb/share/chunk/file_snapshot.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/core/share_error.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

struct PreparedOffer {
  std::string file_name;
  std::optional<std::vector<std::uint8_t>> preview;  // at most 65536 bytes
  std::uint64_t file_size = 0;
  std::uint64_t total_chunks = 0;
  Compression compression = Compression::None;
  // The whole file as its sample read it, when that was asked for and the file fits one
  // chunk and the sample; the send pipeline then need not read it again.
  std::shared_ptr<const FileSnapshot> content;

  bool operator==(const PreparedOffer&) const = default;
};

inline constexpr std::uint64_t kCompressionSampleLimit = 65536;
inline constexpr std::uint64_t kPreviewLimit = 65536;
inline constexpr std::uint64_t kSmallestCompressedFile = 64;
inline constexpr std::uint64_t kCompressedChunkLimit = 4194304;

// max(1, ceil(file_size / chunk_size)); chunk_size must not be 0.
std::uint64_t offer_total_chunks(std::uint64_t file_size, std::uint32_t chunk_size);

// Zstd when the sample shrank to at most 90 % of its size.
Compression compress_verdict(std::uint64_t sample_len, std::uint64_t compressed_len);

// Compresses the sample once at level 3 and judges the result; an empty sample, or a
// compressor failure (logged), gives None.
Compression compress_sample_worthwhile(std::span<const std::uint8_t> sample);

// Whether the name's extension (after its last ".", lower-cased) is one of the formats
// that are compressed already (jpg, mp4, zip, docx, ...). ".zip" counts as a zip.
bool is_compressed_container(std::string_view file_name);

// Whether the name's extension (the whole name when it has no ".") is one of the image
// types that get a preview.
bool has_preview_extension(std::string_view file_name);

// The offer of the file at `path`, with blocking file-system calls. Fails with
// InvalidPath "{path}: {reason}" when the file's metadata cannot be read. With
// `keep_content`, a file its compression sample reads whole, that fits one chunk and had
// settled before it was read, keeps those bytes in `content`.
tl::expected<PreparedOffer, ShareError> prepare_file_offer_blocking(
    const std::filesystem::path& path, std::uint32_t chunk_size, bool keep_content = false);

// The same as a job on the blocking pool; a job that ends without its result is
// InvalidPath "{path}: background task failed".
boost::asio::awaitable<tl::expected<PreparedOffer, ShareError>> prepare_file_offer(
    boost::asio::thread_pool& pool, std::filesystem::path path, std::uint32_t chunk_size);

// The offers of every file of `paths`, in their order, as a few jobs on the blocking
// pool that each prepare a run of neighbouring files: a batch of many small files costs
// a handful of hand-offs, not one per file. Fails as prepare_file_offer does, with the
// failure of the first file (in `paths` order) that could not be prepared. `keep_content`
// as for one file.
boost::asio::awaitable<tl::expected<std::vector<PreparedOffer>, ShareError>> prepare_file_offers(
    boost::asio::thread_pool& pool, std::vector<std::filesystem::path> paths,
    std::uint32_t chunk_size, bool keep_content = false);

// The checks of a received manifest's offers, in order, stopping at the first failure;
// every failure is Protocol with a text naming the offending values.
tl::expected<void, ShareError> manifest_validate(std::span<const TransferOffer> offers);

}  // namespace orb::share
