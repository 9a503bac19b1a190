// The transfer-end recorder and its neighbours driven by a scripted progress channel,
// over a real share.db: the events in their order, the registered record, and the
// history row each outcome leaves.
#include "orb/share/module/transfer_outcome.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/proto/failure_record.h"
#include "orb/proto/record_reader.h"
#include "orb/rt/test_support.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/module/transfer_retirement.h"
#include "orb/share/store/transfer_perf_table.h"
#include "orb/share/send/transfer_manager.h"
#include "sql_rows.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

using Kind = proto::TransferState::Kind;
using testing::SqlFile;

// Equal n gives an equal id, so a test has to keep its numbers apart. Row ids in this file stay
// below 200, while the device ids start at 200, so a peer's id cannot be mistaken for a
// transfer's.
proto::Uuid id_of(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[0] = 0xab;
  id.bytes[15] = n;
  return id;
}

// One published event: its type and the payload.
struct SeenEvent {
  // Left empty when the payload has no "type" or holds one that is no string, so such an event
  // still shows up in a comparison of types instead of vanishing.
  std::string type;
  proto::JsonValue payload;
};

// The test keeps the sending end of a transfer's progress channel and plays the task, while the
// coroutine under test holds the receiving end. Results are read back three ways: from the event
// listener, from the in-memory failure store and from share.db. Tests settle after each step so
// that the coroutine has dealt with one value before the next replaces it.
class TransferOutcomeTest : public ::testing::Test {
 protected:
  TransferOutcomeTest() {
    auto store = history_store_open(dir_.path());
    EXPECT_TRUE(store);
    history_ = std::make_shared<SharedHistoryStore>(std::move(*store));
    // Subscribed before any coroutine is started, so the first drain in a test begins with the
    // first event published.
    listener_.emplace(events_.subscribe());
  }

  // The row stands as "sending" until an outcome is written. A test that reads the ended row calls
  // this first, under the same id it hands to the recorder.
  void begin_row(const proto::Uuid& id) {
    share_history_begin(*history_, proto::uuid_to_string(id), "outgoing", "peer", "Laptop", "a.bin",
                        100, std::nullopt);
  }

  // Defaults describe a send: no local path, not incoming, direction Send, and an empty last field
  // for the figures hook. The initialiser is positional, so a change in the order of the struct's
  // fields must be followed here. A receive has to set local_path, incoming and direction
  // together, as they are separate inputs.
  TransferEndInputs inputs(const TransferChannels& channels, const proto::Uuid& id) {
    TransferEndInputs in{channels.receiver,
                         events_,
                         failures_,
                         id,
                         history_,
                         nullptr,
                         std::nullopt,
                         false,
                         id_of(200),
                         proto::FailureDirection::Send,
                         {}};
    return in;
  }

  static TransferOffer offer_from(const proto::Uuid& sender, std::string sender_name,
                                  std::string file_name, std::uint64_t file_size) {
    TransferOffer offer;
    offer.file_name = std::move(file_name);
    offer.file_size = file_size;
    offer.sender_device_id = sender;
    offer.sender_name = std::move(sender_name);
    return offer;
  }

  // Starts from the channel's current value, so whatever is not set here, such as the size,
  // carries over. The byte count is always replaced: passing 0 after 40 puts it back to 0. The
  // message is stored whatever the kind is.
  static void publish(ProgressSender& progress, Kind kind, std::uint64_t bytes,
                      std::string failed_message = {}) {
    auto value = progress.value();
    value.state = {kind, std::move(failed_message)};
    value.bytes_transferred = bytes;
    progress.send(value);
  }

  // Takes what is waiting without blocking and consumes it, so a second call returns only what
  // came after the first. The table-driven tests depend on this to start each case with an empty
  // listener. Events that are not module events are skipped.
  std::vector<SeenEvent> drain_events() {
    std::vector<SeenEvent> seen;
    for (;;) {
      auto next = listener_->try_recv();
      if (!next) break;
      const auto* module = std::get_if<proto::ipc_event::Module>(&*next);
      if (module == nullptr) continue;
      const auto* type = module->payload.find("type");
      seen.push_back({type && type->is_string() ? *type->as_string() : "", module->payload});
    }
    return seen;
  }

