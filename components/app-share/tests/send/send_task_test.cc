// The single-file send task over a scripted connector: each attempt either fails to
// connect, yields a QUIC connection, or yields a byte stream (a WebRTC data channel
// over an in-process pipe) whose other end is the real receiver, a receiver that
// rejects, a receiver holding another key, or nobody at all. The task's clock is a
// ManualClock: the rig advances it only while the task sits in a back-off, so the
// waits are read off exactly and a success's wall time is known to the millisecond.
#include "orb/share/send/send_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/mesh/webrtc/duplex_pipe.h"
#include "orb/proto/error_code.h"
#include "orb/rt/clock.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/stream/stream_receiver.h"
#include "send_rig.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using StateKind = proto::TransferState::Kind;
using send_rig::Connect;
using send_rig::Peer;

// One scenario: first what is set up, then what must be observed. The defaults describe a send of
// a readable file that ends as Failed with no waits, connects or log lines, so a row states just
// what departs from that.
struct Row {
  std::string name;
  std::vector<Connect> script;
  std::uint64_t file_size = 16 * send_rig::kChunk;
  // The source file is deleted before the task starts, while the task still gets its path.
  bool file_missing = false;
  // How many probes raise the promotion signal as soon as they start.
  int promotions = 0;
  bool cancel_before = false;
  // Cancel instead of advancing the clock at this back-off (1-based).
  std::optional<std::size_t> cancel_at_wait;
  // The resume store is shut down after the transfer's row is written, so the row can no longer be
  // cleared at the end.
  bool store_stopped = false;
  // Another failure record is already stored for this transfer when the task starts.
  bool earlier_record = false;
  bool no_direct_address = false;

  StateKind final_state = StateKind::Failed;
  std::string final_text;  // Failed's message; a prefix when it ends in "..."
  // Back-offs in order, including one that was cut short by a cancel.
  std::vector<std::chrono::milliseconds> waits;
  std::size_t connects = 0;
  // The state published at the moment of each connect, one entry per attempt.
  std::vector<StateKind> states_at_connect;
  std::vector<std::string> connect_warnings;  // attempts of "connection attempt failed"
  std::vector<std::string> interrupted;       // attempts of "transfer interrupted — ..."
  std::vector<std::string> promoting;         // attempts of the promotion line
  // The failure record: none for a success.
  std::optional<std::string> code;
  // Transport and phase are compared even when unset: none here means that the record must name
  // none. The one exception is a row with an earlier record, which is compared by id instead.
  std::optional<std::string> transport;
  std::optional<proto::FailurePhase> phase;
  // Compared only when set, unlike transport and phase.
  std::optional<std::uint64_t> bytes_at_failure;
  std::optional<std::uint64_t> journal_attempt;
  // The performance record: transport and wall time, none when none is stored.
  std::optional<std::pair<std::string, std::uint64_t>> perf;
  bool debug_ending = false;  // "send failed (expected termination, not a defect)"
  // Probes started: one per WebRTC stream to a device with a direct address.
  int probes = 0;
};

// The prefix form is for messages whose tail comes from the operating system: "I/O error: ..."
// accepts any text that starts with "I/O error: ".
bool text_matches(const std::string& actual, const std::string& expected) {
  if (expected.size() >= 3 && expected.ends_with("...")) {
    return actual.starts_with(expected.substr(0, expected.size() - 3));
  }
  return actual == expected;
}

// An event without the field yields "?", so it still counts and shows up as a mismatch instead of
// vanishing from the list.
std::vector<std::string> attempts_of(const log::ScopedCapture& capture, std::string_view message) {
  std::vector<std::string> attempts;
  for (const auto& event : capture.find(message)) {
    attempts.push_back(event.field("attempt").value_or("?"));
  }
  return attempts;
}

// Both ends are included: numbers(1, 5) gives "1" to "5". They are strings because log fields are
// compared as text.
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n)
    out.push_back(std::to_string(n));
  return out;
}

