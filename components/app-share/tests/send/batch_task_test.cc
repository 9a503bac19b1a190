// The multi-item send task over the scripted connector of send_rig.h: connection
// failures, back-offs read off the ManualClock, a cancel in a back-off, a rejection, an
// interruption in the last attempt, and whole batches sent to the real receiver.
#include "orb/share/send/batch_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/proto/blake3.h"
#include "orb/proto/error_code.h"
#include "send_rig.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using StateKind = proto::TransferState::Kind;
using send_rig::Connect;
using send_rig::kChunk;
using send_rig::Peer;

// Runs send_batch_task() over a table of scripted connections and compares each outcome with the
// row's expectations. rows() builds the table; the first test makes a fresh rig, items and
// progress channel for each row, runs the task to its end, then checks state, waits, log lines,
// failure record and resume rows. Whether a row sets code decides between the checks for a
// completed batch and those for a failure record. The second test checks batch_item_chunks() by
// itself. The waits here double from 500 ms and add up to 15.5 s of clock time.
const std::vector<std::chrono::milliseconds> kAllWaits = {500ms, 1000ms, 2000ms, 4000ms, 8000ms};

// The fields down to store_stopped are input; the rest is what the run must show. The defaults
// expect a failed batch with no waits, so a row sets what differs.
struct Row {
  std::string name;
  std::vector<Connect> script;
  // Three full chunks plus a file one byte over a chunk: 3 + 2 = 5 chunks in all.
  std::vector<std::uint64_t> sizes = {3 * kChunk, kChunk + 1};
  std::optional<std::size_t> cancel_at_wait;
  bool store_stopped = false;

  StateKind final_state = StateKind::Failed;
  std::string final_text;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t connects = 0;
  std::vector<std::string> connect_warnings;
  std::vector<std::string> interrupted;
  std::optional<std::string> code;
  std::optional<std::string> transport;
  std::optional<proto::FailurePhase> phase;
  // Compared with duration_ms of the journal's single entry, where the attempt number is expected.
  // When unset, the journal is not checked.
  std::optional<std::uint64_t> journal_attempt;
  // A completed batch: its total chunks and whether the multi-item lines were logged.
  std::uint64_t total_chunks = 0;
  bool batch_lines = true;
};

std::vector<std::string> attempts_of(const log::ScopedCapture& capture, std::string_view message) {
  std::vector<std::string> attempts;
  for (const auto& event : capture.find(message)) {
    // An event without the field gives a question mark and is not skipped, so the list keeps one
    // entry per log line and the comparison fails visibly.
    attempts.push_back(event.field("attempt").value_or("?"));
  }
  return attempts;
}

