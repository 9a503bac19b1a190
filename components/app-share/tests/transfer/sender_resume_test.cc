/*
 * Tests the sender's half of a resumed transfer in three parts. First comes the decision whether
 * the receiver's partial is a prefix of the local file, with the hasher it hands on. Then come the
 * progress values that each step of a send publishes, for a file alone or within a batch. Last is
 * the sender's own checkpoint row, which is written as confirmations arrive, at most once per
 * interval, and cleared at the end. FileSend supplies the context for the last two parts, and a
 * manual clock makes elapsed times exact.
 */
#include "orb/share/transfer/sender_resume.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <optional>
#include <string>

#include "coroutine_run.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/clock.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

const std::string kResumed = "resuming transfer";
const std::string kDeclined = "declining resume — the peer's partial is not this file";

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The sender hashes its own first `proposed` bytes and compares them with the receiver's hash. A
// difference is no error: the send starts again at 0. Errors are kept for an offset the file
// cannot have and for a file that cannot be read.
TEST(SenderResumeDecision, ResumesOnlyFromAPrefixThatHashesAlike) {
  const std::string original = "0123456789";
  struct Case {
    std::string name;
    // The size given to the decision stays 10 even when this content is shorter, as for a file
    // that shrank after it was offered: 6 bytes cannot cover offset 8, so the resume is declined.
    std::optional<std::string> local;  // the sender's file now; none: no file
    // The case with offset 11 has no file on disk and still gets the offset error, so the range is
    // checked before the file is opened.
    std::uint64_t proposed;
    std::string peer_prefix;  // what the receiver hashed
    std::uint64_t agreed;
    std::string failure;  // empty: a decision
    std::string log;      // the decision's line
  };
  const std::vector<Case> cases = {
      {"the whole file, matching", original, 10, original, 10, "", kResumed},
      {"a prefix, matching", original, 4, "0123", 4, "", kResumed},
      {"a prefix differing in one byte", original, 4, "0133", 0, "", kDeclined},
      {"a difference after the prefix", "01234X6789", 4, "0123", 4, "", kResumed},
      {"the local file shrank below the offset", "012345", 8, "01234567", 0, "", kDeclined},
      {"offset 0 with the hash of nothing", original, 0, "", 0, "", kResumed},
      {"offset 0 with another hash", original, 0, "x", 0, "", kDeclined},
      {"one byte beyond the size", std::nullopt, 11, original + "!", 0,
       "protocol error: invalid resume offset 11 for a 10-byte file", ""},
      {"a file that is gone", std::nullopt, 4, "0123", 0, "I/O error: No such file or directory",
       ""},
  };
  test::TempDir dir("sender-resume");
  boost::asio::thread_pool blocking(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file";
    // Removes the file of the case before, which would otherwise stand in where a case wants none.
    std::filesystem::remove(path);
    if (c.local) write_file(path, *c.local);
    const auto peer_hash = proto::blake3_hash(c.peer_prefix);
    log::ScopedCapture capture;

    auto decided = testing::run_to_end(
        sender_resume_decision(blocking, path, original.size(), c.proposed, peer_hash));
    if (!c.failure.empty()) {
      ASSERT_FALSE(decided.has_value());
      EXPECT_EQ(decided.error().display(), c.failure);
      // A failure is not a decision, so neither of the two lines may be logged.
      EXPECT_TRUE(capture.find(kResumed).empty() && capture.find(kDeclined).empty());
      continue;
    }
    ASSERT_TRUE(decided.has_value()) << decided.error().display();
    EXPECT_EQ(decided->offset, c.agreed);
    // After a declined resume the agreed offset is 0 and the hasher must be empty, because the
    // whole file is going to be hashed from the start.
    EXPECT_EQ(proto::blake3_hex(decided->hasher.finalize()),
              proto::blake3_hex(proto::blake3_hash(std::string_view(original).substr(0, c.agreed))))
        << "the hasher holds exactly the agreed prefix";
    const auto lines = capture.find(c.log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "app_share::core::send");
    // The field's name differs between the two lines, but both hold the offset the receiver asked
    // for: declining 8 logs 8, although 0 was agreed.
    EXPECT_EQ(lines[0].field(c.log == kResumed ? "resume_offset" : "requested_offset"),
              std::to_string(c.proposed));
  }
}

using Kind = proto::TransferState::Kind;
using namespace std::chrono_literals;

