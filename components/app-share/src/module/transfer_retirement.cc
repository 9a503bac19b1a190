#include "orb/share/module/transfer_retirement.h"

#include "orb/share/store/history_writers.h"
#include "orb/share/module/share_settings.h"

namespace orb::share {

boost::asio::awaitable<void> share_wait_until_terminal(ProgressReceiver& progress) {
  for (;;) {
    if (transfer_state_is_terminal(progress.value().state)) co_return;
    const auto next = co_await progress.changed();
    if (!next) co_return;
  }
}

namespace {

// Forgets the transfer the retention after its end: its entry, abort handle (the task is
// not aborted) and cancel token with it, and its failure. An entry that runs again by
// then belongs to a later transfer under the same id (a resumed receive): it stays with
// the failure, for that transfer's own retirement.
boost::asio::awaitable<void> forget_after_end(ProgressReceiver progress, ShareTables tables,
                                              proto::Uuid transfer_id,
                                              std::shared_ptr<rt::Clock> clock) {
  co_await share_wait_until_terminal(progress);
  { auto released = std::move(progress); }
  co_await clock->sleep_for(kFinishedTransferRetention);
  const bool taken = tables.running->take_if(transfer_id, share_transfer_ended).has_value();
  if (taken || !tables.running->contains(transfer_id))
    (void)failure_store_take(*tables.failures, transfer_id);
}

}  // namespace

boost::asio::awaitable<void> share_transfer_watcher_task(ProgressReceiver progress,
                                                         ShareTables tables,
                                                         proto::Uuid transfer_id,
                                                         std::shared_ptr<rt::Clock> clock) {
  return forget_after_end(std::move(progress), std::move(tables), transfer_id, std::move(clock));
}

boost::asio::awaitable<void> share_retire_transfer(ProgressReceiver progress, ShareTables tables,
                                                   proto::Uuid transfer_id,
                                                   std::shared_ptr<rt::Clock> clock) {
  return forget_after_end(std::move(progress), std::move(tables), transfer_id, std::move(clock));
}

boost::asio::awaitable<void> share_record_send_transport(
    ProgressReceiver progress, std::shared_ptr<TransferPerfTable> perf_table,
    std::shared_ptr<SharedHistoryStore> history_store, std::shared_ptr<runtime::Runtime> runtime,
    proto::Uuid transfer_id, PerformanceReport report) {
  co_await share_wait_until_terminal(progress);
  const auto state = progress.value().state;
  // The task stores its figures after it published the final state; they are there once
  // the task is gone, which closes the channel.
  for (;;) {
    auto next = co_await progress.changed();
    if (!next) break;
  }
  auto figures = perf_table_take(*perf_table, transfer_id);
  if (!figures) co_return;
  if (state.kind != proto::TransferState::Kind::Completed) co_return;
  if (history_store) {
    const std::string id = proto::uuid_to_string(transfer_id);
    history_store->with([&](HistoryStore& history) {
      (void)history_set_transport(history, id, figures->transport);
    });
  }
  const bool consent = runtime ? share_auto_send_diagnostics(*runtime) : true;
  share_log_transfer_completed(transfer_id, *figures);
  if (consent && report) report(*figures);
}

}  // namespace orb::share