  // Reads through a connection of its own, so it sees what has reached the file and not what the
  // store holds in memory. The columns are, by index: 0 status, 1 save path, 2 bytes, 3 error
  // code, 4 failure present, 5 diagnosis present, 6 completed. SQL null comes back as the text
  // "NULL", the presence tests as "0" or "1", and a missing row as an empty vector.
  std::vector<std::string> row(const proto::Uuid& id) {
    SqlFile file(dir_ / "share.db");
    auto rows = file.rows(
        "SELECT status, save_path, bytes_transferred, error_code, failure_json IS NOT NULL, "
        "diagnosis_json IS NOT NULL, completed_at IS NOT NULL FROM transfer_history WHERE id = '" +
        proto::uuid_to_string(id) + "'");
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  // Gives nothing for a missing row and for a null column alike. Text that does not parse as a
  // record also gives nothing, but marks the test as failed.
  std::optional<proto::FailureRecord> stored_record(const proto::Uuid& id) {
    SqlFile file(dir_ / "share.db");
    auto rows = file.rows("SELECT failure_json FROM transfer_history WHERE id = '" +
                          proto::uuid_to_string(id) + "'");
    if (rows.empty() || rows.front().front() == "NULL") return std::nullopt;
    auto record = proto::record_from_whole_text<proto::FailureRecord>(rows.front().front());
    EXPECT_TRUE(record) << record.error().display();
    if (!record) return std::nullopt;
    return *record;
  }

  void settle() { rt::testing::settle(context_); }

  // Declared first so that it is destroyed last: share.db lies in this directory, and both the
  // store and any coroutine still held by the context may have it open until they are gone.
  orb::test::TempDir dir_{"outcome"};
  boost::asio::io_context context_;
  std::shared_ptr<SharedHistoryStore> history_;
  std::shared_ptr<FailureStore> failures_ = std::make_shared<FailureStore>();
  ShareEventPublisher events_{256};
  std::optional<rt::BroadcastReceiver<proto::IpcEvent>> listener_;
};

// Each case runs the same script under its own id: the channel's initial value, Transferring at 40
// bytes, perhaps a record stored by the task, then either a terminal value at 60 bytes or a closed
// channel. A closed channel counts as a failure, and a record that is already registered wins over
// the one the recorder would make.
TEST_F(TransferOutcomeTest, EachOutcomeGivesItsEventsRecordAndRow) {
  struct Case {
    const char* name;
    std::optional<Kind> terminal;  // none: the channel closes
    bool registered_first;         // the task stored a record of its own first
    // One progress event for the initial value and one for each value published, then the outcome.
    // A closed channel brings no terminal value, so its list is one shorter. Cancellation is
    // announced as "transfer_failed" and differs from a failure in the row's status and code.
    std::vector<std::string> events;
    std::string status;
    // Empty for the completed cases, where the row's error code is expected to be null instead.
    std::string code;
    // Compared only when the recorder made the record itself; the cases with a record stored
    // beforehand leave it unset.
    std::optional<proto::FailurePhase> phase;
  };
  const Case cases[] = {
      {"completed",
       Kind::Completed,
       false,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_complete"},
       "completed",
       "",
       std::nullopt},
      {"completed with a stray record",
       Kind::Completed,
       true,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_complete"},
       "completed",
       "",
       std::nullopt},
      {"failed",
       Kind::Failed,
       false,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_failed"},
       "failed",
       "unknown",
       proto::FailurePhase::Transferring},
      {"failed after the task's record",
       Kind::Failed,
       true,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_failed"},
       "failed",
       "connect.all_methods_failed",
       std::nullopt},
      {"rejected",
       Kind::Rejected,
       false,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_rejected"},
       "rejected",
       "transfer.rejected",
       proto::FailurePhase::Transferring},
      {"rejected after the task's record",
       Kind::Rejected,
       true,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_rejected"},
       "rejected",
       "connect.all_methods_failed",
       std::nullopt},
      {"cancelled",
       Kind::Cancelled,
       false,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_failed"},
       "cancelled",
       "transfer.cancelled",
       proto::FailurePhase::Transferring},
      {"cancelled after the task's record",
       Kind::Cancelled,
       true,
       {"transfer_progress", "transfer_progress", "transfer_progress", "transfer_failed"},
       "cancelled",
       "connect.all_methods_failed",
       std::nullopt},
      {"closed",
       std::nullopt,
       false,
       {"transfer_progress", "transfer_progress", "transfer_failed"},
       "failed",
       "unknown",
       proto::FailurePhase::Transferring},
      {"closed after the task's record",
       std::nullopt,
       true,
       {"transfer_progress", "transfer_progress", "transfer_failed"},
       "failed",
       "connect.all_methods_failed",
       std::nullopt},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = id_of(++n);
    begin_row(id);
    auto channels = transfer_channels_new(id, 100);
    // Started before anything is published, so the channel's initial value gives the first
    // progress event.
    auto done = rt::testing::start(context_, share_transfer_end(inputs(channels, id)));
    settle();
    publish(channels.progress, Kind::Transferring, 40);
    settle();
    if (c.registered_first) {
      // The code differs from all those the recorder picks by itself here (unknown,
      // transfer.rejected, transfer.cancelled), so the code found in the row tells whose record
      // was kept.
      rt::testing::start(context_, failure_store_record(
                                       *failures_, id,
                                       failure_record_now(proto::ErrorCode::ConnectAllMethodsFailed,
                                                          {"no way through"}, {}, std::nullopt),
                                       std::nullopt));
      settle();
    }
    if (c.terminal) {
      // The message goes out with all terminal kinds, although the check below expects it in the
      // published state for Failed alone.
      publish(channels.progress, *c.terminal, 60, "disk on fire");
    } else {
      // Moving the sender into a local that dies at the closing brace closes the channel without a
      // final value, while the receiver in channels stays usable.
      auto gone = std::move(channels.progress);
    }
    settle();
    ASSERT_TRUE(done->done);

    const auto seen = drain_events();
    std::vector<std::string> types;
    for (const auto& event : seen)
      types.push_back(event.type);
    EXPECT_EQ(types, c.events);
    if (c.terminal) {
      // The terminal progress comes before the outcome.
      const auto* state = seen[seen.size() - 2].payload.find("progress")->find("state");
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(*state, proto::transfer_state_to_value(
                            {*c.terminal, *c.terminal == Kind::Failed ? "disk on fire" : ""}));
    }

    const auto columns = row(id);
    // An empty vector here means the row is missing; stopping at once keeps the indexing below
    // within bounds.
    ASSERT_EQ(columns.size(), 7u);
    EXPECT_EQ(columns[0], c.status);
    EXPECT_EQ(columns[6], "1");  // completed_at
    if (c.status == "completed") {
      EXPECT_EQ(columns[1], "NULL");  // a send has no save path
      // The count of the last value, not the size of 100 that the row was begun with.
      EXPECT_EQ(columns[2], "60");
      EXPECT_EQ(columns[3], "NULL");
    } else {
      EXPECT_EQ(columns[3], c.code);
      auto record = stored_record(id);
      ASSERT_TRUE(record);
      EXPECT_EQ(proto::error_code_as_str(record->code), c.code);
      if (!c.registered_first) {
        EXPECT_EQ(record->context.direction, proto::FailureDirection::Send);
        EXPECT_EQ(record->context.phase, c.phase);
        // A closed channel leaves the last value seen, Transferring at 40, as the place of
        // failure; a terminal value brings its own count of 60.
        EXPECT_EQ(record->context.bytes_at_failure, c.terminal ? 60u : 40u);
      }
      // The event carried the very record the row keeps.
      const auto* event_record = seen.back().payload.find("record");
      // An event that carries no record passes; one that is there must equal the stored one.
      if (event_record != nullptr) {
        EXPECT_EQ(*event_record, proto::failure_record_to_value(*record));
      }
    }
    // Written and removed: nothing stays registered (a completed transfer's stray
    // record waits for the retirement).
    EXPECT_EQ(failure_store_get(*failures_, id).has_value(),
              c.status == "completed" && c.registered_first);
  }
}

TEST_F(TransferOutcomeTest,
       ACompletedReceiveKeepsItsSavePathAndACancelRecordMakesAClosedChannelCancelled) {
  {
    const auto id = id_of(50);
    begin_row(id);
    auto channels = transfer_channels_new(id, 5);
    auto in = inputs(channels, id);
    in.local_path = std::filesystem::path("/srv/in/report.pdf");
    in.incoming = true;
    in.direction = proto::FailureDirection::Receive;
    auto done = rt::testing::start(context_, share_transfer_end(std::move(in)));
    settle();
    publish(channels.progress, Kind::Completed, 5);
    settle();
    ASSERT_TRUE(done->done);
    const auto seen = drain_events();
    // The initial value, the Completed value and the outcome, which carries the path.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(*seen[2].payload.find("path"), proto::JsonValue("/srv/in/report.pdf"));
    EXPECT_EQ(*seen[0].payload.find("progress")->find("incoming"), proto::JsonValue(true));
    EXPECT_EQ(row(id)[1], "/srv/in/report.pdf");
  }
  {
    // The cancel request registers its record before it stops the task; the task then
    // ends without a final value.
    const auto id = id_of(51);
    begin_row(id);
    auto channels = transfer_channels_new(id, 5);
    auto done = rt::testing::start(context_, share_transfer_end(inputs(channels, id)));
    settle();
    TransferFailureContext context;
    context.direction = proto::FailureDirection::Send;
    // No value with 3 bytes is published here, so finding 3 in the row's record shows that the
    // cancel request's record was kept rather than a new one made from the channel.
    context.bytes_at_failure = 3;
    rt::testing::start(context_, failure_store_record(*failures_, id,
                                                      failure_record_from_share_error(
                                                          ShareError::cancelled(), context),
                                                      std::nullopt));
    settle();
    { auto gone = std::move(channels.progress); }
    settle();
    ASSERT_TRUE(done->done);
    const auto seen = drain_events();
    ASSERT_EQ(seen.back().type, "transfer_failed");
    EXPECT_EQ(row(id)[0], "cancelled");
    EXPECT_EQ(row(id)[3], "transfer.cancelled");
    EXPECT_EQ(stored_record(id)->context.bytes_at_failure, 3u);
  }
}

// A send task stores its figures after its final value and ends later still; a client
// that reads the history on "transfer_complete" finds the transport all the same.
TEST_F(TransferOutcomeTest, ACompletedSendsRowNamesItsTransportBeforeTheEvent) {
  const auto id = id_of(52);
  begin_row(id);
  auto channels = transfer_channels_new(id, 5);
  auto perf = std::make_shared<TransferPerfTable>();
  auto in = inputs(channels, id);
  // Captures by value, since the recorder calls this later from inside its coroutine. The lambda
  // is not a coroutine itself; it just returns the awaitable, so nothing in that awaitable's frame
  // points back into the captures by way of the lambda.
  in.record_figures = [progress = channels.receiver, perf, history = history_, id]() {
    return share_record_send_transport(progress, perf, history, nullptr, id, nullptr);
  };
  auto done = rt::testing::start(context_, share_transfer_end(std::move(in)));
  settle();
  publish(channels.progress, Kind::Completed, 5);
  settle();
  // Having the figures in the table is not enough: the outcome is still held back after this and
  // comes once the sender is gone. The drain that follows also clears the progress events, so the
  // later one holds what the closing brought.
  perf_table_insert(*perf, id, TransferPerfRecord{"quic", 5, 10, 0.5, 7});
  settle();
  for (const auto& event : drain_events()) EXPECT_NE(event.type, "transfer_complete");
  { auto ended = std::move(channels.progress); }
  settle();
  ASSERT_TRUE(done->done);
  const auto seen = drain_events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "transfer_complete");
  SqlFile file(dir_ / "share.db");
  EXPECT_EQ(file.rows("SELECT status, transport FROM transfer_history WHERE id = '" +
                      proto::uuid_to_string(id) + "'"),
            (std::vector<std::vector<std::string>>{{"completed", "quic"}}));
}

