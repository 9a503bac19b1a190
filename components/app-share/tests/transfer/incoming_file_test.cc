// The file steps both receivers share, on a real save folder, the real blocking pool and
// a real resume-state store: what a chunk may add to the partial, what a confirmation
// writes, which checkpoint may be resumed from, and what a hash mismatch leaves behind.
#include "orb/share/transfer/incoming_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <string>
#include <string_view>

#include "coroutine_run.h"
#include "orb/log/capture_sink.h"
#include "orb/share/transfer/file_offer.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_to_end;

const proto::Uuid kSender{{0xAA, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};
const proto::Uuid kTransfer{{0xBB, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};

TEST(ReceiveConfirmationInterval, AnEighthOfTheFileAtLeast64KibAndAtMostTheCeiling) {
  const struct {
    std::uint64_t file_size;
    std::uint64_t ceiling;
    std::uint64_t interval;
  } cases[] = {
      {0, 1048576, 65536},         {524288, 1048576, 65536},    {524296, 1048576, 65537},
      {8388608, 1048576, 1048576}, {8388616, 1048576, 1048576}, {1048576, 32768, 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receive_confirmation_interval(c.file_size, c.ceiling), c.interval)
        << c.file_size << " under " << c.ceiling;
  }
}

class IncomingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = resume_state_open(dir_ / "transfer_state.db");
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
    offer_.file_name = "a.txt";
    offer_.file_size = 8;
    offer_.chunk_size = 2;
    offer_.total_chunks = 4;
    offer_.sender_device_id = kSender;
    file_context_.offer = offer_;
    file_context_.store = store_;
    file_context_.progress = &progress_;
    file_context_.save_dir = save_.path();
    file_context_.transfer_id = kTransfer;
    file_context_.resume_key = offer_display_name(offer_);
    file_context_.peer_key = proven_;
    context_ = ReceiveContext{&blocking_, &clock_, nullptr};
  }
  void TearDown() override {
    file_context_.store.reset();
    if (store_) {
      EXPECT_TRUE(resume_state_shutdown(*store_));
    }
  }

  // The file opened below the save folder with its partial open at the start.
  std::shared_ptr<IncomingFile> open_receiving() {
    auto file =
        run_to_end(incoming_file_open(blocking_, save_.path(), *file_context_.resume_key, proven_));
    EXPECT_TRUE(file) << file.error().display();
    auto partial = run_to_end(incoming_file_open_partial(blocking_, *file, 0));
    EXPECT_TRUE(partial) << partial.error().display();
    return *file;
  }

  tl::expected<void, ShareError> append(std::shared_ptr<IncomingFile> file, std::string_view bytes,
                                        std::uint64_t written) {
    PooledBuffer chunk = chunk_buffer_pool_take(pool_);
    chunk.bytes().assign(bytes.begin(), bytes.end());
    return run_to_end(incoming_file_append(blocking_, std::move(file), std::move(chunk),
                                           offer_.file_size, written));
  }

  std::string contents(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<ResumeCheckpoint> row() {
    auto found = run_to_end(resume_state_lookup_by_transfer(*store_, kTransfer, "a.txt"));
    EXPECT_TRUE(found);
    return found.value_or(std::nullopt);
  }

  orb::test::TempDir dir_{"file-receive"};
  orb::test::TempDir save_{"save"};
  boost::asio::thread_pool blocking_{1};
  std::shared_ptr<ChunkBufferPool> pool_ = ChunkBufferPool::create(4, 16, 32);
  std::optional<ResumeStateStore> store_;
  ProgressSender progress_{TransferProgress{}};
  rt::ManualClock clock_;
  PeerKey proven_ = [] {
    PeerKey key;
    key.fill(7);
    return key;
  }();
  TransferOffer offer_;
  FileReceiveContext file_context_;
  ReceiveContext context_;
};

// Chunks land in order and into the hash; one that would pass the offered size is
// refused and leaves the partial as it was; an empty one changes nothing. The verified
// partial is then placed under the offered name.
TEST_F(IncomingFileTest, ChunksFillThePartialUpToTheOfferedSizeAndNoFurther) {
  auto file = open_receiving();
  ASSERT_TRUE(append(file, "abc", 0));
  ASSERT_TRUE(append(file, "", 3));
  auto past = append(file, "defgxy", 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "protocol error: chunk data runs past the offered file size");
  ASSERT_TRUE(append(file, "defgh", 3));
  EXPECT_EQ(contents(file->target.partial_path()), "abcdefgh");

  proto::Blake3Hasher expected;
  expected.update(std::string_view("abcdefgh"));
  const proto::Blake3Digest announced = expected.finalize();
  auto verified = run_to_end(
      incoming_file_verify(*file, announced, file_context_, ReceiveCounters{}, 8, context_));
  ASSERT_TRUE(verified) << verified.error().display();
  auto placed = run_to_end(incoming_file_place(blocking_, file));
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(*placed, save_ / "a.txt");
  EXPECT_EQ(contents(*placed), "abcdefgh");
  EXPECT_EQ(save_.entry_names(), std::vector<std::string>{"a.txt"});
}

// A run lands whole, in order and in the hash whether it is hashed and written by one
// job, when large by two side by side, or on the caller; the partial of each case starts
// empty.
TEST_F(IncomingFileTest, ARunLandsWholeAndInOrderInOneJobOrTwo) {
  struct Case {
    const char* name;
    AppendJobs jobs;
    std::vector<std::size_t> chunk_sizes;
  };
  const std::vector<Case> cases = {
      {"small run, one job", AppendJobs::One, {3, 70000}},
      {"large run, split", AppendJobs::SplitLarge, {262144, 262144, 7}},
      {"large run, one job", AppendJobs::One, {262144, 262144, 7}},
      {"one large chunk, one job", AppendJobs::One, {1, 600000}},
      {"eight chunks, one job", AppendJobs::One, std::vector<std::size_t>(8, 131072)},
      {"one large chunk, on the caller", AppendJobs::Here, {262144}},
      {"large run, on the caller", AppendJobs::Here, {262144, 262144, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = ChunkBufferPool::create(8, 262144, 1048576);
    auto file = open_receiving();
    ASSERT_TRUE(file);
    std::vector<PooledBuffer> run;
    std::string expected_bytes;
    std::uint8_t next = 1;
    for (const std::size_t size : c.chunk_sizes) {
      PooledBuffer chunk = chunk_buffer_pool_take(pool);
      chunk.bytes().resize(size);
      for (std::size_t i = 0; i < size; ++i) {
        chunk.data()[i] = next;
        next = static_cast<std::uint8_t>(next * 7 + 3);
      }
      expected_bytes.append(reinterpret_cast<const char*>(chunk.data()), size);
      run.push_back(std::move(chunk));
    }
    const std::uint64_t size = expected_bytes.size();
    auto appended = run_to_end(
        incoming_file_append_run(blocking_, file, std::move(run), size, 0, c.jobs));
    ASSERT_TRUE(appended) << appended.error().display();
    EXPECT_EQ(contents(file->target.partial_path()), expected_bytes);
    proto::Blake3Hasher expected;
    expected.update(std::string_view(expected_bytes));
    EXPECT_EQ(file->hasher.finalize(), expected.finalize());
    // Every chunk went back to the pool once written and hashed.
    EXPECT_EQ(pool->spare_count(), c.chunk_sizes.size());
    file->partial.reset();
    receive_remove_partial(file->target);
  }
}

// A confirmation writes the row at the confirmed offset and a progress value whose rate
// counts the batch's earlier files too.
TEST_F(IncomingFileTest, AConfirmationWritesTheRowAndTheProgressSoFar) {
  const struct {
    const char* name;
    ReceiveCounters counters;
    std::uint64_t bytes_transferred;
    std::uint64_t chunks_acked;
    std::uint64_t total_bytes;
    std::uint64_t speed_bps;
    std::chrono::nanoseconds remaining;
  } cases[] = {
      {"a single file", ReceiveCounters{}, 3, 2, 8, 2, 2500ms},
      {"a batch's third file", ReceiveCounters{{}, 10, 5, true, 18}, 13, 7, 18, 7,
       std::chrono::nanoseconds(714285714)},
  };
  auto file = open_receiving();
  ASSERT_TRUE(append(file, "abc", 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveCounters counters = c.counters;
    counters.started = clock_.now();
    clock_.advance(2s);
    ASSERT_TRUE(incoming_file_confirmed(*file, file_context_, counters, 3, clock_));
    const auto written = row();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->bytes_confirmed, 3u);
    EXPECT_EQ(written->file_path, file->target.partial_path());
    EXPECT_EQ(written->peer_key, std::optional<PeerKey>(proven_));
    const TransferProgress value = progress_.value();
    EXPECT_EQ(value.state.kind, proto::TransferState::Kind::Transferring);
    EXPECT_EQ(value.bytes_transferred, c.bytes_transferred);
    EXPECT_EQ(value.chunks_acked, c.chunks_acked);
    EXPECT_EQ(value.total_bytes, c.total_bytes);
    EXPECT_EQ(value.speed_bps, c.speed_bps);
    EXPECT_EQ(value.remaining, c.remaining);
  }
}

// Without a failure store a mismatch still drops the row and the partial, so the next
// attempt cannot resume into bytes that hashed wrong.
TEST_F(IncomingFileTest, AHashMismatchLeavesNeitherPartialNorRow) {
  auto file = open_receiving();
  ASSERT_TRUE(append(file, "abcdefgh", 0));
  ASSERT_TRUE(incoming_file_confirmed(*file, file_context_, ReceiveCounters{}, 8, clock_));
  ASSERT_TRUE(row());
  proto::Blake3Digest announced{};
  auto verified = run_to_end(
      incoming_file_verify(*file, announced, file_context_, ReceiveCounters{}, 8, context_));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), ShareError::Kind::HashMismatch);
  EXPECT_TRUE(save_.entry_names().empty());
  EXPECT_EQ(row(), std::nullopt);
}

// Which checkpoint a receive may resume from: only a row the connection's key wrote,
// whose partial lies in this file's folder and holds the confirmed prefix. Each refusal
// receives fresh and says why.
TEST_F(IncomingFileTest, OnlyTheProvenKeysRowInThisFolderWithItsPrefixIsResumedFrom) {
  PeerKey other;
  other.fill(8);
  const struct {
    const char* name;
    std::optional<PeerKey> writer;
    bool in_another_folder;
    std::string_view partial_bytes;
    std::optional<std::uint64_t> prefix_len;
    std::vector<std::string> lines;
  } cases[] = {
      {"the proven key's row", proven_, false, "abcd", 4, {}},
      {"another key's row",
       other,
       false,
       "abcd",
       std::nullopt,
       {"ignoring a checkpoint written under another identity — receiving fresh"}},
      {"a row written without a key",
       std::nullopt,
       false,
       "abcd",
       std::nullopt,
       {"ignoring a checkpoint written under another identity — receiving fresh"}},
      {"a row of a receive into another folder",
       proven_,
       true,
       "abcd",
       std::nullopt,
       {"ignoring a checkpoint whose partial is outside this transfer's save directory"}},
      {"a partial shorter than its row",
       proven_,
       false,
       "ab",
       std::nullopt,
       {"recorded partial missing or too short — receiving fresh instead of resuming"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orb::test::TempDir elsewhere("elsewhere");
    auto file =
        run_to_end(incoming_file_open(blocking_, save_.path(), *file_context_.resume_key, proven_));
    ASSERT_TRUE(file) << file.error().display();
    ResumeCheckpoint row;
    row.transfer_id = kTransfer;
    row.file_key = file_context_.resume_key->file_key;
    row.sender_device_id = kSender;
    row.file_size = offer_.file_size;
    row.bytes_confirmed = 4;
    row.save_dir = c.in_another_folder ? elsewhere.path() : save_.path();
    row.file_path = c.in_another_folder ? elsewhere / (*file)->target.partial_name
                                        : (*file)->target.partial_path();
    row.total_chunks = offer_.total_chunks;
    row.chunk_size = offer_.chunk_size;
    row.peer_key = c.writer;
    {
      std::ofstream out(row.file_path, std::ios::binary);
      out << c.partial_bytes;
    }
    log::ScopedCapture capture;
    auto resume = run_to_end(
        incoming_file_find_resume(blocking_, *file, row, file_context_, proven_, true, "test"));
    std::vector<std::string> lines;
    for (const auto& event : capture.events())
      lines.push_back(event.message);
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(resume.has_value(), c.prefix_len.has_value());
    if (resume) {
      proto::Blake3Hasher prefix;
      prefix.update(std::string_view(c.partial_bytes));
      EXPECT_EQ(resume->prefix_len, *c.prefix_len);
      EXPECT_EQ(resume->prefix_hash, prefix.finalize());
      EXPECT_EQ(resume->row_path, row.file_path);
      EXPECT_EQ(resume->placed, std::nullopt);
    }
    fs::remove(row.file_path);
  }
}

TEST_F(IncomingFileTest, ATakeoverEndsTheSameKeysStaleHolderAndKeepsItsPrefix) {
  PartialWriters writers;
  auto first =
      *run_to_end(incoming_file_open(blocking_, save_.path(), *file_context_.resume_key, proven_));
  int ended = 0;
  // The stale receive lets go of its partial when it is ended, as a receive that stops
  // reading does.
  const PartialTakeover stale{&writers, proven_,
                              [&] {
                                ++ended;
                                first->partial.reset();
                                first->holding.reset();
                              },
                              &clock_};
  ASSERT_TRUE(run_to_end(incoming_file_open_partial(blocking_, first, 0, &stale)));
  ASSERT_TRUE(append(first, "abcd", 0));

  auto second =
      *run_to_end(incoming_file_open(blocking_, save_.path(), *file_context_.resume_key, proven_));
  // Without a takeover the held partial is refused, as before.
  auto refused = run_to_end(incoming_file_open_partial(blocking_, second, 4));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(receive_partial_busy(refused.error())) << refused.error().display();
  EXPECT_EQ(ended, 0);

  log::ScopedCapture capture;
  const PartialTakeover fresh{&writers, proven_, [] {}, &clock_};
  auto taken = run_to_end(incoming_file_open_partial(blocking_, second, 4, &fresh));
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(capture.find("ended a stale receive of the same sender to resume its partial").size(),
            1u);
  EXPECT_EQ(contents(second->target.partial_path()), "abcd");
  // The new receive is the holder now.
  EXPECT_TRUE(writers.end_holder(second->target.partial_path(), proven_));
}

// A file without a checkpoint gets its folder and its partial, cut to nothing, in one go;
// a partial a stale receive of the same key still holds is refused without a takeover
// and taken over with one, from the first byte.
TEST_F(IncomingFileTest, AFreshFileOpensItsPartialFromTheStartAndTakesAHeldOneOver) {
  const fs::path partial = open_receiving()->target.partial_path();
  {
    std::ofstream old(partial, std::ios::binary | std::ios::trunc);
    old << "stale bytes";
  }
  auto fresh = run_to_end(
      incoming_file_open_fresh(blocking_, save_.path(), *file_context_.resume_key, proven_));
  ASSERT_TRUE(fresh) << fresh.error().display();
  ASSERT_TRUE((*fresh)->partial);
  EXPECT_EQ((*fresh)->target.partial_path(), partial);
  EXPECT_EQ(contents(partial), "");
  ASSERT_TRUE(append(*fresh, "ab", 0));

  PartialWriters writers;
  int ended = 0;
  std::shared_ptr<IncomingFile> stale = *fresh;
  const PartialTakeover stale_holder{&writers, proven_,
                                     [&] {
                                       ++ended;
                                       stale->partial.reset();
                                       stale->holding.reset();
                                     },
                                     &clock_};
  stale->holding = writers.hold(partial, proven_, stale_holder.end_this);
  auto refused = run_to_end(
      incoming_file_open_fresh(blocking_, save_.path(), *file_context_.resume_key, proven_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(receive_partial_busy(refused.error())) << refused.error().display();
  EXPECT_EQ(ended, 0);

  const PartialTakeover taking{&writers, proven_, [] {}, &clock_};
  auto taken = run_to_end(incoming_file_open_fresh(blocking_, save_.path(),
                                                   *file_context_.resume_key, proven_, &taking));
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE((*taken)->partial);
  EXPECT_EQ(contents(partial), "");
  EXPECT_TRUE(writers.end_holder(partial, proven_));
}

}  // namespace
}  // namespace orb::share
