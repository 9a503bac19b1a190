// The receiver's checkpoint rules on real folders and a real resume-state store: which
// rows fit, where a resume starts, and what cancel, a hash mismatch, a lost connection
// and a verified file leave behind, in which order.
#include "orb/share/transfer/receive_checkpoints.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "coroutine_run.h"
#include "orb/log/capture_sink.h"
#include "orb/share/transfer/received_path.h"
#include "sql_rows.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using testing::run_to_end;
using testing::SqlFile;
using Rows = std::vector<std::vector<std::string>>;

// The two ids differ in their first byte alone, so a call that mixes up sender and transfer would
// look up or name something else and fail its test.
const proto::Uuid kSender{{0xAA, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};
const proto::Uuid kTransfer{{0xBB, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};

// Builds the offer a sender would make for one file; the last component of `key` becomes the file
// name and the whole of it the relative path. The name has to be taken before `key` is moved away.
TransferOffer offer_of(std::string key, std::uint64_t size, std::uint32_t chunk = 4096) {
  TransferOffer offer;
  offer.file_name = fs::path(key).filename().string();
  offer.relative_path = std::move(key);
  offer.file_size = size;
  offer.chunk_size = chunk;
  // Rounds up so that a last short chunk counts: 10000 bytes in chunks of 4096 are 2 full ones and
  // 1808 bytes more, so 3 chunks, while 4 bytes in chunks of 4 are exactly 1.
  offer.total_chunks = size / chunk + (size % chunk != 0 ? 1 : 0);
  offer.sender_device_id = kSender;
  return offer;
}

// Builds the checkpoint that belongs to `offer`, with `confirmed` bytes received so far. Its
// partial lies in the folder the finished file would go to: for "pics/a.jpg" in "/save" that is
// "/save/pics". The values are filled in by position, so their order has to follow the fields of
// ResumeCheckpoint.
ResumeCheckpoint row_for(const TransferOffer& offer, const fs::path& save_dir,
                         std::uint64_t confirmed) {
  const ResumeKey key = offer_display_name(offer);
  const fs::path folder = join_received_path(save_dir, key.file_key).parent_path();
  return ResumeCheckpoint{
      kTransfer,       key.file_key,
      kSender,         offer.file_size,
      confirmed,       folder / partial_file_name(kSender, offer.file_size, key.file_key),
      save_dir,        offer.total_chunks,
      offer.chunk_size};
}

// Fills the file with a pattern that the offset test can compute again. Since 251 does not divide
// the chunk size, the pattern is out of step at each chunk boundary, and a prefix read from the
// wrong place hashes differently.
void write_bytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i)
    out.put(static_cast<char>(i % 251));
}

TEST(ReceiveCheckpointFits, OnlyRowsNamingThisFilesPartialOrItsPlacedFile) {
  const TransferOffer offer = offer_of("pics/a.jpg", 10000);
  // A half-received file, 5000 of 10000 bytes, as the starting row; the cases change what they
  // name and leave the rest fitting.
  const ResumeCheckpoint good = row_for(offer, "/save", 5000);
  struct Case {
    const char* name;
    std::function<void(ResumeCheckpoint&)> change;
    bool fits;
  };
  const Case cases[] = {
      {"the partial", [](ResumeCheckpoint&) {}, true},
      {"another size", [](ResumeCheckpoint& r) { r.file_size = 9999; }, false},
      {"another sender", [](ResumeCheckpoint& r) { r.sender_device_id = proto::Uuid{}; }, false},
      {"another key", [](ResumeCheckpoint& r) { r.file_key = "pics/b.jpg"; }, false},
      {"no save folder", [](ResumeCheckpoint& r) { r.save_dir.reset(); }, false},
      {"the final name while partial",
       [](ResumeCheckpoint& r) { r.file_path = "/save/pics/a.jpg"; }, false},
      {"a placed whole file",
       [](ResumeCheckpoint& r) {
         // With all 10000 bytes confirmed the row may name a placed file, and a numbered name in
         // the right folder counts, since placement takes the next number when the plain name is
         // taken.
         r.file_path = "/save/pics/a (1).jpg";
         r.bytes_confirmed = 10000;
       },
       true},
      {"a whole file elsewhere",
       [](ResumeCheckpoint& r) {
         // A full byte count is not enough: the path must also lie in the folder this offer's file
         // goes to, or a row could pass off an unrelated file as received.
         r.file_path = "/etc/passwd";
         r.bytes_confirmed = 10000;
       },
       false},
      {"a whole file in the save folder's parent",
       [](ResumeCheckpoint& r) {
         // The file name is right here and the folder is one level too high, so the folder has to
         // be compared and not just the name.
         r.file_path = "/a.jpg";
         r.bytes_confirmed = 10000;
       },
       false},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one change from leaking into the next.
    ResumeCheckpoint row = good;
    c.change(row);
    EXPECT_EQ(receive_checkpoint_fits(row, offer), c.fits) << c.name;
  }
}