// The record keeps the phase of the last state that sets one. In the last case KeyExchanging sets
// Handshake, Paused moves it to Transferring and Offering leaves it alone, so Transferring is
// recorded; Idle and Offering on their own leave no phase at all.
TEST_F(TransferOutcomeTest, PhaseIsTheLastPhaseSettingStateSeen) {
  const struct {
    std::vector<Kind> states;
    std::optional<proto::FailurePhase> phase;
  } cases[] = {
      {{Kind::Idle, Kind::Offering}, std::nullopt},
      {{Kind::WaitingForAccept}, proto::FailurePhase::AwaitingAccept},
      {{Kind::WaitingForAccept, Kind::KeyExchanging}, proto::FailurePhase::Handshake},
      {{Kind::KeyExchanging, Kind::Paused, Kind::Offering}, proto::FailurePhase::Transferring},
  };
  std::uint8_t n = 60;
  for (const auto& c : cases) {
    const auto id = id_of(++n);
    auto channels = transfer_channels_new(id, 5);
    auto in = inputs(channels, id);
    // With a history store the record is written to the row and then removed from the failure
    // store. Without one it stays registered, which is what lets the test read it there.
    in.history_store = nullptr;
    auto done = rt::testing::start(context_, share_transfer_end(std::move(in)));
    settle();
    for (const auto state : c.states) {
      publish(channels.progress, state, 0);
      settle();
    }
    publish(channels.progress, Kind::Failed, 0, "x");
    settle();
    ASSERT_TRUE(done->done);
    const auto stored = failure_store_get(*failures_, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->record.context.phase, c.phase);
    EXPECT_EQ(stored->record.chain, std::vector<std::string>{"x"});
  }
}

