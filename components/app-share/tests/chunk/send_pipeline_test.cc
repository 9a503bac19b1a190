/*
 * Runs the send pipeline over temporary files and checks the chunks it hands out and the file
 * digest it gives at the end. A test fills in `SendPipelineParams`, starts the pipeline, asks for
 * chunks until there is none or a failure, and closes it; `drain` does this for tests that need no
 * say in between. Where timing, buffers or read errors matter, the params carry a replaced read or
 * seal function that logs, waits or answers falsely. Handed-out chunks are opened and decoded
 * again by `unseal` to compare them with the file.
 */
#include "orb/share/chunk/send_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coroutine_run.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

using testing::run_to_end;
using Bytes = std::vector<std::uint8_t>;

// Repeats a 44-character sentence, so the data compresses well, in contrast to `random_bytes`.
Bytes text_like(std::size_t size) {
  static constexpr std::string_view kWords = "the quick brown fox jumps over the lazy dog ";
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(kWords[i % kWords.size()]);
  return bytes;
}

// The fixed seed gives the same bytes on each run, and different seeds give files of one size with
// different content. One generator value is spent per byte and its low 8 bits are kept.
Bytes random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes)
    byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Tables of cases reuse one path, so truncation must drop the tail of a longer file from the row
// before. The stream closes on return, which puts the bytes in place before a pipeline opens the
// file.
void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The hash the Debian b3sum tool gives the file, as 64 hex digits.
std::string b3sum_of(const std::filesystem::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  // This starts a shell, which succeeds even when the tool is not installed; that case shows up
  // below as no output line.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "b3sum did not start";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // The failure texts are returned in place of a hash, so the caller's comparison fails and prints
  // the reason.
  if (!read) return "b3sum gave nothing";
  std::string hex(line);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' '))
    hex.pop_back();
  return hex;
}

// Sealers and `unseal` share this key, so a chunk opens only if the pipeline sealed it with the
// key it was given.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// `plain_len` counts file bytes before compression and sealing, so it can differ from the size of
// `bytes`.
struct ChunkSeen {
  std::uint64_t seq = 0;
  std::uint64_t plain_len = 0;
  Bytes bytes;  // as the pipeline handed them out
};

// `chunks` keeps what came before a failure. `digest` stays empty when the start fails, and
// otherwise holds whatever the close returned, which may also be nothing.
struct Drained {
  std::vector<ChunkSeen> chunks;
  std::optional<ShareError> failure;
  std::optional<proto::Blake3Digest> digest;
};

// Runs a pipeline to its end (or its first failure) and closes it.
boost::asio::awaitable<Drained> drain(SendPipelineParams params) {
  Drained drained;
  auto pipeline = co_await send_pipeline_start(std::move(params));
  // Without a started pipeline there is nothing to close, so this path returns at once.
  if (!pipeline) {
    drained.failure = pipeline.error();
    co_return drained;
  }
  for (;;) {
    // Each call has three outcomes: an error, a success without a value at the end of the file, or
    // a chunk.
    auto next = co_await send_pipeline_next(*pipeline);
    if (!next) {
      drained.failure = next.error();
      break;
    }
    if (!*next) break;
    auto& chunk = **next;
    // The bytes are copied because the pooled buffer is released when `next` goes out of scope at
    // the end of this turn.
    drained.chunks.push_back({chunk.sequence, chunk.plain_len,
                              Bytes(chunk.buffer.bytes().begin(), chunk.buffer.bytes().end())});
  }
  // Reached after a failure as well as after a normal end, so tests can check that a failed
  // pipeline gives no digest.
  drained.digest = co_await send_pipeline_close(*pipeline);
  co_return drained;
}

// Undoes sealing and compression of one handed-out chunk.
Bytes unseal(Bytes sealed, std::optional<crypto::CipherSuite> suite, std::uint32_t file_index,
             std::uint64_t seq, Compression compression, std::uint64_t plain_len) {
  if (suite) {
    // Chunks are compressed first and sealed second, so opening has to come before decoding. The
    // file index and sequence must be those used for sealing.
    auto opened =
        crypto::aead_open_in_place(*suite, kKey, crypto::ChunkPosition{file_index, seq}, sealed);
    EXPECT_TRUE(opened.has_value()) << "chunk " << seq << " did not open";
  }
  ByteBuffer plain;
  // `plain_len` tells the decoder how many bytes the chunk must expand to, so a chunk labelled
  // with a wrong length shows up here.
  auto decoded = chunk_payload_decode(compression, sealed, plain_len, plain);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().display());
  return Bytes(plain.begin(), plain.end());
}

// Gives each test its own directory and its own pool for blocking work.
class SendPipelineTest : public ::testing::Test {
 protected:
  SendPipelineParams params_for(const std::filesystem::path& path, std::uint64_t size,
                                std::uint32_t chunk_size, std::size_t depth) {
    SendPipelineParams params;
    params.path = path;
    params.file_size = size;
    params.chunk_size = chunk_size;
    params.depth = depth;
    // The params hold a plain pointer to the fixture's pool, so a pipeline must not be used after
    // the fixture is gone.
    params.blocking = &blocking_;
    return params;
  }

  test::TempDir dir_{"send-pipeline"};
  // Declared after `dir_` and so destroyed before it: the pool's threads are joined while the
  // directory still exists. The ordering test needs more than one thread here, as one seal job
  // blocks until another has run.
  boost::asio::thread_pool blocking_{3};
};