// The confirmed count is checked against the offer, then against the bytes on disk, and may be
// rounded down to a chunk boundary. With chunks of 4096, 10000 confirmed bytes hold 2 full chunks
// and give offset 8192; 3000 hold none and give a fresh receive without a warning.
TEST(ReceiveResumeFromPartial, TheOffsetFollowsTheCheckpointAndWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::uint64_t confirmed;
    // Asks for an offset on a chunk boundary. A complete file is exempt: 12000 is no multiple of
    // 4096 and still stays 12000.
    bool align;
    std::size_t on_disk;   // bytes of the partial; SIZE_MAX: no partial
    std::uint64_t offset;  // 0: a fresh receive
    const char* warning;   // nullptr: silent
  };
  constexpr std::size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"aligned to chunks", 10000, true, 10000, 8192, nullptr},
      {"as confirmed", 10000, false, 10000, 10000, nullptr},
      {"whole file aligned", 12000, true, 12000, 12000, nullptr},
      {"whole file unaligned", 12000, false, 12000, 12000, nullptr},
      {"less than a chunk", 3000, true, 12000, 0, nullptr},
      {"more than the file", 12001, false, 12000, 0,
       "checkpoint does not fit this offer — receiving fresh"},
      {"short partial", 10000, false, 9000, 0,
       "recorded partial missing or too short — receiving fresh instead of resuming"},
      {"no partial", 10000, false, kNone, 0,
       "recorded partial missing or too short — receiving fresh instead of resuming"},
  };
  for (const auto& c : cases) {
    orb::test::TempDir save("probe");
    const TransferOffer offer = offer_of("a.bin", 12000);
    // Opened with the same sender, size and key that row_for uses, so the target's partial path
    // and the path in the row are the same file.
    auto target = receive_target_open(save.path(), kSender, 12000, "a.bin");
    ASSERT_TRUE(target);
    if (c.on_disk != kNone) write_bytes(target->partial_path(), c.on_disk);
    const ResumeCheckpoint row = row_for(offer, save.path(), c.confirmed);

    // Starts after the set-up, so the events looked at below are those of the probe.
    log::ScopedCapture capture;
    proto::Blake3Hasher hasher;
    const ResumeProbe probe = receive_resume_from_partial(row, hasher, offer, c.align, *target);
    EXPECT_EQ(probe.resume, c.offset != 0) << c.name;
    EXPECT_EQ(probe.prefix_len, c.offset) << c.name;
    std::vector<std::string> warnings;
    for (const auto& event : capture.events()) {
      // Other levels are left out: a case that resumes may log at a lower level without failing
      // here.
      if (event.level == log::Level::Warn) warnings.push_back(event.message);
    }
    // Comparing the whole list also catches a warning that is given twice.
    EXPECT_EQ(warnings, c.warning == nullptr ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.warning})
        << c.name;
    if (probe.resume) {
      // Computes again the bytes write_bytes put at the start of the partial, up to the offset, so
      // the expected hash does not depend on reading the file.
      std::vector<std::uint8_t> prefix(c.offset);
      for (std::size_t i = 0; i < prefix.size(); ++i)
        prefix[i] = static_cast<std::uint8_t>(i % 251);
      EXPECT_EQ(probe.prefix_hash, proto::blake3_hash(prefix)) << c.name;
      // The caller's hasher must have taken in exactly the prefix, because the rest of the file is
      // hashed on top of it.
      EXPECT_EQ(hasher.finalize(), probe.prefix_hash) << c.name;
    } else {
      // After a refused resume the hasher must be as good as new; bytes left in it from a rejected
      // partial would spoil the hash of the fresh receive.
      EXPECT_EQ(hasher.finalize(), proto::Blake3Hasher().finalize()) << c.name;
    }
  }
}

