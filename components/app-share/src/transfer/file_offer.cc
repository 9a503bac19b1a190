/*
 * Prepares the description of files to be sent and checks a manifest of such descriptions. For
 * each path it reads the metadata, counts the chunks, may load a preview, and compresses a sample
 * to decide whether compression pays off. The blocking version does this work, while the coroutine
 * versions run it on a thread pool, for a batch in several runs side by side. manifest_validate
 * repeats the chunk count with the same function, so both sides of a transfer must agree on its
 * rounding.
 */
#include "orb/share/transfer/file_offer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "orb/log/log.h"
#include "orb/proto/io_error.h"
#include "orb/proto/unique_fd.h"
#include "orb/proto/utf8.h"
#include "orb/rt/blocking.h"
#include "orb/rt/task_handle.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

constexpr int kZstdLevel = 3;

// Entries must be lower case, because listed lowers the extension before it compares. The same
// holds for the list below.
constexpr std::array<std::string_view, 12> kPreviewExtensions = {
    "jpg", "png", "gif", "bmp", "ico", "tif", "jpeg", "webp", "tiff", "heic", "heif", "avif"};

// Some preview types, such as bmp and tiff, are absent here, so those files are still sampled for
// compression.
constexpr std::array<std::string_view, 44> kContainerExtensions = {
    "jpg",  "jpeg", "png",  "gif",  "webp", "heic", "heif", "avif", "mp3",  "aac", "ogg",
    "opus", "flac", "m4a",  "wma",  "mp4",  "m4v",  "mov",  "mkv",  "webm", "wmv", "flv",
    "zip",  "gz",   "tgz",  "bz2",  "xz",   "zst",  "7z",   "rar",  "lz4",  "br",  "lzma",
    "pdf",  "docx", "xlsx", "pptx", "odt",  "ods",  "odp",  "jar",  "apk",  "ipa", "epub"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters alone, whatever the locale, and leaves the bytes of multi-byte
    // characters as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool listed(std::string_view extension, std::span<const std::string_view> list) {
  const std::string lower = ascii_lower(extension);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

std::string offer_file_name(const std::filesystem::path& path) {
  const std::string last = path.filename().native();
  // A path ending in a slash has an empty last component, so it is offered as "unnamed", as are
  // the dot names.
  if (last.empty() || last == "." || last == "..") return "unnamed";
  return proto::utf8_lossy(last);
}

// Reads until `buffer` is full or the file ends; the number of bytes read.
tl::expected<std::size_t, proto::IoError> read_full(int descriptor,
                                                    std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(descriptor, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      // A signal can interrupt a read before any data has moved; that is no failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      return tl::make_unexpected(proto::IoError::from_errno(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

tl::expected<proto::UniqueFd, proto::IoError> open_for_reading(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs that another thread may start while the file is
  // open.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return tl::make_unexpected(proto::IoError::from_errno(errno));
  return proto::UniqueFd(descriptor);
}

// One read of at most 64 KiB; nothing when the file cannot be read or is empty.
std::optional<std::vector<std::uint8_t>> read_preview(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> buffer(kPreviewLimit);
  ssize_t got;
  do {
    got = ::read(file->get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  // A short read is accepted as it is, so the preview shrinks to the bytes that arrived.
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

tl::expected<std::vector<std::uint8_t>, proto::IoError> read_sample(
    const std::filesystem::path& path, std::uint64_t file_size) {
  auto file = open_for_reading(path);
  if (!file) return tl::make_unexpected(std::move(file.error()));
  std::vector<std::uint8_t> sample(std::min(file_size, kCompressionSampleLimit));
  auto filled = read_full(file->get(), sample);
  if (!filled) return tl::make_unexpected(std::move(filled.error()));
  // The file may have shrunk since its size was taken, so the sample is cut to what was really
  // read and carries no padding zeros into the probe.
  sample.resize(*filled);
  return sample;
}

}  // namespace

std::uint64_t offer_total_chunks(std::uint64_t file_size, std::uint32_t chunk_size) {
  // Rounds up without adding to file_size, which could overflow: 10 bytes in chunks of 4 give 2 +
  // 1 = 3. chunk_size must not be zero.
  const std::uint64_t chunks = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  // An empty file still counts as one chunk.
  return std::max<std::uint64_t>(1, chunks);
}

Compression compress_verdict(std::uint64_t sample_len, std::uint64_t compressed_len) {
  // Compression has to save at least a tenth: 1000 bytes shrunk to 900 pass (90000 <= 90000),
  // while 901 do not. Two zero lengths would pass as well, so the caller turns an empty sample
  // away first.
  return compressed_len * 100 <= sample_len * 90 ? Compression::Zstd : Compression::None;
}

Compression compress_sample_worthwhile(std::span<const std::uint8_t> sample) {
  // This also keeps the ratio in the log line below from dividing by zero.
  if (sample.empty()) return Compression::None;
  // The bound is zstd's worst case for this input size, so the probe cannot fail for lack of
  // output space.
  std::vector<std::uint8_t> compressed(ZSTD_compressBound(sample.size()));
  const std::size_t written =
      ZSTD_compress(compressed.data(), compressed.size(), sample.data(), sample.size(), kZstdLevel);
  if (ZSTD_isError(written)) {
    log::warn(kCompressLogTarget, "compressibility probe failed; sending uncompressed",
              {{"error", ZSTD_getErrorName(written)}});
    return Compression::None;
  }
  const Compression verdict = compress_verdict(sample.size(), written);
  log::debug(kCompressLogTarget, "sampled payload compressibility",
             {{"sample_bytes", sample.size()},
              {"compressed_bytes", written},
              {"ratio_pct", written * 100 / sample.size()},
              {"verdict", verdict == Compression::Zstd ? "Zstd" : "None"}});
  return verdict;
}

bool is_compressed_container(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A name without a dot has no extension here, whereas has_preview_extension then takes the whole
  // name as one: a file called "png" gets a preview but does not count as a container.
  if (dot == std::string_view::npos) return false;
  return listed(file_name.substr(dot + 1), kContainerExtensions);
}

bool has_preview_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return listed(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1),
                kPreviewExtensions);
}

// Blocks on disk reads and compression, so event-loop callers go through the pool versions. A
// failed stat is the one error it returns: an unreadable preview is simply absent, and a failed
// sample is logged while the offer goes on.
tl::expected<PreparedOffer, ShareError> prepare_file_offer_blocking(
    const std::filesystem::path& path, std::uint32_t chunk_size, bool keep_content) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return tl::make_unexpected(ShareError::invalid_path(
        fmt::format("{}: {}", path.string(), proto::IoError::from_errno(errno).display())));
  }
  const FileIdentity identity = file_identity_of(metadata);
  // Taken before any content is read, so file_settled_before compares the file's identity with a
  // time no later than the first read.
  const auto read_at = std::chrono::system_clock::now();
  PreparedOffer offer;
  offer.file_size = static_cast<std::uint64_t>(metadata.st_size);
  offer.file_name = offer_file_name(path);
  offer.total_chunks = offer_total_chunks(offer.file_size, chunk_size);
  if (has_preview_extension(offer.file_name)) offer.preview = read_preview(path);

  // The cheap tests come first: a small file or a known container is decided without opening it
  // for a sample.
  if (offer.file_size < kSmallestCompressedFile) {
    offer.compression = Compression::None;
  } else if (is_compressed_container(offer.file_name)) {
    log::debug(kCompressLogTarget, "already-compressed container; skipping the compressibility sample",
               {{"file", offer.file_name}});
  } else if (auto sample = read_sample(path, offer.file_size); !sample) {
    log::warn(kCompressLogTarget, "could not sample payload for compressibility; sending uncompressed",
              {{"file", offer.file_name}, {"error", sample.error().display()}});
  } else {
    offer.compression = compress_sample_worthwhile(*sample);
    // The sample can stand in for the file's content only if it covers the whole file, fits in one
    // chunk and the file had settled. Files decided by the earlier branches are not sampled, so
    // they keep no content here.
    if (keep_content && sample->size() == offer.file_size && offer.file_size <= chunk_size &&
        file_settled_before(identity, read_at)) {
      // The sample is moved away here, so this has to come after the compression probe has read
      // it.
      offer.content = std::make_shared<const FileSnapshot>(FileSnapshot{identity, std::move(*sample)});
    }
  }
  if (offer.compression == Compression::Zstd) {
    log::info(kCoreSendLogTarget, "negotiating compressed transfer",
              {{"file", offer.file_name}, {"compression", "Zstd"}});
  }
  return offer;
}

boost::asio::awaitable<tl::expected<PreparedOffer, ShareError>> prepare_file_offer(
    boost::asio::thread_pool& pool, std::filesystem::path path, std::uint32_t chunk_size) {
  auto job = [path, chunk_size] { return prepare_file_offer_blocking(path, chunk_size); };
  // Holds its own copy of the path, because the error text is built after the job has been handed
  // over.
  auto pool_failed = [path](const rt::BlockingError&) {
    return ShareError::invalid_path(
        fmt::format("{}: {}", path.string(), proto::io_error_background_task_failed().display()));
  };
  co_return co_await rt::run_blocking(pool, std::move(job), std::move(pool_failed));
}

boost::asio::awaitable<tl::expected<std::vector<PreparedOffer>, ShareError>> prepare_file_offers(
    boost::asio::thread_pool& pool, std::vector<std::filesystem::path> paths,
    std::uint32_t chunk_size, bool keep_content) {
  using Prepared = tl::expected<std::vector<PreparedOffer>, ShareError>;
  // Runs of at least this many files, at most this many runs at once.
  constexpr std::size_t kSmallestRun = 16;
  constexpr std::size_t kMostRuns = 4;
  const auto shared = std::make_shared<const std::vector<std::filesystem::path>>(std::move(paths));
  const std::size_t count = shared->size();
  // One run per 16 files, between 1 and 4: 15 files make one run, 40 make two and 100 make four.
  // The lower bound of 1 also keeps the next division valid for an empty batch.
  const std::size_t runs = std::clamp<std::size_t>(count / kSmallestRun, 1, kMostRuns);
  // Rounded up so that no file is left over: 33 files in two runs give 17 and 16.
  const std::size_t per_run = (count + runs - 1) / runs;

  std::vector<rt::TaskHandle<Prepared>> jobs;
  std::vector<std::size_t> firsts;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t first = 0; first < count; first += per_run) {
    const std::size_t last = std::min(count, first + per_run);
    // Stops at its first failure: nothing after it in the run is needed.
    auto job = [shared, first, last, chunk_size, keep_content]() -> Prepared {
      std::vector<PreparedOffer> offers;
      offers.reserve(last - first);
      for (std::size_t index = first; index < last; ++index) {
        auto prepared = prepare_file_offer_blocking((*shared)[index], chunk_size, keep_content);
        if (!prepared) return tl::make_unexpected(std::move(prepared.error()));
        offers.push_back(std::move(*prepared));
      }
      return offers;
    };
    // A pool failure belongs to no single file, so the error names the first one of the run.
    auto pool_failed = [shared, first](const rt::BlockingError&) {
      return ShareError::invalid_path(fmt::format(
          "{}: {}", (*shared)[first].string(), proto::io_error_background_task_failed().display()));
    };
    // Every run is started before the first is joined, which lets them work side by side.
    jobs.push_back(
        rt::spawn(executor, rt::run_blocking(pool, std::move(job), std::move(pool_failed))));
    firsts.push_back(first);
  }

  std::vector<PreparedOffer> offers;
  offers.reserve(count);
  std::optional<ShareError> failure;
  for (std::size_t run = 0; run < jobs.size(); ++run) {
    // Joining in starting order keeps the offers in the order of the paths. It also means the
    // failure reported is that of the earliest failed run in the list, not the first in time.
    auto joined = co_await jobs[run].join();
    if (failure) continue;  // every run is awaited, so none outlives the batch's files
    // There are two layers of failure: the outer one means the task itself did not finish, the
    // inner one that a file could not be prepared.
    if (!joined) {
      failure = ShareError::invalid_path(fmt::format("{}: {}", (*shared)[firsts[run]].string(),
                                                     proto::io_error_background_task_failed().display()));
    } else if (!*joined) {
      failure = std::move(joined->error());
    } else {
      for (auto& offer : **joined) offers.push_back(std::move(offer));
    }
  }
  if (failure) co_return tl::unexpected(std::move(*failure));
  co_return offers;
}