// Adds the table of offers awaiting an answer. The watcher covers a transfer from its offer until
// it is answered; from then on the ending belongs to share_transfer_end, and the answered token
// marks the handover.
class PendingOfferWatcherTest : public TransferOutcomeTest {
 protected:
  // Does what the watcher expects to find: an incoming row, which stands as "pending", and a
  // handle in the table under the same id.
  void pend(const proto::Uuid& id, const TransferChannels& channels) {
    TransferOffer offer;
    offer.file_name = "a.bin";
    offer.sender_device_id = id_of(201);
    share_history_record_incoming(*history_, id, offer, "tcp");
    pending_->insert(id, OfferDecisionHandle{offer, nullptr, channels.receiver, {}, answered_});
  }
  // Must be given the same token that pend put into the handle, or cancelling through the handle
  // would not reach the watcher.
  PendingOfferWatch watch(const TransferChannels& channels, const proto::Uuid& id) {
    return PendingOfferWatch{channels.receiver, pending_, failures_, history_,
                             nullptr,           events_,  id,        answered_};
  }

  // Copies share one state: cancelling the handle's copy ends a watcher that holds another. There
  // is one token for the whole fixture, so a test should pend a single offer.
  rt::CancelToken answered_;

  std::shared_ptr<TransferTable<OfferDecisionHandle>> pending_ =
      std::make_shared<TransferTable<OfferDecisionHandle>>();
};