// The link points to a file long enough for the 8192 confirmed bytes, and the row fits the offer.
// That leaves the link itself as the reason to refuse; following it would hash a file that is not
// the partial.
TEST(ReceiveResumeFromPartial, ALinkInPlaceOfThePartialIsNotRead) {
  orb::test::TempDir save("probe");
  write_bytes(save / "secret", 12000);
  const TransferOffer offer = offer_of("a.bin", 12000);
  auto target = receive_target_open(save.path(), kSender, 12000, "a.bin");
  ASSERT_TRUE(target);
  fs::create_symlink(save / "secret", target->partial_path());
  proto::Blake3Hasher hasher;
  EXPECT_FALSE(
      receive_resume_from_partial(row_for(offer, save.path(), 8192), hasher, offer, true, *target)
          .resume);
}

// Sets up one receive of a 4-byte file in a single chunk, with a store, a progress channel and an
// open target, and lets each test end it in its own way. The context holds a pointer to the
// fixture's progress and a copy of its store handle, so what the receive code records can be read
// back through row() and progress_.
class ReceiveEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = resume_state_open(dir_ / "transfer_state.db");
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
    context_.offer = offer_of("a.txt", 4, 4);
    context_.store = store_;
    context_.progress = &progress_;
    context_.save_dir = save_.path();
    context_.transfer_id = kTransfer;
    context_.resume_key = offer_display_name(context_.offer);
    // Sender, size and name repeat those of the offer, since the partial's name is derived from
    // them.
    auto target = receive_target_open(save_.path(), kSender, 4, "a.txt");
    ASSERT_TRUE(target);
    target_.emplace(std::move(*target));
  }
  void TearDown() override {
    context_.store.reset();
    // The store is empty if SetUp failed to open it, and then there is nothing to shut down.
    if (store_) {
      EXPECT_TRUE(resume_state_shutdown(*store_));
    }
  }

  // A partial holding `content`, with a checkpoint row naming it.
  PartialFile start_receive(std::string_view content) {
    // Offset 0 starts the partial from nothing. The returned object keeps it open, so a test that
    // wants it closed lets it go out of scope first.
    auto partial = receive_open_partial(*target_, 0);
    EXPECT_TRUE(partial);
    EXPECT_TRUE(
        partial->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
    // Records as confirmed just what was written, so "ab" leaves a row of 2 bytes out of 4. The
    // last two arguments repeat the offer's single chunk of 4 bytes.
    EXPECT_TRUE(resume_state_enqueue_upsert(*store_, kTransfer, *context_.resume_key,
                                            content.size(), target_->partial_path(),
                                            context_.save_dir, 1, 4));
    return std::move(*partial);
  }

  // Reads the row back from the store. It checks with EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  std::optional<ResumeCheckpoint> row() {
    auto found = run_to_end(resume_state_lookup_by_transfer(*store_, kTransfer, "a.txt"));
    EXPECT_TRUE(found);
    // A failed lookup has already been reported above and then reads as "no row".
    return found.value_or(std::nullopt);
  }

  // Members are destroyed in reverse order, so the folders outlive the store whose database lies
  // in them, and the progress channel outlives the context that points to it.
  orb::test::TempDir dir_{"endings"};
  orb::test::TempDir save_{"save"};
  std::optional<ResumeStateStore> store_;
  ProgressSender progress_{TransferProgress{}};
  // Time stands still unless a test moves it.
  rt::ManualClock clock_;
  FileReceiveContext context_;
  std::optional<ReceiveTarget> target_;
};

TEST_F(ReceiveEndings, ALostConnectionKeepsThePartialAndItsRow) {
  { auto partial = start_receive("ab"); }
  // Leaving the block above dropped the PartialFile without placing or removing it, as when a
  // connection is lost. The bytes stay under the partial's name for a later resume.
  EXPECT_EQ(save_.entry_names(), std::vector<std::string>{target_->partial_name});
  ASSERT_TRUE(row());
  EXPECT_EQ(row()->bytes_confirmed, 2u);
}