tl::expected<void, ShareError> manifest_validate(std::span<const TransferOffer> offers) {
  const auto refuse = [](std::string text) {
    return tl::make_unexpected(ShareError::protocol(std::move(text)));
  };
  if (offers.empty()) return refuse("manifest describes no files");
  for (const auto& offer : offers) {
    // Must come before the chunk count below, which divides by chunk_size.
    if (offer.chunk_size == 0) return refuse("offer has zero chunk_size");
    if (offer.compression == Compression::Zstd && offer.chunk_size > kCompressedChunkLimit) {
      return refuse(
          fmt::format("a compressed offer's chunk_size of {} exceeds the {}-byte frame "
                      "limit",
                      offer.chunk_size, kCompressedChunkLimit));
    }
    if (offer.compression == Compression::Zstd && offer.file_size == 0) {
      return refuse(
          "an empty file cannot be offered compressed: the framing would put a frame where the "
          "receiver reads the hash trailer");
    }
    // The announced count is recomputed rather than taken on faith. A 10-byte file with chunks of
    // 4 must announce 3, and an empty file must announce 1.
    const std::uint64_t expected = offer_total_chunks(offer.file_size, offer.chunk_size);
    if (offer.total_chunks != expected) {
      return refuse(
          fmt::format("offer total_chunks {} disagrees with file_size/chunk_size "
                      "(expected {})",
                      offer.total_chunks, expected));
    }
  }
  return {};
}

}  // namespace orb::share