std::vector<Connect> repeat(Connect step, int times) {
  return std::vector<Connect>(times, step);
}

// Joins two scripts; first is taken by value, so the caller's vector stays unchanged.
std::vector<Connect> then(std::vector<Connect> first, std::vector<Connect> rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The five waits between six attempts, 15.5 seconds in all on the manual clock. No wait follows
// the sixth attempt, since its failure ends the transfer.
const std::vector<std::chrono::milliseconds> kAllWaits = {500ms, 1000ms, 2000ms, 4000ms, 8000ms};

// The first connect happens under Offering and each later one under Paused, so 2 gives Offering,
// Paused. The first entry is there whatever the count, so a row without any connect leaves its
// list empty instead of calling this.
std::vector<StateKind> offering_then_paused(std::size_t connects) {
  std::vector<StateKind> states{StateKind::Offering};
  for (std::size_t i = 1; i < connects; ++i)
    states.push_back(StateKind::Paused);
  return states;
}

// Each row lives in its own block and starts from the defaults, so no setting carries over from
// the row before.
std::vector<Row> rows() {
  std::vector<Row> rows;
  {
    Row row;
    row.name = "six connection errors";
    row.script = repeat(Connect::fails(), 6);
    // The message is that of the last attempt, not of the first.
    row.final_text = "connection lost: TCP connect failed: refused on attempt 6";
    row.waits = kAllWaits;
    row.connects = 6;
    row.states_at_connect = offering_then_paused(6);
    row.connect_warnings = numbers(1, 6);
    row.code = "connect.tcp_failed";
    // Each pause raised the counts to the transfer's resume row (3 bytes confirmed).
    row.bytes_at_failure = 3;
    row.journal_attempt = 6;
    row.debug_ending = true;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "cancelled before the first attempt";
    // A receiver that would accept, so a task that missed the cancel would complete and fail the
    // row.
    row.script = {Connect::stream(Peer::Accept)};
    row.cancel_before = true;
    row.final_state = StateKind::Cancelled;
    row.code = "transfer.cancelled";
    // No pause has happened yet, so nothing raised the count to the 3 bytes of the resume row.
    row.bytes_at_failure = 0;
    row.debug_ending = true;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "cancelled during a back-off";
    row.script = {Connect::fails(), Connect::stream(Peer::Accept)};
    // The cancel comes while the task waits after attempt 1. The accepting second step must stay
    // unused, hence a single connect.
    row.cancel_at_wait = 1;
    row.final_state = StateKind::Cancelled;
    row.waits = {500ms};
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.connect_warnings = {"1"};
    row.code = "transfer.cancelled";
    row.debug_ending = true;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "promotion in attempt 1 reconnects at once";
    row.script = repeat(Connect::stream(Peer::Accept), 2);
    // One raise is spent on the first probe, so the probe of the second stream stays quiet and
    // that attempt can complete.
    row.promotions = 1;
    row.final_state = StateKind::Completed;
    row.connects = 2;
    row.states_at_connect = offering_then_paused(2);
    row.promoting = {"1"};
    // The task is told that it started 3 seconds before the rig's clock. A promotion reconnects
    // without a back-off, the clock never moves, and the wall time is exactly 3000 ms.
    row.perf = {{"webrtc-direct", 3000}};
    row.probes = 2;
    rows.push_back(row);
  }
  {
    // Promotions use up attempts just like failures do. The first five log the promotion line and
    // reconnect; the sixth has no attempt left to reconnect with, so the promotion itself becomes
    // the failure.
    Row row;
    row.name = "promotion in attempt 6 ends the transfer";
    row.script = repeat(Connect::stream(Peer::Accept), 6);
    row.promotions = 6;
    row.final_text = "promoting to a faster transport path";
    row.connects = 6;
    row.states_at_connect = offering_then_paused(6);
    row.promoting = numbers(1, 5);
    row.probes = 6;
    // This ending is not one of the expected terminations, so debug_ending stays false and the
    // plain "send failed" line is required.
    row.code = "unknown";
    row.transport = "webrtc-direct";
    row.phase = proto::FailurePhase::Transferring;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "a dropped stream is retried after the back-off; webrtc of no kind succeeds";
    row.script = {Connect::stream(Peer::Drop),
                  Connect::stream(Peer::Accept, mesh::WebRtcPath::Undecided)};
    row.final_state = StateKind::Completed;
    row.waits = {500ms};
    row.connects = 2;
    row.states_at_connect = offering_then_paused(2);
    row.interrupted = {"1"};
    // The 3000 ms head start plus one 500 ms back-off. An undecided path is reported as plain
    // "webrtc", without the "-direct".
    row.perf = {{"webrtc", 3500}};
    row.probes = 2;
    rows.push_back(row);
  }
  {
    // Leaving transport unset is the point of this row: the failure record must not name one while
    // the path is undecided. The interrupted list stays empty too, because the last attempt does
    // not pause to reconnect.
    Row row;
    row.name = "a dropped stream in attempt 6 names no transport of a webrtc of no kind";
    row.script = then(repeat(Connect::fails(), 5),
                      {Connect::stream(Peer::Drop, mesh::WebRtcPath::Undecided)});
    // The peer is gone before the sender's first frame: its write fails.
    row.final_text = "I/O error: Broken pipe";
    row.waits = kAllWaits;
    row.connects = 6;
    row.states_at_connect = offering_then_paused(6);
    row.connect_warnings = numbers(1, 5);
    // The five failed connects opened no stream and so started no probe.
    row.probes = 1;
    row.code = "transfer.peer_gone";
    row.phase = proto::FailurePhase::Handshake;
    row.debug_ending = true;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "rejected without a retry";
    // The script offers a second stream, so a wrongful retry would show as a second connect.
    row.script = repeat(Connect::stream(Peer::Reject), 2);
    row.final_state = StateKind::Rejected;
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.probes = 1;
    row.code = "transfer.rejected";
    row.transport = "webrtc-direct";
    row.phase = proto::FailurePhase::AwaitingAccept;
    row.debug_ending = true;
    rows.push_back(row);
  }
  {
    // The responder proves to hold a key other than the pinned one. That ends the send at once, in
    // the handshake, and counts as a real failure: debug_ending stays false.
    Row row;
    row.name = "a responder with another key";
    row.script = repeat(Connect::stream(Peer::Stranger), 2);
    row.final_text = "recipient identity mismatch: responder is not the chosen device";
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.probes = 1;
    row.code = "transfer.recipient_mismatch";
    row.transport = "webrtc-direct";
    row.phase = proto::FailurePhase::Handshake;
    rows.push_back(row);
  }
  {
    // The file is found unreadable after the connection is made, which is why one connect is
    // counted and the record names a transport. A local file error is not retried.
    Row row;
    row.name = "unreadable file on a QUIC connection";
    row.script = repeat(Connect::quic(), 2);
    row.file_missing = true;
    row.final_text = "I/O error: ...";
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.code = "transfer.io";
    row.transport = "quic";
    row.bytes_at_failure = 0;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "unreadable file on a byte stream: no handshake, no probe";
    row.script = repeat(Connect::stream(Peer::Accept), 2);
    row.file_missing = true;
    row.final_text = "I/O error: ...";
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.code = "transfer.io";
    row.transport = "webrtc-direct";
    row.bytes_at_failure = 0;
    rows.push_back(row);
  }
  {
    // Failed connects are retried as usual, and the missing file surfaces at the first connection
    // that succeeds. The record has 0 bytes here despite the pause, where the row with six
    // connection errors has 3.
    Row row;
    row.name = "unreadable file met after a failed connection effort";
    row.script = {Connect::fails(), Connect::stream(Peer::Accept)};
    row.file_missing = true;
    row.final_text = "I/O error: ...";
    row.waits = {500ms};
    row.connects = 2;
    row.states_at_connect = offering_then_paused(2);
    row.connect_warnings = {"1"};
    row.code = "transfer.io";
    row.transport = "webrtc-direct";
    row.bytes_at_failure = 0;
    rows.push_back(row);
  }
  {
    // A missing QUIC sender is a protocol error, not a lost connection, so the second scripted
    // connection stays unused.
    Row row;
    row.name = "a QUIC connection without a QUIC sender";
    row.script = repeat(Connect::quic(), 2);
    row.final_text = "protocol error: QUIC transfers are not available in this build";
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.code = "transfer.protocol";
    row.transport = "quic";
    rows.push_back(row);
  }
  {
    // The transfer ends as Rejected, yet the stored record is still the earlier cancellation: a
    // transfer's first record wins. The closing log line is written all the same.
    Row row;
    row.name = "an earlier record stays";
    row.script = {Connect::stream(Peer::Reject)};
    row.earlier_record = true;
    row.final_state = StateKind::Rejected;
    row.connects = 1;
    row.probes = 1;
    row.states_at_connect = {StateKind::Offering};
    row.code = "transfer.cancelled";  // the earlier one
    row.debug_ending = true;
    rows.push_back(row);
  }
  {
    // Losing the store does not stop the send: it still backs off, reconnects and gets its answer.
    // The only trace is one line saying that the resume state could not be cleared.
    Row row;
    row.name = "a stopped resume store";
    row.script = {Connect::fails(), Connect::stream(Peer::Reject)};
    row.store_stopped = true;
    row.final_state = StateKind::Rejected;
    row.waits = {500ms};
    row.connects = 2;
    row.states_at_connect = offering_then_paused(2);
    row.connect_warnings = {"1"};
    row.probes = 1;
    row.code = "transfer.rejected";
    row.transport = "webrtc-direct";
    row.phase = proto::FailurePhase::AwaitingAccept;
    row.debug_ending = true;
    rows.push_back(row);
  }
  {
    // A completed send of no bytes stores no performance record, so perf stays unset.
    Row row;
    row.name = "a zero-byte file";
    row.script = {Connect::stream(Peer::Accept)};
    row.file_size = 0;
    row.final_state = StateKind::Completed;
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.probes = 1;
    rows.push_back(row);
  }
  {
    Row row;
    row.name = "a WebRTC channel to a device without a direct address gets no probe";
    row.script = {Connect::stream(Peer::Accept)};
    row.no_direct_address = true;
    row.promotions = 1;  // would promote, were a probe started
    row.final_state = StateKind::Completed;
    row.connects = 1;
    row.states_at_connect = {StateKind::Offering};
    row.perf = {{"webrtc-direct", 3000}};
    rows.push_back(row);
  }
  return rows;
}

TEST(SendTask, AttemptOutcomesGiveTheirStatesWaitsRecordsAndLines) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row keeps the log lines of one row out of the counts of the next.
    log::ScopedCapture capture;
    send_rig::Rig rig("send-task", row.file_size);
    if (row.file_missing) std::filesystem::remove(rig.source);
    rig.prober->raises_left = row.promotions;
    rig.connector->script = row.script;

    ProgressSender progress(transfer_progress_initial(rig.transfer_id, row.file_size));
    // The test must subscribe before the sender is moved into the task's input below.
    ProgressReceiver reader = progress.subscribe();
    rig.reader = &reader;
    const rt::CancelToken cancel;
    if (row.cancel_before) cancel.cancel();
    std::optional<proto::Uuid> earlier_id;
    if (row.earlier_record) {
      auto earlier = failure_record_from_share_error(ShareError::cancelled(), {});
      earlier_id = earlier.id;
      // Goes through the insert that keeps an existing record, so this one has to be in place
      // before the task runs.
      failure_store_insert_unless_present(*rig.failures, rig.transfer_id,
                                          StoredFailure{std::move(earlier), {}});
    }
    // A row the task must clear when the transfer fails.
    ASSERT_TRUE(resume_state_enqueue_upsert(rig.sender_store, rig.transfer_id,
                                            ResumeKey{"older.bin", rig.sender.id, 9}, 3, rig.source,
                                            std::nullopt, 1, send_rig::kChunk));
    // This has to follow the insert above, which needs a running store.
    if (row.store_stopped) resume_state_shutdown(rig.sender_store);

    ShareConfig config;
    config.chunk_size = send_rig::kChunk;
    // The sender moves into the task, so the progress channel closes when the task is done with
    // it. started_at lies 3 seconds back, which gives a success without back-offs a wall time of
    // exactly 3000 ms.
    SendSingleTaskInput input{.transfer_id = rig.transfer_id,
                              .file_path = rig.source,
                              .config = config,
                              .target = rig.target(!row.no_direct_address),
                              .progress = std::move(progress),
                              .cancel = cancel,
                              .send_nonce = {7, 7, 7},
                              .started_at = rig.clock->now() - 3s,
                              .failures = rig.failures,
                              .perf_table = rig.perf,
                              .resume_store = rig.sender_store,
                              .transport_context = rig.transport_context(),
                              .wire_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
                              .engines = rig.engines()};
    // The record must be in the store once the final state shows.
    bool record_at_final = false;
    // The watcher awaits changes on a reader of its own, apart from the one that the rig and the
    // final checks use.
    ProgressReceiver watcher = reader;
    // Looks into the failure store at the moment a terminal state becomes visible. Checking after
    // the run would not show whether the record or the state came first. The lambda captures by
    // reference, so it and these locals must outlive the coroutine.
    auto watch = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto changed = co_await watcher.changed();
        if (!changed) co_return;
        if (transfer_state_is_terminal(changed->state)) {
          record_at_final = failure_store_get(*rig.failures, rig.transfer_id).has_value();
        }
      }
    };
    // Spawned before the task runs, so that the watcher is already on the context when states are
    // published.
    asio::co_spawn(rig.context, watch(), asio::detached);

    const auto waits = rig.run(send_single_task(std::move(input)), row.cancel_at_wait, cancel);
    ASSERT_TRUE(rig.finished);
    // The watcher sees the channel close.
    rig.context.restart();
    rig.context.poll();

    const TransferProgress last = reader.value();
    EXPECT_EQ(last.state.kind, row.final_state) << proto::transfer_state_name(last.state.kind);
    if (row.final_state == StateKind::Failed) {
      EXPECT_TRUE(text_matches(last.state.failed_message, row.final_text))
          << last.state.failed_message;
    }
    // The clock's own duration type may be finer than the table's milliseconds.
    std::vector<std::chrono::milliseconds> waited;
    for (auto wait : waits)
      waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    EXPECT_EQ(waited, row.waits);
    EXPECT_EQ(rig.connector->states_at_connect.size(), row.connects);
    EXPECT_EQ(rig.connector->states_at_connect, row.states_at_connect);
    // Every byte stream the task got was opened with KeyExchanging published.
    for (StateKind state : rig.connector->states_at_key_exchange) {
      // A row that opened no byte stream has nothing to check here and passes.
      EXPECT_EQ(state, StateKind::KeyExchanging);
    }
    EXPECT_EQ(rig.prober->spawns, row.probes);
    EXPECT_EQ(attempts_of(capture, "connection attempt failed"), row.connect_warnings);
    EXPECT_EQ(attempts_of(capture, "transfer interrupted — pausing to reconnect and resume"),
              row.interrupted);
    EXPECT_EQ(attempts_of(capture, "promoting transfer to a faster path — reconnecting to resume"),
              row.promoting);

    const auto stored = failure_store_get(*rig.failures, rig.transfer_id);
    if (!row.code) {
      EXPECT_FALSE(stored.has_value());
    } else {
      ASSERT_TRUE(stored.has_value());
      // Whoever reacts to the final state must be able to read the reason for it, so the record
      // has to be stored before the state is published.
      EXPECT_TRUE(record_at_final);
      const proto::FailureRecord& record = stored->record;
      EXPECT_EQ(proto::error_code_as_str(record.code), *row.code);
      if (earlier_id) {
        // The matching id shows that the old record was kept, not replaced by one with the same
        // code. Its context belongs to the earlier failure, so it is not compared with the row.
        EXPECT_EQ(record.id, *earlier_id);
      } else {
        EXPECT_EQ(record.context.direction, proto::FailureDirection::Send);
        EXPECT_EQ(record.context.transport, row.transport);
        EXPECT_EQ(record.context.phase, row.phase);
        if (row.bytes_at_failure) {
          EXPECT_EQ(record.context.bytes_at_failure, row.bytes_at_failure);
        }
      }
      if (row.journal_attempt) {
        ASSERT_TRUE(record.journal.has_value());
        ASSERT_EQ(record.journal->entries.size(), 1u);
        // The journal's single entry carries the attempt count in duration_ms, so six failed
        // connects give 6.
        EXPECT_EQ(record.journal->entries[0].duration_ms, *row.journal_attempt);
      }
      // Failed transfers leave no resume rows behind.
      if (!row.store_stopped) {
        EXPECT_FALSE(rig.sender_row_left());
      }
    }
    const auto failed_debug = capture.find("send failed (expected termination, not a defect)");
    EXPECT_EQ(failed_debug.size(), row.debug_ending ? 1u : 0u);
    // Each failure is logged in one of two ways: as an expected termination or as a plain "send
    // failed".
    if (row.code && !row.debug_ending) {
      EXPECT_EQ(capture.find("send failed").size(), 1u);
    }
    EXPECT_EQ(capture.find("failed to clear sender resume state after terminal failure").size(),
              row.store_stopped ? 1u : 0u);

    const auto perf = rig.perf->take(rig.transfer_id);
    if (!row.perf) {
      EXPECT_FALSE(perf.has_value());
    } else {
      ASSERT_TRUE(perf.has_value());
      EXPECT_EQ(perf->transport, row.perf->first);
      EXPECT_EQ(perf->wall_ms, row.perf->second);
      EXPECT_EQ(perf->total_bytes, row.file_size);
      // Megabits per second: bytes times 8, divided by a million and by the wall time in seconds.
      // The tolerance allows for rounding in floating point.
      EXPECT_NEAR(perf->wall_mbps,
                  static_cast<double>(row.file_size) * 8 / 1e6 / (row.perf->second / 1000.0), 1e-9);
      // The handshakes, offers and chunks of every attempt went on the wire.
      EXPECT_GT(perf->report_value, row.file_size);
    }
  }
}