std::vector<Row> rows() {
  std::vector<Row> rows;
  {
    Row row;
    row.name = "a peer that cannot be reached";
    // Six tries leave five gaps, so each entry of kAllWaits is used once and no wait follows the
    // sixth failure.
    row.script = std::vector<Connect>(6, Connect::fails());
    row.final_text = "connection lost: TCP connect failed: refused on attempt 6";
    row.waits = kAllWaits;
    row.connects = 6;
    row.connect_warnings = {"1", "2", "3", "4", "5", "6"};
    row.code = "connect.tcp_failed";
    row.journal_attempt = 6;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "cancelled during a back-off";
    // The second connection would accept, so a task that ignored the cancel would complete and
    // fail this row.
    row.script = {Connect::fails(), Connect::stream(Peer::Accept)};
    row.cancel_at_wait = 1;
    row.final_state = StateKind::Cancelled;
    row.waits = {500ms};
    row.connects = 1;
    row.connect_warnings = {"1"};
    row.code = "transfer.cancelled";
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "rejected without a retry";
    // Two rejecting peers are scripted but one connect is expected, so a retry would show in the
    // connect count.
    row.script = std::vector<Connect>(2, Connect::stream(Peer::Reject));
    row.final_state = StateKind::Rejected;
    row.connects = 1;
    row.code = "transfer.rejected";
    row.transport = "webrtc-direct";
    row.phase = proto::FailurePhase::AwaitingAccept;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "an interruption in attempt 6 is final";
    row.script = std::vector<Connect>(5, Connect::fails());
    row.script.push_back(Connect::stream(Peer::Drop));
    // The peer is gone before the sender's first frame: its write fails.
    row.final_text = "I/O error: Broken pipe";
    row.waits = kAllWaits;
    row.connects = 6;
    // The sixth try did connect, so it gives no connection warning. As the last one it gives no
    // line about pausing to reconnect either, and interrupted stays empty.
    row.connect_warnings = {"1", "2", "3", "4", "5"};
    row.code = "transfer.peer_gone";
    row.transport = "webrtc-direct";
    row.phase = proto::FailurePhase::Handshake;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "a dropped stream, then the whole batch";
    row.script = {Connect::stream(Peer::Drop), Connect::stream(Peer::Accept)};
    row.final_state = StateKind::Completed;
    row.waits = {500ms};
    row.connects = 2;
    // The first stream was opened and then lost, so attempt 1 is logged as an interruption and
    // connect_warnings stays empty.
    row.interrupted = {"1"};
    row.total_chunks = 3 + 2;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "an empty file counts one chunk";
    row.script = {Connect::stream(Peer::Accept)};
    // 1 + 1 + 2 = 4 chunks: the empty file counts as one, and the last byte of the third file
    // takes a chunk of its own.
    row.sizes = {0, kChunk, kChunk + 1};
    row.final_state = StateKind::Completed;
    row.connects = 1;
    row.total_chunks = 4;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "one item is the session's own transfer";
    row.script = {Connect::stream(Peer::Accept)};
    row.sizes = {2 * kChunk};
    row.final_state = StateKind::Completed;
    row.connects = 1;
    row.total_chunks = 2;
    row.batch_lines = false;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "an empty batch";
    row.script = {Connect::stream(Peer::Accept)};
    row.sizes = {};
    row.final_text = "protocol error: no files to send (empty batch)";
    // The empty list is refused after connecting, so the record names a transport; phase is left
    // unset and must be absent.
    row.connects = 1;
    row.code = "transfer.protocol";
    row.transport = "webrtc-direct";
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "a stopped resume store";
    row.script = {Connect::stream(Peer::Accept)};
    row.store_stopped = true;
    row.final_state = StateKind::Completed;
    row.connects = 1;
    row.total_chunks = 5;
    rows.push_back(row);
  }
  return rows;
}

