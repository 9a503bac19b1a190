/*
 * Tests how a file on disk becomes an offer, and which offers a manifest may hold. Most tests
 * write repeatable bytes into a temporary folder, prepare an offer from the path and compare its
 * fields with a table. What the offer does not carry, such as whether a sample was read, is taken
 * from the captured log. The coroutine forms run on a thread pool and are driven to their end
 * before anything is checked. The rules on ratios, names, times and manifests are tested on plain
 * values, with no file behind them.
 */
#include "orb/share/transfer/file_offer.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <random>
#include <thread>

#include "coroutine_run.h"
#include "orb/log/capture_sink.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

// The seed is fixed, so a size always gives the same bytes and a longer result starts with the
// shorter one: noise(1001) is noise(1000) plus one byte. The bytes hardly compress, which is what
// the uncompressed cases rely on.
std::vector<std::uint8_t> noise(std::size_t size) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Repeats the four letters, so that a sample of it compresses far below the limit.
std::vector<std::uint8_t> text_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>("abcd"[i % 4]);
  return bytes;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are flushed
// before the path is returned. Writing to a name that exists replaces its content.
fs::path write(const orb::test::TempDir& dir, std::string_view name,
               const std::vector<std::uint8_t>& bytes) {
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The limit itself still counts as worthwhile: 900 of 1000 is exactly 90 percent and compresses,
// 901 does not. An empty sample gives no compression.
TEST(CompressVerdict, NinetyPercentOrLessIsWorthCompressing) {
  EXPECT_EQ(compress_verdict(1000, 900), Compression::Zstd);
  EXPECT_EQ(compress_verdict(1000, 901), Compression::None);
  EXPECT_EQ(compress_sample_worthwhile({}), Compression::None);
  EXPECT_EQ(compress_sample_worthwhile(text_bytes(4096)), Compression::Zstd);
  EXPECT_EQ(compress_sample_worthwhile(noise(4096)), Compression::None);
}

// Case is ignored and only the part after the last dot counts, so archive.tar.gz goes by gz. A
// name without a dot is taken as an extension itself, as with png, while a trailing dot leaves
// none. The two answers are independent: a JPEG is both a container and fit for a preview.
TEST(FileNameRules, ContainersAndPreviewsByExtension) {
  struct Case {
    const char* name;
    bool container;
    bool preview;
  };
  const Case cases[] = {
      {"movie.MKV", true, false},  {"scan.TIFF", false, true},  {"png", false, true},
      {".zip", true, false},       {"photo.JpG", true, true},   {"archive.tar.gz", true, false},
      {"notes.txt", false, false}, {"trailing.", false, false}, {"icon.ico", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_compressed_container(c.name), c.container) << c.name;
    EXPECT_EQ(has_preview_extension(c.name), c.preview) << c.name;
  }
}

TEST(PrepareFileOffer, SizeChunksPreviewAndCompressionFollowTheFile) {
  orb::test::TempDir dir("offer");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t chunks;
    Compression compression;
    std::optional<std::size_t> preview_len;
    bool sampled;
  };
  // Chunks round up, so 262145 bytes in chunks of 262144 make 2, and an empty file still counts as
  // 1. Sampling starts at 64 bytes and skips containers, which is why pic.png is not sampled but
  // scan.tiff is. A preview is the start of the file, up to 65536 bytes: all 100 of pic.png, the
  // first 65536 of the 70000 in scan.tiff, and none for an empty image.
  const Case cases[] = {
      {"small.txt", text_bytes(63), 1, Compression::None, std::nullopt, false},
      {"edge.txt", text_bytes(64), 1, Compression::Zstd, std::nullopt, true},
      {"empty.txt", {}, 1, Compression::None, std::nullopt, false},
      {"noise.bin", noise(262145), 2, Compression::None, std::nullopt, true},
      {"text.log", text_bytes(1 << 20), 4, Compression::Zstd, std::nullopt, true},
      {"movie.mkv", text_bytes(5000), 1, Compression::None, std::nullopt, false},
      {"scan.tiff", text_bytes(70000), 1, Compression::Zstd, 65536, true},
      {"pic.png", text_bytes(100), 1, Compression::None, 100, false},
      {"empty.png", {}, 1, Compression::None, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const fs::path path = write(dir, c.name, c.bytes);
    // Made anew for each case, so the count below sees the log lines of this file alone.
    log::ScopedCapture capture;
    const auto offer = prepare_file_offer_blocking(path, 262144);
    ASSERT_TRUE(offer) << offer.error().display();
    EXPECT_EQ(offer->file_name, c.name);
    EXPECT_EQ(offer->file_size, c.bytes.size()) << c.name;
    EXPECT_EQ(offer->total_chunks, c.chunks) << c.name;
    EXPECT_EQ(offer->compression, c.compression) << c.name;
    EXPECT_EQ(offer->preview.has_value(), c.preview_len.has_value()) << c.name;
    if (offer->preview && c.preview_len) {
      EXPECT_EQ(offer->preview->size(), *c.preview_len) << c.name;
      EXPECT_TRUE(std::equal(offer->preview->begin(), offer->preview->end(), c.bytes.begin()));
    }
    // The log line tells apart two ways to reach no compression: noise.bin was sampled and found
    // not worth it, movie.mkv was never sampled.
    EXPECT_EQ(capture.find("sampled payload compressibility").size(), c.sampled ? 1u : 0u)
        << c.name;
  }
}

TEST(PrepareFileOffer, OnlyUnreadableMetadataFailsAndAnUnreadableSampleSendsUncompressed) {
  orb::test::TempDir dir("offer");
  const auto missing = prepare_file_offer_blocking(dir / "gone.txt", 262144);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid path: " + (dir / "gone.txt").string() + ": No such file or directory");

  // A folder has metadata but cannot be read: the sample fails, the offer does not.
  fs::create_directory(dir / "folder.txt");
  log::ScopedCapture capture;
  const auto offer = prepare_file_offer_blocking(dir / "folder.txt", 262144);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_EQ(offer->compression, Compression::None);
  const auto warned =
      capture.find("could not sample payload for compressibility; sending uncompressed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("file"), "folder.txt");
  EXPECT_EQ(warned[0].field("error"), "Is a directory");
}

// Ten bytes in chunks of 4 are 4, 4 and 2, hence 3 chunks.
TEST(PrepareFileOffer, RunsOnTheBlockingPool) {
  orb::test::TempDir dir("offer");
  const fs::path path = write(dir, "a.txt", text_bytes(10));
  boost::asio::thread_pool pool(1);
  const auto offer = testing::run_to_end(prepare_file_offer(pool, path, 4));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->total_chunks, 3u);
  pool.join();
}

// Both times must lie at least a whole window before the read. Exactly one window is enough, and
// one nanosecond less is not. A change time after the read also fails, even when the modification
// time is old.
TEST(FileSettledBefore, OnlyAFileUnchangedForTheWholeWindowBeforeItsReadIsSettled) {
  using std::chrono::nanoseconds;
  const std::int64_t read_ns = 5'000'000'000'000;
  const std::int64_t window = nanoseconds(kSnapshotSettledFor).count();
  struct Case {
    const char* name;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    bool settled;
  };
  const Case cases[] = {
      {"both times a window old", read_ns - window, read_ns - window, true},
      {"both older", read_ns - 3 * window, read_ns - 2 * window, true},
      {"modified within the window", read_ns - window + 1, read_ns - 2 * window, false},
      {"metadata changed within the window", read_ns - 2 * window, read_ns - 1, false},
      {"changed after the read", read_ns - 2 * window, read_ns + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity identity;
    identity.modified_ns = c.modified_ns;
    identity.changed_ns = c.changed_ns;
    // The system clock may tick more coarsely than a nanosecond, hence the cast. The read time is
    // a whole 5000 seconds, so it loses nothing there and the one-nanosecond cases keep their
    // meaning.
    const std::chrono::system_clock::time_point read_at{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(read_ns))};
    EXPECT_EQ(file_settled_before(identity, read_at), c.settled);
  }
}

// The offer keeps the bytes its sample read only when asked to and when they are the
// whole of a settled file that fits one chunk.
TEST(PrepareFileOffer, KeepsTheContentOfASettledFileItsSampleReadWhole) {
  orb::test::TempDir dir("offer-content");
  const auto small = noise(1000);
  const fs::path settled = write(dir, "settled.bin", small);
  const fs::path tiny = write(dir, "tiny.bin", noise(kSmallestCompressedFile - 1));
  const fs::path container = write(dir, "settled.zip", small);
  const fs::path past_sample = write(dir, "big.bin", noise(kCompressionSampleLimit + 1));
  // Everything above has settled by the time the cases run; this one is written after.
  std::this_thread::sleep_for(kSnapshotSettledFor + std::chrono::milliseconds(100));
  // Must stay after the sleep: written earlier, it would have settled too and its content would be
  // kept.
  const fs::path fresh = write(dir, "fresh.bin", small);
  struct Case {
    const char* name;
    fs::path path;
    std::uint32_t chunk_size;
    bool keep;
    bool kept;
  };
  // The settled file has 1000 bytes, so it fits a chunk of 4096 but not one of 512. The tiny file
  // is one byte under the size that gets sampled, and the big one is one byte over what a sample
  // reads.
  const Case cases[] = {
      {"settled, fits a chunk", settled, 4096, true, true},
      {"not asked for", settled, 4096, false, false},
      {"larger than a chunk", settled, 512, true, false},
      {"too small to be sampled", tiny, 4096, true, false},
      {"an archive is not sampled", container, 4096, true, false},
      {"larger than the sample", past_sample, 262144, true, false},
      {"written just now", fresh, 4096, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = prepare_file_offer_blocking(c.path, c.chunk_size, c.keep);
    ASSERT_TRUE(offer) << offer.error().text();
    ASSERT_EQ(offer->content != nullptr, c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(offer->content->bytes, small);
    EXPECT_EQ(std::optional(offer->content->identity), file_identity_at(c.path));
    EXPECT_TRUE(file_snapshot_current(*offer->content, c.path));
    // This rewrites the file that later cases name as well. They expect no content, so they still
    // hold, but a new case that expects content after this one needs a file of its own.
    write(dir, "settled.bin", noise(1000 + 1));
    EXPECT_FALSE(file_snapshot_current(*offer->content, c.path)) << "the file grew";
  }
}

TEST(PrepareFileOffers, KeepTheFilesOrderAndFailWithTheFirstFileThatCannotBePrepared) {
  orb::test::TempDir dir("offers");
  // Sizes that tell the files apart; enough files for several runs of the pool.
  std::vector<fs::path> files;
  // File n holds n + 1 bytes, so an offer that lands in the wrong place shows by its size as well
  // as its name, and no file is empty.
  for (std::size_t n = 0; n < 70; ++n) {
    files.push_back(write(dir, "f" + std::to_string(n) + ".bin", noise(n + 1)));
  }
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<std::size_t> missing;  // files removed before the call
    std::optional<std::size_t> fails_at;
  };
  // With 12 and 60 both missing, the error must name 12, the earlier in the list, whichever run of
  // the pool fails first.
  const Case cases[] = {
      {"no files", 0, {}, std::nullopt},
      {"one file", 1, {}, std::nullopt},
      {"more than one run", 70, {}, std::nullopt},
      {"the earlier of two missing files, in different runs", 70, {12, 60}, 12},
      {"a missing file in the last run", 70, {69}, 69},
  };
  boost::asio::thread_pool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> paths(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(c.count));
    // The path is swapped for one that was never created, and the real file stays on disk for the
    // other cases. The index in the name lets the error text show which of two missing files was
    // reported.
    for (const std::size_t n : c.missing) paths[n] = dir / ("gone-" + std::to_string(n));
    const auto offers = testing::run_to_end(prepare_file_offers(pool, paths, 4));
    if (c.fails_at) {
      ASSERT_FALSE(offers);
      EXPECT_EQ(offers.error().kind(), ShareError::Kind::InvalidPath);
      EXPECT_NE(offers.error().text().find(paths[*c.fails_at].string()), std::string::npos)
          << offers.error().text();
      continue;
    }
    ASSERT_TRUE(offers) << offers.error().text();
    ASSERT_EQ(offers->size(), c.count);
    for (std::size_t n = 0; n < c.count; ++n) {
      EXPECT_EQ((*offers)[n].file_name, "f" + std::to_string(n) + ".bin");
      EXPECT_EQ((*offers)[n].file_size, n + 1);
    }
  }
  pool.join();
}

// The chunk count is taken as given and not worked out from the size, so that a case can state one
// that disagrees.
TransferOffer offer_of(std::uint64_t size, std::uint32_t chunk, std::uint64_t chunks,
                       Compression compression = Compression::None) {
  TransferOffer offer;
  offer.file_name = "f";
  offer.file_size = size;
  offer.chunk_size = chunk;
  offer.total_chunks = chunks;
  offer.compression = compression;
  return offer;
}

TEST(ManifestValidate, EachRefusalNamesItsValues) {
  struct Case {
    std::vector<TransferOffer> offers;
    std::optional<std::string> failure;
  };
  // No failure text means the manifest is accepted. A compressed offer may have chunks of exactly
  // 4194304 bytes, and one byte more is refused. An empty file passes only uncompressed. In the
  // last case the first offer is right, 1048576 / 262144 = 4, and the second needs 2 chunks but
  // states 1, so a check that stopped at the first offer would miss it.
  const Case cases[] = {
      {{}, "manifest describes no files"},
      {{offer_of(10, 0, 1)}, "offer has zero chunk_size"},
      {{offer_of(10, 4194304, 1, Compression::Zstd)}, std::nullopt},
      {{offer_of(10, 4194305, 1, Compression::Zstd)},
       "a compressed offer's chunk_size of 4194305 exceeds the 4194304-byte frame limit"},
      {{offer_of(0, 4096, 1, Compression::Zstd)},
       "an empty file cannot be offered compressed: the framing would put a frame where the "
       "receiver reads the hash trailer"},
      {{offer_of(0, 4096, 1)}, std::nullopt},
      {{offer_of(1 << 20, 262144, 4), offer_of(262145, 262144, 1)},
       "offer total_chunks 1 disagrees with file_size/chunk_size (expected 2)"},
  };
  for (const auto& c : cases) {
    const auto checked = manifest_validate(c.offers);
    if (!c.failure) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ShareError::protocol(*c.failure));
  }
}

}  // namespace
}  // namespace orb::share