// A cancel is a decision to give up, unlike a lost connection: both the file and the row go, so no
// later offer can resume from them.
TEST_F(ReceiveEndings, CancelLeavesNoPartialNoFinalNameAndNoRow) {
  { auto partial = start_receive("ab"); }
  receiver_record_cancelled(context_, ReceiveCounters{}, *target_, 2, 1, clock_);
  EXPECT_TRUE(save_.entry_names().empty());
  EXPECT_EQ(row(), std::nullopt);
  EXPECT_EQ(progress_.value().state.kind, proto::TransferState::Kind::Cancelled);
}

// A partial whose complete content has the wrong hash must not be resumed, since the bad bytes
// would be kept and the hash would fail again. The failure is recorded before the test looks for
// it under the transfer's id.
TEST_F(ReceiveEndings, AHashMismatchRecordsTheFailureAndLeavesNothingToResume) {
  { auto partial = start_receive("abcd"); }
  FailureStore failures;
  const ShareError mismatch = ShareError::hash_mismatch("aa", "bb");
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
  // variable that outlives the run; a temporary would leave it with dangling references.
  auto clear = [&]() -> boost::asio::awaitable<std::optional<ShareError>> {
    co_return co_await resume_state_clear_poisoned(mismatch, context_, ReceiveCounters{}, *target_,
                                                   4, failures, clock_);
  };
  // The caller gets back the mismatch it passed in, so clearing up does not hide why the transfer
  // failed.
  EXPECT_EQ(run_to_end(clear()), std::optional<ShareError>(mismatch));
  EXPECT_TRUE(save_.entry_names().empty());
  EXPECT_EQ(row(), std::nullopt);
  // The published text leaves out the two hashes that the error was made with.
  EXPECT_EQ(progress_.value().state, proto::TransferState::failed("hash mismatch"));
  const auto recorded = failure_store_get(failures, kTransfer);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->record.code, proto::ErrorCode::TransferHashMismatch);
  EXPECT_EQ(recorded->record.context.bytes_at_failure, std::optional<std::uint64_t>(4));
}

TEST_F(ReceiveEndings, AVerifiedFileIsOnDiskAndPlacedBeforeItsRowAndCompleted) {
  // Occupies the plain name, so placement needs a second try and the order below shows two
  // renames.
  std::ofstream(save_ / "a.txt") << "keep";
  PartialFile partial = start_receive("abcd");
  ASSERT_TRUE(row());  // the partial's checkpoint is written

  std::vector<std::string> order;
  // Runs at each recorded disk call. An early Completed adds an entry of its own, which makes the
  // comparison of the whole order fail.
  const auto note_state = [&](const char* step) {
    order.push_back(step);
    // Up to the folder sync neither the row nor the progress has moved on.
    if (progress_.value().state.kind == proto::TransferState::Kind::Completed) {
      order.push_back("completed too early");
    }
  };
  const DiskCalls& real = DiskCalls::system();
  // A copy of the system calls with three of them wrapped; the wrappers note the step and pass it
  // on, so the file is really synced and renamed.
  DiskCalls recorded = real;
  recorded.fdatasync = [&](int fd) {
    note_state("fdatasync");
    return real.fdatasync(fd);
  };
  recorded.renameat2 = [&](int a, const char* b, int c, const char* d, unsigned e) {
    note_state("rename");
    return real.renameat2(a, b, c, d, e);
  };
  recorded.fsync = [&](int fd) {
    note_state("fsync folder");
    return real.fsync(fd);
  };
  const auto placed = receive_place_verified(std::move(partial), *target_, recorded);
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(*placed, save_ / "a (1).txt");
  EXPECT_TRUE(row());  // still the partial's row: nothing settled yet

  ReceiveCounters counters;
  // Placement leaves the row and the progress alone; this second call settles both. Were it to
  // come first, a crash in between could lose the file after it had been reported complete.
  ASSERT_TRUE(receive_finish_verified(context_, counters, *placed, clock_));
  EXPECT_EQ(row(), std::nullopt);
  // Row and Completed are looked at after the call has returned, so the list shows that both
  // follow the folder sync, not which of the two came first.
  order.push_back("row");
  if (progress_.value().state.kind == proto::TransferState::Kind::Completed) {
    order.push_back("completed");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"fdatasync", "rename", "rename", "fsync folder", "row",
                                             "completed"}));
  EXPECT_EQ(save_.entry_names(), (std::vector<std::string>{"a (1).txt", "a.txt"}));
  EXPECT_EQ(counters.completed_bytes, 4u);
}