// WaitingForAccept keeps the watcher running but gives the record its phase. The cancel then takes
// the offer out of the table and writes the row and its record. Two values are published and a
// single event comes out, because the watcher, unlike the transfer's recorder, reports no
// progress.
TEST_F(PendingOfferWatcherTest, AnOfferWithdrawnWhilePendingIsRecordedOnce) {
  const auto id = id_of(70);
  auto channels = transfer_channels_new(id, 5);
  pend(id, channels);
  auto done = rt::testing::start(context_, share_pending_offer_watcher(watch(channels, id)));
  settle();
  publish(channels.progress, Kind::WaitingForAccept, 0);
  settle();
  EXPECT_FALSE(done->done);
  publish(channels.progress, Kind::Cancelled, 2);
  settle();
  ASSERT_TRUE(done->done);
  EXPECT_FALSE(pending_->contains(id));
  const auto seen = drain_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "transfer_failed");
  const auto columns = row(id);
  EXPECT_EQ(columns[0], "cancelled");
  EXPECT_EQ(columns[1], "NULL");
  EXPECT_EQ(columns[3], "transfer.cancelled");
  EXPECT_EQ(columns[6], "1");
  const auto record = stored_record(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->context.phase, proto::FailurePhase::AwaitingAccept);
  EXPECT_EQ(record->context.direction, proto::FailureDirection::Receive);
  EXPECT_EQ(record->context.bytes_at_failure, 2u);
}