// The device list as a script: one answer per attempt after the first.
class ScriptedTargets final : public SendTargetSource {
 public:
  // Hands out the scripted answers in order and notes who was asked about, even when no answer is
  // left. An exhausted script reads as a device that is not listed.
  asio::awaitable<std::optional<SendTarget>> current(const proto::Uuid& device_id) override {
    asked.push_back(device_id);
    if (answers.empty()) co_return std::nullopt;
    // Moved out before the erase, which would destroy the element.
    auto answer = std::move(answers.front());
    answers.erase(answers.begin());
    co_return answer;
  }
  std::vector<std::optional<SendTarget>> answers;
  std::vector<proto::Uuid> asked;
};

// Three failed connects make the task look the device up again before attempts 2, 3 and 4. The
// answers then decide the dialled port: the starting address when not listed, next 6001, then
// 6002.
TEST(SendTask, EveryLaterAttemptDialsWhereTheDeviceListSaysItIsNow) {
  send_rig::Rig rig("send_task_current_target", 4 * send_rig::kChunk);
  rig.connector->script = {Connect::fails(), Connect::fails(), Connect::fails(),
                           Connect::stream(Peer::Accept)};
  const SendTarget started = rig.target();
  SendTarget restarted = started;
  restarted.addresses = {mesh::SocketAddress{asio::ip::make_address("198.18.0.12"), 6001}};
  restarted.vouched_addresses = restarted.addresses;
  // Copied from restarted, so the port in its addresses and the missing key are the differences
  // between the two listings.
  SendTarget unkeyed = restarted;
  unkeyed.addresses = {mesh::SocketAddress{asio::ip::make_address("198.18.0.12"), 6002}};
  unkeyed.expected_key.reset();
  auto targets = std::make_shared<ScriptedTargets>();
  // Not listed for a moment, then listed on its new port, then listed without a key.
  targets->answers = {std::nullopt, restarted, unkeyed};

  ProgressSender progress(transfer_progress_initial(rig.transfer_id, 4 * send_rig::kChunk));
  ProgressReceiver reader = progress.subscribe();
  rig.reader = &reader;
  const rt::CancelToken cancel;
  ShareConfig config;
  config.chunk_size = send_rig::kChunk;
  SendEngines engines = rig.engines();
  // Replaces whatever target source the rig's engines came with.
  engines.targets = targets;
  SendSingleTaskInput input{.transfer_id = rig.transfer_id,
                            .file_path = rig.source,
                            .config = config,
                            .target = started,
                            .progress = std::move(progress),
                            .cancel = cancel,
                            .send_nonce = {7},
                            .started_at = rig.clock->now(),
                            .failures = rig.failures,
                            .perf_table = rig.perf,
                            .resume_store = rig.sender_store,
                            .transport_context = rig.transport_context(),
                            .wire_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
                            .engines = engines};
  log::ScopedCapture capture;
  (void)rig.run(send_single_task(std::move(input)), std::nullopt, cancel);
  ASSERT_TRUE(rig.finished);
  EXPECT_EQ(reader.value().state.kind, StateKind::Completed);

  // The first attempt dials what the send started with and asks nobody.
  EXPECT_EQ(targets->asked, std::vector<proto::Uuid>(3, started.device_id));
  const auto& dialled = rig.connector->targets;
  ASSERT_EQ(dialled.size(), 4u);
  EXPECT_EQ(dialled[0].addresses, started.addresses);
  EXPECT_EQ(dialled[1].addresses, started.addresses);  // not listed: what it had
  EXPECT_EQ(dialled[2].addresses, restarted.addresses);
  EXPECT_EQ(dialled[2].vouched_addresses, restarted.addresses);
  EXPECT_EQ(dialled[3].addresses, unkeyed.addresses);
  // A listing without a key never unpins the send.
  for (const auto& target : dialled)
    EXPECT_EQ(target.expected_key, started.expected_key);
  const auto lines = capture.find("dialling the chosen device");
  ASSERT_EQ(lines.size(), 4u);
  // Index 1 is the second attempt, the one whose lookup found nothing. The line is logged even
  // then, with listed set to false.
  EXPECT_EQ(lines[1].field("listed"), "false");
  EXPECT_EQ(lines[2].field("addresses"), "198.18.0.12:6001");
}

// The delay is 500 ms doubled for each attempt after the first and capped at 8 seconds. Attempt 4
// gives 500 * 8 = 4000 ms, attempt 5 gives 8000 ms, and attempt 6 would give 16000 ms but stays at
// 8000. Attempt 0 counts as the first. The huge attempt number guards against a doubling that
// overflows and wraps to a short delay.
TEST(SendTask, BackoffDoublesFromHalfASecondUpToEight) {
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases = {
      {0, 500ms},  {1, 500ms},  {2, 1000ms}, {3, 2000ms},          {4, 4000ms},
      {5, 8000ms}, {6, 8000ms}, {9, 8000ms}, {4000000000u, 8000ms}};
  for (const auto& [attempt, delay] : cases) {
    EXPECT_EQ(reconnect_backoff_delay(attempt), delay) << attempt;
  }
}

}  // namespace
}  // namespace orb::share