// One row of the geometry table. `file_bytes` and `offered` differ when the file shrank after its
// size was announced; `seqs` and `lengths` are the expected chunk numbers and plain lengths, in
// order.
struct GeometryCase {
  std::string name;
  std::size_t file_bytes;  // on disk
  std::uint64_t offered;   // the size the pipeline is told
  std::uint32_t chunk_size;
  std::uint64_t start_chunk;
  std::size_t depth;
  Compression compression;
  std::optional<crypto::CipherSuite> suite;
  bool text;
  std::vector<std::uint64_t> seqs;
  std::vector<std::uint64_t> lengths;
};

TEST_F(SendPipelineTest, ChunkGeometryContentAndDigestFollowTheFile) {
  using crypto::CipherSuite;
  constexpr std::uint32_t K = 262144;
  // The offered size fixes the number of chunks and the file on disk fixes their lengths. With 13
  // bytes offered, 10 on disk and chunks of 4, there are four chunks of 4, 4, 2 and 0 bytes. An
  // empty file still gives one empty chunk from chunk 0, so that something is sent, but none when
  // resumed at chunk 1.
  const std::vector<GeometryCase> cases = {
      {"empty file from chunk 0", 0, 0, 4, 0, 4, Compression::None, std::nullopt, true, {0}, {0}},
      {"empty file from chunk 0, zstd and sealed",
       0,
       0,
       4,
       0,
       4,
       Compression::Zstd,
       CipherSuite::ChaCha20Poly1305,
       true,
       {0},
       {0}},
      {"empty file from chunk 1", 0, 0, 4, 1, 4, Compression::None, std::nullopt, true, {}, {}},
      {"10 bytes in 4-byte chunks",
       10,
       10,
       4,
       0,
       4,
       Compression::None,
       std::nullopt,
       true,
       {0, 1, 2},
       {4, 4, 2}},
      {"10 bytes resumed at chunk 1",
       10,
       10,
       4,
       1,
       4,
       Compression::None,
       std::nullopt,
       true,
       {1, 2},
       {4, 2}},
      {"exactly 3 chunks",
       12,
       12,
       4,
       0,
       2,
       Compression::None,
       std::nullopt,
       false,
       {0, 1, 2},
       {4, 4, 4}},
      {"3 chunks and 1 byte",
       13,
       13,
       4,
       0,
       2,
       Compression::None,
       std::nullopt,
       false,
       {0, 1, 2, 3},
       {4, 4, 4, 1}},
      {"shortened by 3 bytes after the offer",
       10,
       13,
       4,
       0,
       4,
       Compression::None,
       std::nullopt,
       false,
       {0, 1, 2, 3},
       {4, 4, 2, 0}},
      {"text in zstd, ChaCha20",
       3 * K + 5,
       3 * K + 5,
       K,
       0,
       2,
       Compression::Zstd,
       CipherSuite::ChaCha20Poly1305,
       true,
       {0, 1, 2, 3},
       {K, K, K, 5}},
      {"random, AES-GCM, depth 1",
       2 * K + 1,
       2 * K + 1,
       K,
       0,
       1,
       Compression::None,
       CipherSuite::Aes256Gcm,
       false,
       {0, 1, 2},
       {K, K, 1}},
      {"random in zstd resumed at chunk 3",
       5 * K,
       5 * K,
       K,
       3,
       4,
       Compression::Zstd,
       CipherSuite::Aes256Gcm,
       false,
       {3, 4},
       {K, K}},
      // From four chunks of a power of two KiB on, the chunks are hashed apart.
      {"eight chunks and 9 bytes resumed at chunk 2, AES-GCM",
       8 * K + 9,
       8 * K + 9,
       K,
       2,
       4,
       Compression::None,
       CipherSuite::Aes256Gcm,
       false,
       {2, 3, 4, 5, 6, 7, 8},
       {K, K, K, K, K, K, 9}},
      {"exactly five chunks of 64 KiB in zstd",
       5 * 65536,
       5 * 65536,
       65536,
       0,
       3,
       Compression::Zstd,
       std::nullopt,
       true,
       {0, 1, 2, 3, 4},
       {65536, 65536, 65536, 65536, 65536}},
      {"shortened into its fifth chunk after the offer",
       4 * K + 100,
       6 * K,
       K,
       0,
       4,
       Compression::None,
       CipherSuite::ChaCha20Poly1305,
       false,
       {0, 1, 2, 3, 4, 5},
       {K, K, K, K, 100, 0}},
      {"six chunks of 3000 bytes, no power of two",
       6 * 3000 + 1,
       6 * 3000 + 1,
       3000,
       1,
       4,
       Compression::None,
       std::nullopt,
       false,
       {1, 2, 3, 4, 5, 6},
       {3000, 3000, 3000, 3000, 3000, 1}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto path = dir_ / "file";
    // Text and random content give the zstd rows both data that shrinks and data that does not.
    const Bytes content = row.text ? text_like(row.file_bytes) : random_bytes(row.file_bytes);
    write_file(path, content);

    auto params = params_for(path, row.offered, row.chunk_size, row.depth);
    params.start_chunk = row.start_chunk;
    // The two start fields must agree: resuming at chunk 3 with chunks of 262144 means offset
    // 786432.
    params.start_offset = row.start_chunk * row.chunk_size;
    params.compression = row.compression;
    if (row.suite) params.sealer = chunk_sealer(*row.suite, kKey, 0);
    // A resumed send has hashed the prefix it skips.
    const auto prefix = std::min<std::size_t>(params.start_offset, content.size());
    // The prefix is clamped for the empty file resumed at chunk 1, whose start offset is 4 though
    // it has no bytes. Without this update the digest of a resumed send would cover only the tail
    // and not match the whole file.
    params.hasher.update(std::span(content.data(), prefix));

    auto drained = run_to_end(drain(std::move(params)));
    ASSERT_FALSE(drained.failure.has_value()) << drained.failure->display();
    std::vector<std::uint64_t> seqs, lengths;
    for (const auto& chunk : drained.chunks) {
      seqs.push_back(chunk.seq);
      lengths.push_back(chunk.plain_len);
      // Both ends are clamped to the file on disk. In the row shortened by 3 bytes, chunk 3 would
      // begin at 12 but the file ends at 10, so the range is 10 to 10 and the chunk must be empty.
      const auto begin = std::min<std::size_t>((chunk.seq) * row.chunk_size, content.size());
      const auto end = std::min<std::size_t>(begin + chunk.plain_len, content.size());
      EXPECT_EQ(unseal(chunk.bytes, row.suite, 0, chunk.seq, row.compression, chunk.plain_len),
                Bytes(content.begin() + static_cast<std::ptrdiff_t>(begin),
                      content.begin() + static_cast<std::ptrdiff_t>(end)))
          << "chunk " << chunk.seq;
    }
    EXPECT_EQ(seqs, row.seqs);
    EXPECT_EQ(lengths, row.lengths);
    ASSERT_TRUE(drained.digest.has_value());
    // The expected hash comes from a separate tool reading the whole file, so a mistake shared by
    // the pipeline and its hashing library would still show.
    EXPECT_EQ(proto::blake3_hex(*drained.digest), b3sum_of(path));
  }
}

TEST_F(SendPipelineTest, ChunksComeOutInFileOrderWhateverOrderTheirJobsFinish) {
  const auto path = dir_ / "file";
  write_file(path, random_bytes(6 * 64));
  // A run's chunks are sealed one after another by one job; at depth 1 every run is
  // one chunk, so chunk 1 is sealed by a job of its own, and chunk 0's job cannot
  // finish before it has.
  auto chunk_one_done = std::make_shared<std::promise<void>>();
  // Held by shared pointers, as the seal function keeps copies and runs outside this test's own
  // thread.
  auto finished = std::make_shared<std::vector<std::uint64_t>>();
  auto finished_mutex = std::make_shared<std::mutex>();
  // The future is shared because a plain one cannot be copied along with the lambda that captures
  // it.
  auto seal = std::make_shared<const ChunkSealFn>(
      [=, waiter = chunk_one_done->get_future().share()](
          std::uint64_t seq, ByteBuffer& bytes) -> tl::expected<void, ShareError> {
        // Chunk 0's job holds its thread while it waits, so another thread has to be free to seal
        // chunk 1, or neither would finish.
        if (seq == 0) waiter.wait();
        // Marks the sealed bytes with their own chunk number, which the check on the last byte
        // reads back.
        bytes.push_back(static_cast<std::uint8_t>(seq));
        std::lock_guard lock(*finished_mutex);
        finished->push_back(seq);
        // Signalled after the entry for chunk 1 is in the list. The other way round, chunk 0 could
        // wake and be recorded first, and the final comparison would fail by chance.
        if (seq == 1) chunk_one_done->set_value();
        return {};
      });
  auto params = params_for(path, 6 * 64, 64, 1);
  params.sealer = seal;

  auto drained = run_to_end(drain(std::move(params)));
  ASSERT_FALSE(drained.failure.has_value());
  std::vector<std::uint64_t> seqs;
  for (const auto& chunk : drained.chunks) {
    seqs.push_back(chunk.seq);
    EXPECT_EQ(chunk.bytes.back(), chunk.seq) << "each slot holds its own chunk";
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  // Chunk 1 finished before chunk 0 (a later chunk may have finished before either).
  const auto at = [&](std::uint64_t seq) {
    return std::find(finished->begin(), finished->end(), seq) - finished->begin();
  };
  // Checked before the positions are compared, because a chunk absent from the list would get the
  // end position and could pass as merely late.
  ASSERT_EQ(finished->size(), 6u);
  EXPECT_LT(at(1), at(0));
}

// Entries with the same index in the three vectors belong to the same read, and the mutex keeps
// them together. `next_calls` is atomic because the consumer raises it while reads go on in other
// threads.
struct ReadLog {
  std::mutex mutex;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> next_calls_at_read;
  std::vector<const std::uint8_t*> destinations;
  std::atomic<std::uint64_t> next_calls{0};
};

// Wraps the real positioned read and notes each call first. The returned function shares ownership
// of the log, so a read that is still running never outlives it.
ChunkReadFn logged_read(std::shared_ptr<ReadLog> log) {
  return [log](int descriptor, std::span<std::uint8_t> destination,
               std::uint64_t offset) -> tl::expected<std::size_t, proto::IoError> {
    {
      std::lock_guard lock(log->mutex);
      log->offsets.push_back(offset);
      log->next_calls_at_read.push_back(log->next_calls.load());
      log->destinations.push_back(destination.data());
    }
    // The lock is already released here, so logging does not make the reads themselves wait for
    // each other.
    return chunk_pread(descriptor, destination, offset);
  };
}

TEST_F(SendPipelineTest, TheReaderRunsAtMostDepthChunksAheadOfTheUser) {
  constexpr std::uint32_t kChunk = 16;
  constexpr std::uint64_t kChunks = 12;
  const auto path = dir_ / "file";
  write_file(path, random_bytes(kChunk * kChunks));
  for (std::size_t depth : {1u, 4u}) {
    SCOPED_TRACE(depth);
    auto log = std::make_shared<ReadLog>();
    auto params = params_for(path, kChunk * kChunks, kChunk, depth);
    params.read = logged_read(log);
    auto body = [&]() -> boost::asio::awaitable<std::uint64_t> {
      auto pipeline = co_await send_pipeline_start(std::move(params));
      std::uint64_t received = 0;
      for (;;) {
        // A slow user: the reader gets as far ahead as it is let.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // Counted before the wait and not after it. Taking a chunk can let the reader go on at
        // once, and that read must find this call already counted, or the bound below would be one
        // too tight.
        log->next_calls.fetch_add(1);
        auto next = co_await send_pipeline_next(*pipeline);
        if (!next || !*next) break;
        ++received;
      }
      co_await send_pipeline_close(*pipeline);
      co_return received;
    };
    EXPECT_EQ(run_to_end(body()), kChunks);
    // Twelve reads for twelve chunks: none was read twice, and there was no extra read to find the
    // end.
    ASSERT_EQ(log->offsets.size(), kChunks);
    for (std::size_t i = 0; i < log->offsets.size(); ++i) {
      // Worked through at depth 4: a read logged after one call to next may be for chunk 5 at
      // most, which is offset 80. At depth 1 the same call allows chunk 2, offset 32.
      const std::uint64_t chunk = log->offsets[i] / kChunk;
      // Slot `chunk` - 1 was queued before this read, behind at most `depth` slots the
      // user had not taken yet.
      EXPECT_LE(chunk, log->next_calls_at_read[i] + depth) << "read of chunk " << chunk;
    }
  }
}

TEST_F(SendPipelineTest, ChunkBytesAreReadStraightIntoTheBufferThatIsHandedOut) {
  const auto path = dir_ / "file";
  write_file(path, random_bytes(5 * 100));
  auto log = std::make_shared<ReadLog>();
  // No compression is set, since compressing writes into a second buffer and the addresses would
  // then differ for a good reason.
  auto params = params_for(path, 5 * 100, 100, 2);
  params.read = logged_read(log);
  // The sealer stays in on purpose: the tag it adds has to fit into room the buffer already has,
  // as growing would move the bytes to a new address.
  params.sealer = chunk_sealer(crypto::CipherSuite::ChaCha20Poly1305, kKey, 0);
  auto body = [&]() -> boost::asio::awaitable<std::vector<const std::uint8_t*>> {
    std::vector<const std::uint8_t*> handed_out;
    auto pipeline = co_await send_pipeline_start(std::move(params));
    for (;;) {
      auto next = co_await send_pipeline_next(*pipeline);
      if (!next || !*next) break;
      // Just the address is kept, and the buffer goes back at the end of the turn. A later chunk
      // may reuse it, which is harmless because the log then repeats the same address at the same
      // place.
      handed_out.push_back((*next)->buffer.data());
    }
    co_await send_pipeline_close(*pipeline);
    co_return handed_out;
  };
  const auto handed_out = run_to_end(body());
  EXPECT_EQ(handed_out, log->destinations) << "sealed in place, never copied";
}

TEST_F(SendPipelineTest, ClosingEarlyStopsTheReaderAndReturnsNoDigest) {
  constexpr std::uint32_t kChunk = 4096;
  constexpr std::uint64_t kChunks = 64;
  const auto path = dir_ / "file";
  write_file(path, random_bytes(kChunk * kChunks));
  auto log = std::make_shared<ReadLog>();
  auto params = params_for(path, kChunk * kChunks, kChunk, 4);
  params.read = logged_read(log);
  params.compression = Compression::Zstd;
  params.sealer = chunk_sealer(crypto::CipherSuite::Aes256Gcm, kKey, 0);
  // A weak pointer watches the pool without keeping it alive, so that expiry proves that every
  // other owner has let go.
  std::weak_ptr<ChunkBufferPool> pool;
  auto body = [&]() -> boost::asio::awaitable<std::optional<proto::Blake3Digest>> {
    auto pipeline = co_await send_pipeline_start(std::move(params));
    pool = pipeline->buffer_pool();
    for (int i = 0; i < 2; ++i) {
      auto next = co_await send_pipeline_next(*pipeline);
      EXPECT_TRUE(next && *next);
    }
    // Two of 64 chunks were taken, so the file was not read to its end and no digest can stand for
    // it.
    co_return co_await send_pipeline_close(*pipeline);
  };
  EXPECT_FALSE(run_to_end(body()).has_value());
  // Waits for jobs still running on the pool. After this no read can add to the log, so it is
  // looked at without its mutex, and a job's hold on the buffers has ended too.
  blocking_.join();
  EXPECT_LE(log->offsets.size(), 2u + 4u + 1u) << "two taken, four queued, one in hand";
  EXPECT_TRUE(pool.expired()) << "no task or job still holds the pipeline's buffers";
}

TEST_F(SendPipelineTest, CancellingHandsOutWhatWasQueuedThenEnds) {
  constexpr std::uint32_t kChunk = 64;
  constexpr std::uint64_t kChunks = 200;
  const auto path = dir_ / "file";
  write_file(path, random_bytes(kChunk * kChunks));
  auto params = params_for(path, kChunk * kChunks, kChunk, 4);
  // Copied before the params are moved into the pipeline; the copy acts on the same cancellation.
  rt::CancelToken cancel = params.cancel;
  auto body = [&]() -> boost::asio::awaitable<Drained> {
    Drained drained;
    auto pipeline = co_await send_pipeline_start(std::move(params));
    for (;;) {
      auto next = co_await send_pipeline_next(*pipeline);
      if (!next || !*next) break;
      // The bytes are left out, because this test looks at the sequence numbers and at how many
      // chunks came.
      drained.chunks.push_back({(*next)->sequence, (*next)->plain_len, {}});
      // The loop goes on after the cancel, since the chunks queued by then must still come out
      // before the end.
      if (drained.chunks.size() == 3) cancel.cancel();
    }
    drained.digest = co_await send_pipeline_close(*pipeline);
    co_return drained;
  };
  auto drained = run_to_end(body());
  EXPECT_LT(drained.chunks.size(), kChunks);
  // Three taken before the cancel, the four slots of the queue, and the run of two the
  // reader was queueing when the cancel came.
  EXPECT_LE(drained.chunks.size(), 3u + 4u + 2u);
  // At most 9 of the 200 chunks may come, and they must be 0, 1, 2 and so on without a gap:
  // cancelling cuts the end off and drops nothing in between.
  for (std::size_t i = 0; i < drained.chunks.size(); ++i)
    EXPECT_EQ(drained.chunks[i].seq, i);
  EXPECT_FALSE(drained.digest.has_value());
}

// A read that gives `answer` at `offset` and reads the file everywhere else.
ChunkReadFn read_answering_at(std::uint64_t offset,
                              tl::expected<std::size_t, proto::IoError> answer) {
  // The offset is absolute in the file, so a multiple of the chunk size picks the read that begins
  // that chunk. An answer of 0 leaves the destination untouched and looks like the end of the
  // file.
  return [offset, answer](int descriptor, std::span<std::uint8_t> destination,
                          std::uint64_t at) -> tl::expected<std::size_t, proto::IoError> {
    if (at == offset) return answer;
    return chunk_pread(descriptor, destination, at);
  };
}

TEST_F(SendPipelineTest, AReadFailureIsIoAtItsChunkAndEndsThePipeline) {
  constexpr std::uint32_t kChunk = 32;
  const auto path = dir_ / "file";
  write_file(path, random_bytes(kChunk * 6));
  auto params = params_for(path, kChunk * 6, kChunk, 4);
  // 2 * 32 = 64 is where chunk 2 begins, so chunks 0 and 1 are read normally.
  params.read = read_answering_at(2 * kChunk, tl::unexpected(proto::IoError::from_errno(EIO)));
  auto body = [&]() -> boost::asio::awaitable<Drained> {
    Drained drained;
    auto pipeline = co_await send_pipeline_start(std::move(params));
    // Four calls are made whatever they return, unlike in `drain`, which stops at the first
    // failure. The fourth looks past the failure: a chunk handed out there would raise the count
    // to 3.
    for (int call = 0; call < 4; ++call) {
      auto next = co_await send_pipeline_next(*pipeline);
      if (!next) {
        drained.failure = next.error();
      } else if (*next) {
        drained.chunks.push_back({(*next)->sequence, (*next)->plain_len, {}});
      }
    }
    drained.digest = co_await send_pipeline_close(*pipeline);
    co_return drained;
  };
  auto drained = run_to_end(body());
  ASSERT_EQ(drained.chunks.size(), 2u) << "chunks 0 and 1, then the failure, then nothing";
  ASSERT_TRUE(drained.failure.has_value());
  EXPECT_EQ(*drained.failure, ShareError::io(proto::IoError::from_errno(EIO)));
  EXPECT_FALSE(drained.digest.has_value());
}

// A chunk read short and then a whole one after it: the file grew while it was read.
// Its bytes no longer line up with the chunks' places in the file hash, so there is
// no digest rather than a wrong one.
TEST_F(SendPipelineTest, AShortChunkBeforeWholeOnesGivesNoDigest) {
  constexpr std::uint32_t kChunk = 65536;
  const auto path = dir_ / "file";
  write_file(path, random_bytes(kChunk * 6));
  auto params = params_for(path, kChunk * 6, kChunk, 4);
  // Chunk 2 claims to have no bytes while chunk 3 reads in full, which a file that only shrank
  // could not do.
  params.read = read_answering_at(2 * kChunk, 0);
  auto drained = run_to_end(drain(std::move(params)));
  ASSERT_FALSE(drained.failure.has_value());
  std::vector<std::uint64_t> lengths;
  for (const auto& chunk : drained.chunks) lengths.push_back(chunk.plain_len);
  // The empty chunk keeps its place and the later ones keep their numbers, so the pipeline ends
  // without an error and the missing digest is the one sign of the change.
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{kChunk, kChunk, 0, kChunk, kChunk, kChunk}));
  EXPECT_FALSE(drained.digest.has_value());
}

