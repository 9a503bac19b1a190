// What follows a transfer's end besides its outcome: the outgoing transfer watcher and
// the retirement of an accepted incoming transfer, which keep a finished transfer's
// entry and failure for 300 seconds (the snapshot no longer lists it as running) and
// then forget both; and the recorder of a completed single send's transport and
// performance figures.
//
// The waits run on the injected clock. Missing entries are skipped; nothing here fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/share/store/transfer_perf_table.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/module/transfer_tables.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// How long a finished transfer stays listed.
inline constexpr std::chrono::seconds kFinishedTransferRetention{300};

// Returns once the current value is terminal or the channel has closed.
boost::asio::awaitable<void> share_wait_until_terminal(ProgressReceiver& progress);

// An outgoing transfer: after its end and the retention, removes its running entry
// (without aborting the task) and its failure.
boost::asio::awaitable<void> share_transfer_watcher_task(ProgressReceiver progress,
                                                         ShareTables tables,
                                                         proto::Uuid transfer_id,
                                                         std::shared_ptr<rt::Clock> clock);

// An accepted incoming transfer: after its end and the retention, removes its running
// entry (its cancel token with it) and its failure.
boost::asio::awaitable<void> share_retire_transfer(ProgressReceiver progress, ShareTables tables,
                                                   proto::Uuid transfer_id,
                                                   std::shared_ptr<rt::Clock> clock);

// Hands a completed send's figures to the performance report.
using PerformanceReport = std::function<void(const TransferPerfRecord&)>;

// A single send: once it ended, takes its figures out of the performance table; only a
// Completed send writes its transport into the row, logs "transfer completed" and,
// with the user's consent (auto_send_diagnostics), hands the figures to `report`.
boost::asio::awaitable<void> share_record_send_transport(
    ProgressReceiver progress, std::shared_ptr<TransferPerfTable> perf_table,
    std::shared_ptr<SharedHistoryStore> history_store, std::shared_ptr<runtime::Runtime> runtime,
    proto::Uuid transfer_id, PerformanceReport report);

}  // namespace orb::share