const proto::Uuid kTransfer{{0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// One file of 1000 bytes in four chunks of 256, two seconds into its send.
struct FileSend {
  // The start time is taken before the clock moves, which makes the elapsed time 2 seconds. The
  // context points to members of this object, so a FileSend must stay where it was built.
  explicit FileSend(SendBatchBase batch) : base(batch) {
    context.resume_key = ResumeKey{"a.txt", proto::Uuid{{7}}, 1000};
    context.started_at = clock.now();
    context.progress = &progress;
    context.clock = &clock;
    context.path = "/data/a.txt";
    context.batch_base = &base;
    context.transfer_id = kTransfer;
    context.total_bytes = 1000;
    context.total_chunks = 4;
    context.chunk_size = 256;
    clock.advance(2s);
  }
  // Returns what was published since the last look, or nothing. Subscribing again marks the
  // present value as seen. The channel holds one value, so of two publications between looks the
  // later one is returned.
  std::optional<TransferProgress> published() {
    if (!watcher.has_changed()) return std::nullopt;
    auto value = watcher.value();
    watcher = progress.subscribe();
    return value;
  }

  SendBatchBase base;
  rt::ManualClock clock;
  ProgressSender progress{TransferProgress{}};
  // Initialized from `progress`, so it has to be declared after it.
  rt::WatchReceiver<TransferProgress> watcher = progress.subscribe();
  SendFileContext context;
};

// Chunks are counted up to the next whole one: 300 bytes in chunks of 256 are 2, and 900 are 4. In
// a batch, the 1000 bytes and 4 chunks of earlier files are added, so 300 sent become 1300 and 6
// chunks of 8, out of the batch's 5000 bytes.
TEST(SenderProgress, EachStepPublishesItsCountsAloneOrWithinItsBatch) {
  struct Expected {
    Kind kind;
    std::uint64_t sent, confirmed, total, chunks, total_chunks;
    bool with_rate;
  };
  struct Case {
    std::string name;
    bool batch;
    std::function<void(const SendFileContext&)> step;
    // Empty for steps that stay silent: a file that is verified or completed inside a batch must
    // not make the whole batch look finished.
    std::optional<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"waiting, alone", false, sender_progress_waiting_for_accept,
       Expected{Kind::WaitingForAccept, 0, 0, 1000, 0, 4, false}},
      {"transferring 300, alone", false, [](auto& c) { sender_progress_transferring(c, 300); },
       Expected{Kind::Transferring, 300, 300, 1000, 2, 4, false}},
      {"confirmed 256 of 600 sent, alone", false,
       [](auto& c) { sender_resume_state_persist(c, 256, 600); },
       Expected{Kind::Transferring, 600, 256, 1000, 1, 4, true}},
      {"verifying with 900 confirmed, alone", false,
       [](auto& c) { sender_progress_verifying(c, 900); },
       Expected{Kind::Verifying, 1000, 900, 1000, 4, 4, false}},
      {"completed, alone", false, sender_transfer_completed,
       Expected{Kind::Completed, 1000, 1000, 1000, 4, 4, true}},
      {"waiting, in a batch", true, sender_progress_waiting_for_accept,
       Expected{Kind::WaitingForAccept, 1000, 1000, 5000, 4, 8, false}},
      {"transferring 300, in a batch", true, [](auto& c) { sender_progress_transferring(c, 300); },
       Expected{Kind::Transferring, 1300, 1300, 5000, 6, 8, false}},
      {"confirmed 256 of 600 sent, in a batch", true,
       [](auto& c) { sender_resume_state_persist(c, 256, 600); },
       Expected{Kind::Transferring, 1600, 1256, 5000, 5, 8, true}},
      {"verifying, in a batch", true, [](auto& c) { sender_progress_verifying(c, 900); },
       std::nullopt},
      {"completed, in a batch", true, sender_transfer_completed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base for a batch holds the bytes and chunks already done and the total size of the
    // batch; the default one adds nothing.
    FileSend send(c.batch ? SendBatchBase{1000, 4, 5000, true} : SendBatchBase{});
    log::ScopedCapture capture;
    c.step(send.context);
    auto published = send.published();
    if (!c.expected) {
      EXPECT_FALSE(published.has_value());
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    ASSERT_TRUE(published.has_value());
    TransferProgress expected;
    expected.state = proto::TransferState{c.expected->kind, {}};
    expected.elapsed = 2s;
    expected.transfer_id = kTransfer;
    expected.bytes_transferred = c.expected->sent;
    expected.bytes_confirmed = c.expected->confirmed;
    expected.total_bytes = c.expected->total;
    expected.chunks_acked = c.expected->chunks;
    expected.total_chunks = c.expected->total_chunks;
    // The rate is worked out from the bytes sent, not from those confirmed: 600 and not 256 in the
    // third case.
    if (c.expected->with_rate) {
      const auto rate = transfer_rate_and_eta(c.expected->sent, c.expected->total, 2s);
      expected.speed_bps = rate.speed_bps;
      expected.remaining = rate.remaining;
    }
    // Compares the whole value, so a rate published by a step that should have none is caught too.
    EXPECT_EQ(*published, expected);
  }
}

// Waiting for the peer's answer has to be shown even right after another value, 1 ms earlier, and
// even if the batch is already transferring. Nothing about the previous value may hold it back.
TEST(SenderProgress, EveryFileWaitsForAcceptWhateverCameBefore) {
  struct Case {
    std::string name;
    bool batch;
    Kind on_channel;  // published 2 s - `since` into the send
    // Sets the age of the previous value: with 1ms it carries an elapsed time of 1.999 s.
    std::chrono::milliseconds since;
  };
  const std::vector<Case> cases = {
      {"batch under way", true, Kind::Transferring, 1ms},
      {"batch under way long since", true, Kind::Transferring, 1s},
      {"batch not under way yet", true, Kind::KeyExchanging, 1ms},
      {"alone after a transfer", false, Kind::Transferring, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSend send(c.batch ? SendBatchBase{1000, 4, 5000, true} : SendBatchBase{});
    TransferProgress before;
    before.state = proto::TransferState{c.on_channel, {}};
    before.elapsed = 2s - c.since;
    before.transfer_id = kTransfer;
    before.bytes_transferred = before.bytes_confirmed = c.batch ? 1000 : 0;
    before.total_bytes = c.batch ? 5000 : 1000;
    send.progress.send(before);
    // Subscribing again marks the value just sent as seen, so published() can return nothing but
    // what the step adds.
    send.watcher = send.progress.subscribe();
    sender_progress_waiting_for_accept(send.context);
    auto published = send.published();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->state.kind, Kind::WaitingForAccept);
    EXPECT_EQ(published->elapsed, 2s);
  }
}

TEST(SenderProgress, CompletionLogsTheElapsedMilliseconds) {
  FileSend send(SendBatchBase{});
  // Comes on top of the 2 seconds from the constructor, hence 3500 ms below.
  send.clock.advance(1500ms);
  log::ScopedCapture capture;
  sender_transfer_completed(send.context);
  const auto lines = capture.find("transfer completed successfully");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("elapsed_ms"), "3500");
  EXPECT_EQ(lines[0].field("transfer_id"), proto::uuid_to_string(kTransfer));
}

TEST(SenderResumeRow, KeepsTheLastConfirmedCountUntilCleared) {
  test::TempDir dir("sender-row");
  auto store = resume_state_open(dir / "transfer_state.db");
  ASSERT_TRUE(store.has_value()) << store.error().display();
  FileSend send(SendBatchBase{});
  send.context.resume_store = *store;

  // Writes the row and publishes progress in one call; 256 is the confirmed count and 600 the
  // bytes sent. The row keeps the confirmed one, as bytes on their way may still be lost.
  sender_resume_state_persist(send.context, 256, 600);
  sender_resume_state_persist(send.context, 768, 1000);
  // The file confirmed whole leaves the row as it stood: its clear comes next.
  sender_resume_state_persist(send.context, 1000, 1000);
  auto row = testing::run_to_end(resume_state_lookup_by_transfer(*store, kTransfer, "a.txt"));
  // Two questions in one: whether the lookup worked, and whether it found a row. After the clear
  // below, the first still holds and the second does not.
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The count stays at 768, and the path is that of the file being sent. A sender has no save
  // folder, so that field is empty.
  ResumeCheckpoint expected{
      kTransfer, "a.txt", proto::Uuid{{7}}, 1000, 768, "/data/a.txt", std::nullopt, 4, 256};
  EXPECT_EQ(**row, expected);

  sender_resume_state_clear(send.context);
  row = testing::run_to_end(resume_state_lookup_by_transfer(*store, kTransfer, "a.txt"));
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->has_value());
  EXPECT_TRUE(resume_state_shutdown(*store));
}

// The row only helps a later resume, so losing it must not stop the send. A store that fails gives
// one warning per operation; having no store at all is a normal way to run and gives none.
TEST(SenderResumeRow, AClosedStoreIsAWarningAndTheSendGoesOn) {
  test::TempDir dir("sender-row");
  auto store = resume_state_open(dir / "transfer_state.db");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(resume_state_shutdown(*store));
  struct Case {
    const char* name;
    bool with_store;
  };
  for (const auto& c : {Case{"closed store", true}, Case{"no store", false}}) {
    SCOPED_TRACE(c.name);
    FileSend send(SendBatchBase{});
    if (c.with_store) send.context.resume_store = *store;
    log::ScopedCapture capture;
    sender_resume_state_persist(send.context, 256, 600);
    sender_resume_state_clear(send.context);
    // The confirmation reaches the progress channel whether or not the row could be written.
    EXPECT_TRUE(send.published().has_value()) << "progress is published all the same";
    const auto persist = capture.find("failed to persist sender resume state");
    const auto clear = capture.find("failed to clear sender resume state");
    if (!c.with_store) {
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    ASSERT_EQ(persist.size(), 1u);
    ASSERT_EQ(clear.size(), 1u);
    EXPECT_EQ(persist[0].level, log::Level::Warn);
    EXPECT_EQ(persist[0].field("error"), "transfer state store unavailable");
    EXPECT_EQ(clear[0].field("transfer_id"), proto::uuid_to_string(kTransfer));
  }
}


// The steps show an interval of 10 ms: 9 ms after a write a confirmation is held back, and after 3
// + 3 + 4 ms the next goes through with its own count, 900, replacing the 768 that was waiting. A
// flush restarts the interval, so a write at 1 ms holds one back at 10 ms and lets one through at
// 11 ms.
TEST(SenderConfirmedPersist, WritesAtMostOncePerIntervalAndFlushesTheNewest) {
  // Each step: time passes, then a confirmation arrives (confirmed > 0) or the loop
  // flushes (confirmed 0); then what the step published and what the row holds.
  struct Step {
    std::chrono::milliseconds after;
    std::uint64_t confirmed;
    std::uint64_t sent;
    std::optional<std::uint64_t> published;
    // The confirmed count in the store after the step. It can lag behind what was published: the
    // whole file's 1000 is published by the flush, while the row stays at 256 until it is cleared.
    std::uint64_t row;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the first at once", {{0ms, 256, 512, 256, 256}}},
      {"a second within the interval is held",
       {{0ms, 256, 512, 256, 256}, {9ms, 512, 768, std::nullopt, 256}}},
      {"the newest held is written when the interval is up",
       {{0ms, 256, 512, 256, 256},
        {3ms, 512, 768, std::nullopt, 256},
        {3ms, 768, 1000, std::nullopt, 256},
        {4ms, 900, 1000, 900, 900}}},
      {"a flush writes the newest held, with the bytes sent by then",
       {{0ms, 256, 512, 256, 256}, {1ms, 768, 1000, std::nullopt, 256}, {0ms, 0, 1000, 768, 768}}},
      {"a flush with nothing held writes nothing",
       {{0ms, 256, 512, 256, 256}, {1ms, 0, 600, std::nullopt, 256}}},
      {"the interval counts from the flush",
       {{0ms, 256, 512, 256, 256},
        {1ms, 512, 600, std::nullopt, 256},
        {0ms, 0, 600, 512, 512},
        {9ms, 768, 1000, std::nullopt, 512},
        {1ms, 900, 1000, 900, 900}}},
      {"the whole file is published, its row not written",
       {{0ms, 256, 512, 256, 256}, {1ms, 1000, 1000, std::nullopt, 256},
        {0ms, 0, 1000, 1000, 256}}},
  };
  test::TempDir dir("sender-confirmed");
  auto store = resume_state_open(dir / "transfer_state.db");
  ASSERT_TRUE(store.has_value()) << store.error().display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSend send(SendBatchBase{});
    send.context.resume_store = *store;
    // Made anew for each case, so the first confirmation finds no earlier write and goes out at
    // once.
    SenderConfirmedPersist persist(send.context);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      send.clock.advance(step.after);
      if (step.confirmed > 0) {
        persist.confirmed(step.confirmed, step.sent);
      } else {
        persist.flush(step.sent);
      }
      auto published = send.published();
      ASSERT_EQ(published.has_value(), step.published.has_value());
      if (published) {
        EXPECT_EQ(published->bytes_confirmed, *step.published);
        // A flush reports the bytes sent by the time it runs, along with the confirmed count that
        // was held.
        EXPECT_EQ(published->bytes_transferred, step.sent);
      }
      auto row = testing::run_to_end(resume_state_lookup_by_transfer(*store, kTransfer, "a.txt"));
      // The row must exist after each step, since the first step of each case writes it.
      ASSERT_TRUE(row.has_value() && row->has_value());
      EXPECT_EQ((*row)->bytes_confirmed, step.row);
    }
    // The cases share a store and a transfer id; without the clear, the next one would start with
    // this one's row.
    sender_resume_state_clear(send.context);
  }
  EXPECT_TRUE(resume_state_shutdown(*store));
}

}  // namespace
}  // namespace orb::share