TEST(SendBatchTask, AttemptOutcomesGiveTheirStatesWaitsAndRecords) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    log::ScopedCapture capture;
    send_rig::Rig rig("batch-task", row.sizes);
    rig.connector->script = row.script;
    std::vector<BatchItem> items;
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < row.sizes.size(); ++index) {
      items.push_back(BatchItem{rig.sources[index],
                                "folder/" + rig.sources[index].filename().string(),
                                row.sizes[index]});
      total += row.sizes[index];
    }

    ProgressSender progress(transfer_progress_initial(rig.transfer_id, total));
    // Subscribed before progress is moved into the input. The reader still gives the last
    // published value after the task has ended.
    ProgressReceiver reader = progress.subscribe();
    rig.reader = &reader;
    const rt::CancelToken cancel;
    // Plants a resume row under this transfer's id. Without it, the check that no row is left
    // could pass on a store that never held one. It has to go in before the store is stopped.
    ASSERT_TRUE(resume_state_enqueue_upsert(rig.sender_store, rig.transfer_id,
                                            ResumeKey{"older.bin", rig.sender.id, 9}, 3,
                                            rig.dir / "older.bin", std::nullopt, 1, kChunk));
    if (row.store_stopped) resume_state_shutdown(rig.sender_store);
    ShareConfig config;
    config.chunk_size = kChunk;
    SendBatchTaskInput input{.transfer_id = rig.transfer_id,
                             .items = items,
                             .config = config,
                             .target = rig.target(),
                             .progress = std::move(progress),
                             .cancel = cancel,
                             .send_nonce = {5, 5},
                             .failures = rig.failures,
                             .resume_store = rig.sender_store,
                             .transport_context = rig.transport_context(),
                             .engines = rig.engines()};

    // The task and the rig get the same cancel token, so a cancel raised during the run reaches
    // the task.
    const auto waits = rig.run(send_batch_task(std::move(input)), row.cancel_at_wait, cancel);
    ASSERT_TRUE(rig.finished);

    const TransferProgress last = reader.value();
    EXPECT_EQ(last.state.kind, row.final_state) << proto::transfer_state_name(last.state.kind);
    if (row.final_state == StateKind::Failed) {
      EXPECT_EQ(last.state.failed_message, row.final_text);
    }
    std::vector<std::chrono::milliseconds> waited;
    for (auto wait : waits) {
      // The cast drops any part below a millisecond, so the waits are compared in whole
      // milliseconds.
      waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    }
    EXPECT_EQ(waited, row.waits);
    // Paused is published before every wait, so every effort after the first starts there.
    ASSERT_EQ(rig.connector->states_at_connect.size(), row.connects);
    // The first connect has no wait before it, so the check starts at 1. The size assert above
    // keeps the index in range.
    for (std::size_t i = 1; i < row.connects; ++i) {
      EXPECT_EQ(rig.connector->states_at_connect[i], StateKind::Paused) << i;
    }
    for (StateKind state : rig.connector->states_at_key_exchange) {
      EXPECT_EQ(state, StateKind::KeyExchanging);
    }
    EXPECT_EQ(attempts_of(capture, "batch connection attempt failed"), row.connect_warnings);
    EXPECT_EQ(attempts_of(capture, "batch interrupted — pausing to reconnect and resume"),
              row.interrupted);

    const auto stored = failure_store_get(*rig.failures, rig.transfer_id);
    if (!row.code) {
      EXPECT_FALSE(stored.has_value());
      EXPECT_EQ(last.total_bytes, total);
      // In the dropped-stream row this must hold after the second attempt too, so bytes from the
      // two attempts may not be counted twice.
      EXPECT_EQ(last.bytes_confirmed, total);
      EXPECT_EQ(last.total_chunks, row.total_chunks);
      EXPECT_EQ(last.chunks_acked, row.total_chunks);
      for (const BatchItem& item : items) {
        EXPECT_TRUE(std::filesystem::exists(rig.save_dir() / item.relative_name))
            << item.relative_name;
      }
      // Expected once even in the row that reconnects: the line belongs to the batch and not to an
      // attempt.
      EXPECT_EQ(capture.find("starting multi-item batch transfer").size(),
                row.batch_lines ? 1u : 0u);
      EXPECT_EQ(capture.find("multi-item batch transfer completed successfully").size(),
                row.batch_lines ? 1u : 0u);
    } else {
      ASSERT_TRUE(stored.has_value());
      const proto::FailureRecord& record = stored->record;
      EXPECT_EQ(proto::error_code_as_str(record.code), *row.code);
      // An unset expectation is compared as well, so the record must then have no transport; the
      // same goes for phase below.
      EXPECT_EQ(record.context.transport, row.transport);
      EXPECT_EQ(record.context.phase, row.phase);
      if (row.journal_attempt) {
        ASSERT_TRUE(record.journal.has_value());
        ASSERT_EQ(record.journal->entries.size(), 1u);
        EXPECT_EQ(record.journal->entries[0].duration_ms, *row.journal_attempt);
      }
    }
    // The transfer's rows go whatever the outcome; a stopped store only warns.
    if (row.store_stopped) {
      std::size_t warnings = 0;
      for (const auto& event : capture.find("failed to clear sender resume state")) {
        // Adds 0 or 1, so a line with the same text from another target is not counted.
        warnings += event.target == "app_share::manager";
      }
      EXPECT_EQ(warnings, 1u);
    } else {
      EXPECT_FALSE(rig.sender_row_left());
    }
  }
}

TEST(SendBatchTask, ChunksOfAnItemCountAnEmptyFileAsOne) {
  const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> cases = {
      {0, 262144, 1}, {1, 262144, 1}, {262144, 262144, 1}, {262145, 262144, 2}, {10, 3, 4}};
  // A size of 0 gives 1, 262145 spills one byte into a second chunk, and 10 in chunks of 3 gives
  // three full chunks and one of a single byte.
  for (const auto& [size, chunk, chunks] : cases) {
    EXPECT_EQ(batch_item_chunks(size, chunk), chunks) << size << "/" << chunk;
  }
}

}  // namespace
}  // namespace orb::share