// A file of one chunk with a snapshot taken earlier: the snapshot's bytes go out only
// while its path still names the same unchanged file, and only for a pipeline from the
// file's start; otherwise the file is read. The snapshot's bytes differ from the file's,
// so the chunk shows which were sent.
TEST_F(SendPipelineTest, AOneChunkFileIsSentFromItsSnapshotOnlyWhileItStandsForTheFile) {
  enum class Change { None, Modified, Replaced, Resized, Removed };
  // `change` is what happens to the path after the snapshot was taken, and `from_snapshot` says
  // whose bytes must be in the chunk.
  struct Case {
    std::string name;
    Change change;
    std::uint32_t chunk_size;
    std::uint64_t start_chunk;
    Compression compression;
    bool from_snapshot;
  };
  constexpr std::size_t kSize = 1000;
  // The resumed row uses chunks of 600, so chunk 1 starts at offset 600 and carries the last 400
  // of the 1000 bytes. It is still a single chunk, which leaves the start position as the reason
  // to read the file.
  const std::vector<Case> cases = {
      {"unchanged", Change::None, 4096, 0, Compression::None, true},
      {"unchanged, compressed", Change::None, 4096, 0, Compression::Zstd, true},
      {"written since (same size)", Change::Modified, 4096, 0, Compression::None, false},
      {"replaced by another file", Change::Replaced, 4096, 0, Compression::None, false},
      {"grown since", Change::Resized, 4096, 0, Compression::None, false},
      {"resumed past the start", Change::None, 600, 1, Compression::None, false},
      {"removed", Change::Removed, 4096, 0, Compression::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "one-chunk";
    const Bytes on_disk = random_bytes(kSize, 11);
    write_file(path, on_disk);
    auto identity = file_identity_at(path);
    ASSERT_TRUE(identity.has_value());
    // The identity is the real file's but the bytes are text of the same size, so neither the size
    // nor an error can hide which source was used.
    auto snapshot = std::make_shared<FileSnapshot>(FileSnapshot{*identity, text_like(kSize)});
    // Follows what the path holds after the change, for the rows that must read the file.
    Bytes now = on_disk;
    if (c.change == Change::Modified) {
      // Moving the recorded time back by one nanosecond stands in for a later write. An actual
      // rewrite could land on the same timestamp when the file system's clock is coarse.
      snapshot->identity.modified_ns -= 1;  // as if the write came after the snapshot
    } else if (c.change == Change::Replaced) {
      now = random_bytes(kSize, 12);
      write_file(dir_ / "replacement", now);
      // The rename puts a different file of equal size under the same path, so the size alone
      // cannot reveal the change.
      std::filesystem::rename(dir_ / "replacement", path);
    } else if (c.change == Change::Resized) {
      // The file grows to 1001 bytes while the params still offer 1000, so the chunk must hold the
      // first 1000 bytes of the new content.
      now = random_bytes(kSize + 1, 13);
      write_file(path, now);
    } else if (c.change == Change::Removed) {
      std::filesystem::remove(path);
    }

    const std::uint64_t start_offset = c.start_chunk * c.chunk_size;
    auto params = params_for(path, kSize, c.chunk_size, 4);
    params.start_chunk = c.start_chunk;
    params.start_offset = start_offset;
    params.compression = c.compression;
    params.sealer = chunk_sealer(crypto::CipherSuite::ChaCha20Poly1305, kKey, 0);
    params.snapshot = snapshot;
    auto drained = run_to_end(drain(std::move(params)));
    // A removed file fails with ENOENT even though the snapshot still has bytes: the snapshot
    // never stands in for a path that names nothing.
    if (c.change == Change::Removed) {
      ASSERT_TRUE(drained.failure.has_value());
      EXPECT_EQ(*drained.failure, ShareError::io(proto::IoError::from_errno(ENOENT)));
      continue;
    }
    ASSERT_FALSE(drained.failure.has_value()) << drained.failure->display();
    ASSERT_EQ(drained.chunks.size(), 1u);
    const Bytes& source = c.from_snapshot ? snapshot->bytes : now;
    const auto first = static_cast<std::ptrdiff_t>(start_offset);
    // Ends at the offered size and not at the end of `source`, which is one byte longer in the
    // grown row.
    const Bytes expected(source.begin() + first, source.begin() + static_cast<std::ptrdiff_t>(kSize));
    const ChunkSeen& chunk = drained.chunks[0];
    EXPECT_EQ(chunk.seq, c.start_chunk);
    EXPECT_EQ(chunk.plain_len, expected.size());
    EXPECT_EQ(unseal(chunk.bytes, crypto::CipherSuite::ChaCha20Poly1305, 0, chunk.seq,
                     c.compression, chunk.plain_len),
              expected);
    // The resumed row is left out because its hasher was not fed the 600 bytes before the start,
    // so its digest would not be that of the whole file.
    if (c.start_chunk == 0) {
      proto::Blake3Hasher hasher;
      hasher.update(std::span<const std::uint8_t>(expected));
      EXPECT_EQ(drained.digest, std::optional(hasher.finalize())) << "the digest covers what was sent";
    }
  }
}

TEST_F(SendPipelineTest, AOneChunkFileWhoseReadFailsFailsItsChunkAndGivesNoDigest) {
  const auto path = dir_ / "file";
  write_file(path, random_bytes(100));
  // 100 bytes with chunks of 4096 make a single chunk, so the failing read at offset 0 is the only
  // one needed.
  auto params = params_for(path, 100, 4096, 4);
  params.read = read_answering_at(0, tl::unexpected(proto::IoError::from_errno(EIO)));
  auto drained = run_to_end(drain(std::move(params)));
  EXPECT_TRUE(drained.chunks.empty());
  ASSERT_TRUE(drained.failure.has_value());
  EXPECT_EQ(*drained.failure, ShareError::io(proto::IoError::from_errno(EIO)));
  // `drain` closes the pipeline after the failure too, so this is the close's own answer and not a
  // value that was never asked for.
  EXPECT_FALSE(drained.digest.has_value());
}

// A caller with a thread of its own reads and seals a small one-chunk file there; any
// other pipeline reads on the pool. Either way the chunk, its failure and the digest
// are the same.
TEST_F(SendPipelineTest, OnlyASmallOneChunkFileIsReadOnACallersOwnThread) {
  // `own_thread` is what the caller claims about its thread, and `on_caller` is whether the read
  // must then happen there.
  struct Case {
    std::string name;
    bool own_thread;
    std::size_t size;
    std::uint32_t chunk_size;
    bool read_fails;
    bool on_caller;
  };
  // The rows at `kSendOnCallerLimit` and one byte past it fix the limit as inclusive. The row with
  // chunks of 600 splits 1000 bytes into 600 and 400, so a small file alone is not enough: it must
  // also fit one chunk.
  const std::vector<Case> cases = {
      {"own thread, small file", true, 1000, 4096, false, true},
      {"own thread, at the limit", true, kSendOnCallerLimit, 262144, false, true},
      {"own thread, past the limit", true, kSendOnCallerLimit + 1, 262144, false, false},
      {"own thread, two chunks", true, 1000, 600, false, false},
      {"own thread, the read fails", true, 1000, 4096, true, true},
      {"shared thread, small file", false, 1000, 4096, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "file";
    const Bytes content = random_bytes(c.size, 21);
    write_file(path, content);
    struct ReadThreads {
      std::mutex mutex;
      std::vector<std::thread::id> ids;
    };
    // Shared with the read function, which may run on a pool thread; the mutex guards the list for
    // the same reason.
    auto read_on = std::make_shared<ReadThreads>();
    auto params = params_for(path, c.size, c.chunk_size, 4);
    params.own_thread = c.own_thread;
    params.sealer = chunk_sealer(crypto::CipherSuite::ChaCha20Poly1305, kKey, 0);
    params.read = [read_on, fails = c.read_fails](int descriptor, std::span<std::uint8_t> to,
                                                  std::uint64_t at)
        -> tl::expected<std::size_t, proto::IoError> {
      {
        std::lock_guard lock(read_on->mutex);
        read_on->ids.push_back(std::this_thread::get_id());
      }
      if (fails) return tl::unexpected(proto::IoError::from_errno(EIO));
      return chunk_pread(descriptor, to, at);
    };
    auto drained = run_to_end(drain(std::move(params)));
    // Guards the `front()` below, which must not be called on an empty list. It holds in the
    // failing row as well, since the thread is noted before the error is returned.
    ASSERT_FALSE(read_on->ids.empty());
    // `run_to_end` is called from this thread, so a read done on the caller's side carries this
    // thread's id and one handed to the pool does not.
    EXPECT_EQ(read_on->ids.front() == std::this_thread::get_id(), c.on_caller);
    if (c.read_fails) {
      ASSERT_TRUE(drained.failure.has_value());
      EXPECT_EQ(*drained.failure, ShareError::io(proto::IoError::from_errno(EIO)));
      EXPECT_FALSE(drained.digest.has_value());
      continue;
    }
    ASSERT_FALSE(drained.failure.has_value()) << drained.failure->display();
    Bytes sent;
    for (const ChunkSeen& chunk : drained.chunks) {
      const Bytes plain = unseal(chunk.bytes, crypto::CipherSuite::ChaCha20Poly1305, 0,
                                 chunk.seq, Compression::None, chunk.plain_len);
      // Joining the opened chunks in the order they came rebuilds the file, for the two-chunk row
      // as well.
      sent.insert(sent.end(), plain.begin(), plain.end());
    }
    EXPECT_EQ(sent, content);
    proto::Blake3Hasher hasher;
    hasher.update(std::span<const std::uint8_t>(content));
    EXPECT_EQ(drained.digest, std::optional(hasher.finalize()));
  }
}

TEST_F(SendPipelineTest, AFileThatCannotBeOpenedFailsTheStart) {
  // Nothing creates this path, so opening it gives ENOENT, and `drain` passes the error on without
  // asking for a chunk or closing.
  auto drained = run_to_end(drain(params_for(dir_ / "missing", 10, 4, 4)));
  ASSERT_TRUE(drained.failure.has_value());
  EXPECT_EQ(*drained.failure, ShareError::io(proto::IoError::from_errno(ENOENT)));
}

// However many chunks pass, no more buffers are out at once than can be in
// flight: the depth's queued chunks, the one the user awaits, the one being read
// and the one the user still holds; a compressing job briefly holds a second one.
// (How many the pool allocated is not bounded by this: it keeps fewer spares than
// a compressing pipeline can hold at once, so a burst of returns frees some.)
TEST_F(SendPipelineTest, ThousandChunksNeedNoMoreBuffersThanAreInFlight) {
  constexpr std::uint32_t kChunk = 4096;
  constexpr std::uint64_t kChunks = 1000;
  constexpr std::size_t kDepth = 4;
  const auto path = dir_ / "file";
  write_file(path, random_bytes(kChunk * kChunks));
  struct Case {
    Compression compression;
    // The highest number of buffers allowed out at one time. At depth 4 that is 7 without
    // compression: four queued, one awaited, one being read and one held. With zstd it is 12,
    // which leaves room for the four queued and the awaited one to hold two each, plus the last
    // two.
    std::size_t most_buffers;
  };
  for (const auto& row :
       {Case{Compression::None, kDepth + 3}, Case{Compression::Zstd, 2 * kDepth + 4}}) {
    SCOPED_TRACE(static_cast<int>(row.compression));
    auto params = params_for(path, kChunk * kChunks, kChunk, kDepth);
    params.compression = row.compression;
    params.sealer = chunk_sealer(crypto::CipherSuite::ChaCha20Poly1305, kKey, 0);
    auto body = [&]() -> boost::asio::awaitable<std::pair<std::uint64_t, std::size_t>> {
      auto pipeline = co_await send_pipeline_start(std::move(params));
      std::uint64_t taken = 0;
      // The count goes up after a full turn, so the call that finds the end is not counted as a
      // chunk.
      for (;; ++taken) {
        auto next = co_await send_pipeline_next(*pipeline);
        if (!next || !*next) break;
      }
      // Read before the close, while the pipeline can still be asked for its pool. It is a peak
      // and not a current count, so it covers the whole run although most buffers are back by now.
      const std::size_t peak = pipeline->buffer_pool()->peak_in_use_count();
      co_await send_pipeline_close(*pipeline);
      co_return std::pair(taken, peak);
    };
    const auto [taken, peak] = run_to_end(body());
    EXPECT_EQ(taken, kChunks);
    EXPECT_LE(peak, row.most_buffers);
  }
}

// Files sent side by side may draw on one pool: each pipeline takes its buffers from
// it, the chunks stay each file's own, and the spares left once both ended are the
// pool's limit at most, however many pipelines returned buffers to it.
TEST_F(SendPipelineTest, PipelinesGivenOnePoolTakeTheirBuffersFromIt) {
  constexpr std::uint32_t kChunk = 4096;
  constexpr std::uint64_t kChunks = 50;
  constexpr std::size_t kDepth = 4;
  const std::array<Bytes, 2> contents = {random_bytes(kChunk * kChunks, 1),
                                         random_bytes(kChunk * kChunks, 2)};
  const std::array<std::filesystem::path, 2> paths = {dir_ / "first", dir_ / "second"};
  for (std::size_t n = 0; n < paths.size(); ++n)
    write_file(paths[n], contents[n]);
  // Sized for one pipeline though two will draw on it, so the limit on spares is tested against
  // more returns than it was made for.
  const auto pool = ChunkBufferPool::for_pipeline(kDepth, kChunk);
  auto body = [&]() -> boost::asio::awaitable<std::array<Bytes, 2>> {
    std::array<Bytes, 2> seen;
    std::vector<SendPipeline> pipelines;
    for (const auto& path : paths) {
      auto params = params_for(path, kChunk * kChunks, kChunk, kDepth);
      params.pool = pool;
      auto started = co_await send_pipeline_start(std::move(params));
      EXPECT_TRUE(started.has_value());
      // `EXPECT_TRUE` lets the test go on, and the fatal `ASSERT` forms cannot be used here
      // because they contain a plain `return`, which a coroutine does not allow. The missing
      // pipeline is therefore handled by hand.
      if (!started) co_return seen;
      EXPECT_EQ(started->buffer_pool(), pool);
      // The pipelines stay in the order of `paths`, so index `n` means the same file in
      // `pipelines`, `ended`, `seen` and `contents`.
      pipelines.push_back(std::move(*started));
    }
    // Turn about, so that buffers one file let go are taken by the other.
    std::array<bool, 2> ended = {false, false};
    while (!ended[0] || !ended[1]) {
      for (std::size_t n = 0; n < pipelines.size(); ++n) {
        // A pipeline that has ended is not asked again while the other still has chunks.
        if (ended[n]) continue;
        auto next = co_await send_pipeline_next(pipelines[n]);
        if (!next || !*next) {
          ended[n] = true;
          continue;
        }
        const auto& bytes = (*next)->buffer.bytes();
        // With neither compression nor sealing the handed-out bytes are the file's own, so they
        // can be joined and compared directly. A buffer reused too early would put one file's
        // bytes into the other's result.
        seen[n].insert(seen[n].end(), bytes.begin(), bytes.end());
      }
    }
    for (auto& pipeline : pipelines)
      EXPECT_TRUE((co_await send_pipeline_close(pipeline)).has_value());
    co_return seen;
  };
  const auto seen = run_to_end(body());
  // Jobs may still be returning buffers after both closes, so the spares are counted once the
  // pool's threads have finished.
  blocking_.join();
  EXPECT_EQ(seen[0], contents[0]);
  EXPECT_EQ(seen[1], contents[1]);
  EXPECT_GT(pool->created_count(), 0u) << "the buffers came from the given pool";
  EXPECT_LE(pool->spare_count(), pool->max_spares());
}

TEST(ChunkSealer, TheFileIndexKeepsEqualChunksOfTwoFilesApart) {
  const Bytes plain = text_like(300);
  auto sealed_as = [&](std::uint32_t file_index) {
    ByteBuffer bytes(plain.begin(), plain.end());
    // The sequence is 5 for every file index, so the index is the one input that differs between
    // the results.
    EXPECT_TRUE((*chunk_sealer(crypto::CipherSuite::Aes256Gcm, kKey, file_index))(5, bytes));
    return bytes;
  };
  ByteBuffer lone(plain.begin(), plain.end());
  // Sealing directly at file 0, chunk 5 gives the reference for a file sent alone.
  ASSERT_TRUE(crypto::aead_seal_in_place(crypto::CipherSuite::Aes256Gcm, kKey,
                                         crypto::ChunkPosition{0, 5}, lone));
  EXPECT_EQ(sealed_as(0), lone) << "the first file seals as a lone file does";
  // AES-GCM must not use a nonce twice under one key, and equal output for equal chunks of two
  // files would show such a repeat.
  EXPECT_NE(sealed_as(1), sealed_as(0));
  // Compares two indexes other than 0, so a sealer that merely told the first file from the rest
  // would fail.
  EXPECT_NE(sealed_as(1), sealed_as(2));
}

}  // namespace
}  // namespace orb::share
