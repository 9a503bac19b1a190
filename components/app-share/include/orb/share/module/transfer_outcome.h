// From a transfer's progress channel to what users see and keep. The transfer-end
// recorder forwards every value it reads as a "transfer_progress" event and, at the
// first terminal state (or when the channel closes without one), publishes the outcome
// event, makes sure a transfer that did not complete has exactly one failure record,
// and brings the history row to its final status: record, then event, then history, so
// the pair in "transfer_failed" is the pair written into the row.
//
// Beside it: the watcher of an offer that waits for the user (it records the sender
// withdrawing it), the offer's deadline timer, and the recording of an incoming
// transfer that the routing of offers carries out itself and that failed.
//
// None of this fails: events without a listener are lost, history writes are best
// effort (see history_writers.h), and a missing store or runtime skips the history.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orb/proto/failure_record.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/uuid.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/clock.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/module/transfer_tables.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// The sending side of the runtime's IPC event channel.
using ShareEventPublisher = rt::BroadcastSender<proto::IpcEvent>;

// Wraps the event as the IPC event "module" with module "share" and sends it; no
// listener is not an error.
void share_publish_event(ShareEventPublisher& events, const proto::ShareEvent& event);

struct TransferEndInputs {
  ProgressReceiver progress;
  ShareEventPublisher events;
  std::shared_ptr<FailureStore> failures;
  proto::Uuid transfer_id;
  // The module always gives both; without the store the history is skipped, without
  // the runtime every history step but the completed one.
  std::shared_ptr<SharedHistoryStore> history_store;
  std::shared_ptr<runtime::Runtime> runtime;
  // Where a received file was saved, when the receiver does not name the path it
  // placed the file under with its Completed value.
  std::optional<std::filesystem::path> local_path;
  bool incoming = false;
  std::optional<proto::Uuid> peer_device_id;
  proto::FailureDirection direction = proto::FailureDirection::Send;
  // Runs on completion before the event and the row, given the received file's path;
  // gives where the file is afterwards (the accept that chose another path moves it).
  std::function<boost::asio::awaitable<std::filesystem::path>(const std::filesystem::path&)>
      settle = nullptr;
  // What a send sent (a file, a folder, or the folder holding the items picked): the
  // path its "transfer_complete" names. The history row keeps no save path for it.
  std::optional<std::filesystem::path> sent_path = std::nullopt;
  // An accepted receive's running transfers. Once its row is final, the rows of the
  // earlier transfers it continues under new ids (see RunningTransfer::continues) take
  // its ending, and its own row takes the ending of a later transfer that continues it
  // and ended first.
  std::shared_ptr<TransferTable<RunningTransfer>> running = nullptr;
  // A send's figures, which its task stores once it is gone: awaited before a completed
  // row and event, so a client reading the history on "transfer_complete" finds the
  // transport; after the events on any other ending.
  std::function<boost::asio::awaitable<void>()> record_figures = nullptr;
};

// Runs until the first terminal value is handled or the channel closes.
boost::asio::awaitable<void> share_transfer_end(TransferEndInputs inputs);

struct PendingOfferWatch {
  ProgressReceiver progress;
  std::shared_ptr<TransferTable<OfferDecisionHandle>> pending_offers;
  std::shared_ptr<FailureStore> failures;
  std::shared_ptr<SharedHistoryStore> history_store;
  std::shared_ptr<runtime::Runtime> runtime;
  ShareEventPublisher events;
  proto::Uuid transfer_id;
  // The offer's `answered` token: set once the offer left pending_offers.
  rt::CancelToken answered = rt::CancelToken();
};

// Waits for values newer than the one current at its start. On Cancelled it takes the
// offer out of pending_offers and, only when it was the one to take it, records the
// withdrawal (phase awaiting_accept), publishes "transfer_failed" and marks the row
// "cancelled"; an offer already accepted, rejected or declined is left to its own
// recorder. Ends on the first Cancelled, when the channel closes, or as soon as the
// offer is answered: an accepted transfer's end is its recorder's alone.
boost::asio::awaitable<void> share_pending_offer_watcher(PendingOfferWatch watch);

// Sleeps `deadline` on `clock`, then runs `decline` once, which declines the offer only
// if it still waits.
boost::asio::awaitable<void> share_offer_deadline_timer(
    rt::Clock::duration deadline, std::shared_ptr<rt::Clock> clock,
    std::function<boost::asio::awaitable<void>()> decline);

// Where an incoming transfer that routing handles itself is recorded.
struct IncomingFailureTarget {
  ShareTables tables;
  ShareEventPublisher events;
  std::shared_ptr<runtime::Runtime> runtime;
  // The label of the connection the offer came on ("tcp", "quic", ...).
  std::string transport;
};

// A "failed" incoming row (added under a free id, or the same sender's incoming row
// closed as failed), the registered record or one made from `error`, "transfer_failed"
// and the failure columns.
boost::asio::awaitable<void> share_record_transfer_failure(IncomingFailureTarget target,
                                                           proto::Uuid transfer_id,
                                                           TransferOffer offer, ShareError error);

}  // namespace orb::share