TEST_F(PendingOfferWatcherTest, ACancelAfterAcceptanceIsLeftToTheTransfersOwnRecorder) {
  const auto id = id_of(71);
  auto channels = transfer_channels_new(id, 5);
  pend(id, channels);
  auto watcher = rt::testing::start(context_, share_pending_offer_watcher(watch(channels, id)));
  settle();
  // Accepting takes the offer out of the table, which ends its watcher there and then,
  // and starts the transfer's recorder.
  auto taken = pending_->take(id);
  ASSERT_TRUE(taken);
  taken->answered.cancel();
  settle();
  EXPECT_TRUE(watcher->done);
  auto recorder = rt::testing::start(context_, share_transfer_end(inputs(channels, id)));
  settle();
  publish(channels.progress, Kind::Transferring, 1);
  settle();
  publish(channels.progress, Kind::Cancelled, 3);
  settle();
  ASSERT_TRUE(watcher->done);
  ASSERT_TRUE(recorder->done);
  int failed = 0;
  // Goes through all events, progress included; had the watcher reported the cancel as well, the
  // count would be 2.
  for (const auto& event : drain_events())
    failed += event.type == "transfer_failed";
  EXPECT_EQ(failed, 1);
  const auto record = stored_record(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->context.phase, proto::FailurePhase::Transferring);
  EXPECT_EQ(row(id)[0], "cancelled");
}

// Here a closed channel is no outcome: the offer stays in the table and its row stays "pending".
// The transfer's recorder, by contrast, turns the same closing into a failure.
TEST_F(PendingOfferWatcherTest, AClosedChannelEndsTheWatcherSilently) {
  const auto id = id_of(72);
  auto channels = transfer_channels_new(id, 5);
  pend(id, channels);
  auto done = rt::testing::start(context_, share_pending_offer_watcher(watch(channels, id)));
  settle();
  { auto gone = std::move(channels.progress); }
  settle();
  ASSERT_TRUE(done->done);
  EXPECT_TRUE(drain_events().empty());
  EXPECT_TRUE(pending_->contains(id));
  EXPECT_EQ(row(id)[0], "pending");
}

TEST_F(TransferOutcomeTest, ARoutedReceiveThatFailsGetsARowOfItsOwnButNeverAnothersRow) {
  // Built over the fixture's own failure and history stores, so what is written through the tables
  // can be read with row and failure_store_get.
  ShareTables tables = share_tables_new(failures_, std::make_shared<TransferPerfTable>(), history_);
  const TransferOffer offer = offer_from(id_of(202), "Phone", "clip.slatebox", 9);
  {
    // No row is begun and no channel exists for this id, so the whole row comes from the offer and
    // the error. It starts and ends at the same instant, hence the "1" for started_at =
    // completed_at, with 0 bytes moved.
    const auto id = id_of(80);
    rt::testing::start(context_,
                       share_record_transfer_failure({tables, events_, nullptr, "tcp"}, id, offer,
                                                     ShareError::protocol("bad item")));
    settle();
    SqlFile file(dir_ / "share.db");
    const auto rows = file.rows(
        "SELECT direction, status, bytes_transferred, started_at = completed_at, transport, "
        "error_code, peer_name FROM transfer_history WHERE id = '" +
        proto::uuid_to_string(id) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"incoming", "failed", "0", "1", "tcp",
                                                 "transfer.protocol", "Phone"}));
    const auto seen = drain_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, "transfer_failed");
  }
  {
    // An offer that names the id of this device's own send leaves that row alone.
    const auto id = id_of(81);
    // The outgoing row is there first. It must keep its status and null error code, and no record
    // may stay registered under its id, where the send's own recorder would take it for its own.
    begin_row(id);
    rt::testing::start(context_,
                       share_record_transfer_failure({tables, events_, nullptr, "tcp"}, id, offer,
                                                     ShareError::protocol("bad item")));
    settle();
    const auto columns = row(id);
    EXPECT_EQ(columns[0], "sending");
    EXPECT_EQ(columns[3], "NULL");
    EXPECT_FALSE(failure_store_get(*failures_, id));
  }
}