TEST_F(ReceiveEndings, ABatchFileKeepsARowNamingThePlacedFileThatFitsARetry) {
  // Makes the finish rewrite the row to name the placed file instead of removing it, so that a
  // retried batch can tell which files it already has.
  context_.keep_row = true;
  PartialFile partial = start_receive("abcd");
  const auto placed = receive_place_verified(std::move(partial), *target_);
  ASSERT_TRUE(placed);
  ReceiveCounters counters;
  counters.batch = true;
  ASSERT_TRUE(receive_finish_verified(context_, counters, *placed, clock_));
  const auto kept = row();
  ASSERT_TRUE(kept);
  // The partial's path is gone from the row, as the rename has taken that name away.
  EXPECT_EQ(kept->file_path, save_ / "a.txt");
  EXPECT_EQ(kept->bytes_confirmed, 4u);
  EXPECT_TRUE(receive_checkpoint_fits(*kept, context_.offer));
  // Batch files publish no Completed of their own.
  EXPECT_NE(progress_.value().state.kind, proto::TransferState::Kind::Completed);

  // A retry finds the whole file where it was placed: its hash is the whole resume.
  proto::Blake3Hasher hasher;
  // The bytes are read through the path in the row, since the target's partial no longer exists.
  const auto probe = receive_resume_from_partial(*kept, hasher, context_.offer, true, *target_);
  EXPECT_TRUE(probe.resume);
  EXPECT_EQ(probe.prefix_len, 4u);
  EXPECT_EQ(probe.prefix_hash, proto::blake3_hash("abcd"));

  // The first offer has no row, so the search has to go on to the second one, and it answers with
  // the save folder that row was stored with.
  const TransferOffer offers[] = {offer_of("other.txt", 9), context_.offer};
  const auto found = run_to_end(receive_find_checkpoint(offers, *store_, kTransfer));
  EXPECT_EQ(found, std::optional<fs::path>(save_.path()));
}

// A manifest of many files costs the shared writer thread one turn, not one per file: the
// rows of the transfer are read once and matched to the offers here.
TEST(ReceiveFindCheckpoint, AManyFileOfferAsksTheStoreOnce) {
  orb::test::TempDir dir{"checkpoints"};
  // Atomic because the store's writer thread counts while the test thread reads.
  std::atomic<int> takes{0};
  ResumeStateOptions options;
  options.before_take = [&takes] { takes.fetch_add(1); };
  auto opened = resume_state_open(dir.path() / "transfer_state.db", std::move(options));
  ASSERT_TRUE(opened);
  std::vector<TransferOffer> offers;
  for (int i = 0; i < 2000; ++i)
    offers.push_back(offer_of(fmt::format("f{}.bin", i), 8192));
  // The row belongs to the last of the 2000 offers, the worst case for a search that would ask the
  // store file by file. It has 4096 of 8192 bytes confirmed, so it names a partial.
  const ResumeCheckpoint fitting = row_for(offers.back(), "/save", 4096);
  ASSERT_TRUE(resume_state_enqueue_upsert(*opened, kTransfer, fitting.key(), 4096,
                                          fitting.file_path, fitting.save_dir, 2, 4096));
  // The upsert's turn and the lookup's are taken before this one is counted from.
  (void)run_to_end(resume_state_rows_of_transfer(*opened, kTransfer));
  const int before = takes.load();
  const auto found = run_to_end(receive_find_checkpoint_row(offers, *opened, kTransfer));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->save_dir, fs::path("/save"));
  // The writer counts its next wait just after it answers, so each of the two reads of the
  // counter may land before or after one such count; a lookup per file would be 2,000.
  EXPECT_LE(takes.load() - before, 2);
  EXPECT_TRUE(resume_state_shutdown(*opened));
}

}  // namespace
}  // namespace orb::share