// A sender that restarted sends the accepted file again under a new id; the receive of
// the first id was cut off, the resend continues it. Whichever recorder writes last, the
// first row ends as the resend ended, with no failure of its own left on it.
TEST_F(TransferOutcomeTest, AResendsEndingIsTheEndingOfTheTransferItContinues) {
  // Both rows are expected to show the resend's ending, whichever recorder finishes first. If the
  // cut-off one is first, its failure has to be replaced; if it is last, it must not overwrite a
  // completed row.
  const struct {
    const char* name;
    bool cut_off_ends_first;
    Kind resend_end;
    std::vector<std::string> row;  // status, save path, bytes, error code, failure columns
  } cases[] = {
      {"cut off first, resend completes", true, Kind::Completed,
       {"completed", "/srv/in/film.bin", "100", "NULL", "0", "0"}},
      {"resend completes, then the cut-off receive ends", false, Kind::Completed,
       {"completed", "/srv/in/film.bin", "100", "NULL", "0", "0"}},
      {"cut off first, resend cancelled", true, Kind::Cancelled,
       {"cancelled", "NULL", "0", "transfer.cancelled", "1", "1"}},
  };
  ShareTables tables = share_tables_new(failures_, std::make_shared<TransferPerfTable>(), history_);
  const TransferOffer offer = offer_from(id_of(203), "Desk", "film.bin", 100);
  std::uint8_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are under the receiver's ids; the sender names each transfer otherwise.
    const auto cut_off = id_of(++n);
    const auto resend = id_of(++n);
    // In the first case the rows are 101 and 102 and the sender's ids 152 and 153. The two ranges
    // do not meet, so a lookup that confuses a row id with a sender's id finds nothing.
    const auto cut_off_sent_as = id_of(n + 50);
    auto cut_off_channels = transfer_channels_new(cut_off_sent_as, 100);
    auto resend_channels = transfer_channels_new(id_of(n + 51), 100);
    auto start = [&](const proto::Uuid& id, const TransferChannels& channels,
                     std::optional<proto::Uuid> continues) {
      EXPECT_TRUE(share_history_record_incoming(*history_, id, offer, "quic"));
      // Registered before the recorder starts, as the link to the earlier transfer is reached
      // through the running table passed in below.
      share_register_transfer(tables, id,
                              RunningTransfer{channels.receiver, true, offer.sender_device_id, {},
                                              std::nullopt, std::nullopt, continues});
      auto in = inputs(channels, id);
      in.local_path = std::filesystem::path("/srv/in/film.bin");
      in.incoming = true;
      in.direction = proto::FailureDirection::Receive;
      in.running = tables.running;
      return rt::testing::start(context_, share_transfer_end(std::move(in)));
    };
    auto cut_off_done = start(cut_off, cut_off_channels, std::nullopt);
    // The link names the first transfer by the sender's id, not by the id of its row, so the row
    // has to be found through the running transfer whose channel carries that id.
    auto resend_done = start(resend, resend_channels, cut_off_sent_as);
    settle();
    publish(cut_off_channels.progress, Kind::Transferring, 40);
    publish(resend_channels.progress, Kind::Transferring, 60);
    settle();
    const auto end_cut_off = [&] {
      publish(cut_off_channels.progress, Kind::Failed, 40, "the peer went away");
      settle();
    };
    if (c.cut_off_ends_first) end_cut_off();
    // A cancelled resend ends at 70 bytes, yet its row is expected to show 0; a completed one
    // shows its 100.
    publish(resend_channels.progress, c.resend_end, c.resend_end == Kind::Completed ? 100 : 70);
    settle();
    if (!c.cut_off_ends_first) end_cut_off();
    ASSERT_TRUE(cut_off_done->done && resend_done->done);
    for (const auto& id : {cut_off, resend}) {
      auto columns = row(id);
      ASSERT_EQ(columns.size(), 7u);
      // Drops the completed_at flag, leaving the six columns that the case lists.
      columns.pop_back();
      EXPECT_EQ(columns, c.row) << (id == cut_off ? "the cut-off row" : "the resend's row");
    }
  }
}

TEST_F(TransferOutcomeTest, TheDeadlineTimerDeclinesOnceAfterItsDelay) {
  auto clock = std::make_shared<rt::ManualClock>();
  int declines = 0;
  auto done = rt::testing::start(context_,
                                 share_offer_deadline_timer(std::chrono::seconds(150), clock,
                                                            [&]() -> boost::asio::awaitable<void> {
                                                              ++declines;
                                                              co_return;
                                                            }));
  // Lets the timer start waiting at the clock's present time before it moves; the delay would
  // otherwise be counted from a later moment. The clock then stands at 149 seconds with no decline
  // and reaches 150 with exactly one.
  settle();
  clock->advance(std::chrono::seconds(149));
  settle();
  EXPECT_EQ(declines, 0);
  clock->advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(declines, 1);
  EXPECT_TRUE(done->done);
}

}  // namespace
}  // namespace orb::share
