/*
 * Turns one share request into one reply. share_dispatch_request visits the request variant with
 * ShareRequestHandlers, and the chosen overload either calls the send and offer code or runs a
 * helper here against the module's tables and history store. Cancelling is the one helper with
 * several steps: it empties the running transfer's entry, records the failure, fires the token and
 * leaves a delayed abort behind. A history call that fails comes back as an error response with
 * the store's message.
 */
#include "orb/share/module/share_requests.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orb/runtime/runtime.h"
#include "orb/share/module/send_requests.h"
#include "orb/share/module/offer_answers.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/module/share_module.h"
#include "orb/share/module/transfer_tables.h"

namespace orb::share {
namespace {

using namespace proto::share_request;

// The same reply covers an unknown id, a transfer that has ended and one whose cancel was already
// taken, so the client cannot tell them apart.
proto::IpcResponse no_active_transfer(const proto::Uuid& id) {
  return proto::ipc_error_response("no active transfer with id " + proto::uuid_to_string(id));
}

// What a cancel takes out of a running transfer's entry, and what its record needs.
struct CancelTaken {
  std::optional<rt::CancelToken> token;
  std::optional<TransferAbortHandle> task;
  std::uint64_t bytes_transferred = 0;
  bool incoming = false;
};

// Owns the handle and the clock by value because it runs on after the cancel has been answered.
// The delay gives the task time to end through its token first.
boost::asio::awaitable<void> abort_later(TransferAbortHandle task,
                                         std::shared_ptr<rt::Clock> clock) {
  co_await clock->sleep_for(kCancelAbortDelay);
  task.abort();
}

boost::asio::awaitable<proto::IpcResponse> cancel_transfer(
    const ShareTables& tables, const std::shared_ptr<runtime::Runtime>& runtime,
    const proto::Uuid& id) {
  // A transfer that has ended has nothing left to cancel.
  auto taken = tables.running->update(id, [](RunningTransfer& transfer) {
    std::optional<CancelTaken> out;
    if (share_transfer_ended(transfer) || (!transfer.cancel && !transfer.task)) return out;
    // Emptying both fields inside the update lets only one cancel hold them; a second one finds
    // neither and gets the error reply.
    out = CancelTaken{std::exchange(transfer.cancel, std::nullopt),
                      std::exchange(transfer.task, std::nullopt),
                      transfer.progress.value().bytes_transferred, transfer.incoming};
    return out;
  });
  // The outer optional is empty when the update found no entry, the inner one when the lambda
  // declined.
  if (!taken || !*taken) co_return no_active_transfer(id);
  CancelTaken cancel = std::move(**taken);

  TransferFailureContext context;
  context.bytes_at_failure = cancel.bytes_transferred;
  context.direction =
      cancel.incoming ? proto::FailureDirection::Receive : proto::FailureDirection::Send;
  // Recorded before the token fires: share_transfer_end inserts a record only if none is there, so
  // a task that closes without a terminal state is still found as TransferCancelled and its row
  // ends as cancelled, not failed.
  co_await failure_store_record(*tables.failures, id,
                                failure_record_from_share_error(ShareError::cancelled(), context),
                                std::nullopt);
  if (cancel.token) cancel.token->cancel();
  // Without a runtime there is nothing to spawn on, and the token alone has to end the transfer.
  // The reply does not wait for the abort.
  if (cancel.task && runtime)
    runtime::runtime_spawn(*runtime, abort_later(std::move(*cancel.task), runtime->clock));
  co_return proto::ipc_response::Ok{};
}

proto::TransferHistoryEntry client_entry(HistoryRow row) {
  proto::TransferHistoryEntry entry;
  entry.id = std::move(row.id);
  entry.direction = std::move(row.direction);
  entry.peer_device_id = std::move(row.peer_device_id);
  entry.peer_name = std::move(row.peer_name);
  entry.file_name = std::move(row.file_name);
  entry.file_size = row.file_size;
  entry.status = std::move(row.status);
  entry.started_at = row.started_at;
  entry.completed_at = row.completed_at;
  entry.save_path = std::move(row.save_path);
  entry.text_content = std::move(row.text_content);
  entry.error_code = std::move(row.error_code);
  entry.diagnosis_json = std::move(row.diagnosis_json);
  entry.transport = std::move(row.transport);
  return entry;
}

proto::IpcResponse transfer_history(SharedHistoryStore& store) {
  static const std::vector<std::string> kClipboardItems{".slatebox"};
  auto rows =
      store.with([](HistoryStore& history) { return history_list(history, 100, kClipboardItems); });
  if (!rows) {
    return proto::ipc_error_response("failed to get transfer history: " + rows.error().display());
  }
  proto::share_response::TransferHistoryResult result;
  result.transfers.reserve(rows->size());
  for (auto& row : *rows)
    result.transfers.push_back(client_entry(std::move(row)));
  return proto::share_response_to_module_response(result);
}

proto::IpcResponse clear_transfer_history(SharedHistoryStore& store) {
  auto deleted = store.with([](HistoryStore& history) { return history_delete_all(history); });
  if (!deleted) {
    return proto::ipc_error_response("failed to clear transfer history: " +
                                     deleted.error().display());
  }
  return proto::ipc_response::Ok{};
}

// Looks in the history store under the id's text form, not in the failure store that
// cancel_transfer writes to. Only a failed lookup becomes an error response.
proto::IpcResponse transfer_failure(SharedHistoryStore& store, const proto::Uuid& id) {
  const std::string text = proto::uuid_to_string(id);
  auto failure =
      store.with([&](HistoryStore& history) { return history_get_failure(history, text); });
  if (!failure) {
    return proto::ipc_error_response("failed to get transfer failure: " +
                                     failure.error().display());
  }
  return proto::share_response_to_module_response(
      proto::share_response::TransferFailure{std::move(*failure)});
}

using Reply = boost::asio::awaitable<proto::IpcResponse>;

// One overload per share request and no generic one, so a request added to the
// vocabulary without its handler here fails to compile. Every overload is a coroutine
// of its own: the request it took by value stays alive in its frame while it waits.
struct ShareRequestHandlers {
  // A plain reference, so the module must outlive every request still waiting; the runtime is held
  // by shared ownership instead.
  ShareModule& module;
  std::shared_ptr<runtime::Runtime> runtime;

  const ShareTables& tables() const { return module.tables(); }

  Reply operator()(Send send) const {
    SendStart start = co_await share_send_file(module, runtime, send.device_id,
                                               std::move(send.file), std::nullopt);
    // A member of a local is not moved implicitly on co_return, hence the explicit move.
    co_return std::move(start.reply);
  }
  Reply operator()(SendFiles send) const {
    co_return co_await share_send_files(module, runtime, send.device_id, std::move(send.files));
  }
  Reply operator()(SendText send) const {
    co_return co_await share_send_text(module, runtime, send.device_id, std::move(send.text));
  }
  Reply operator()(CancelTransfer cancel) const {
    co_return co_await cancel_transfer(tables(), runtime, cancel.transfer_id);
  }
  Reply operator()(TransferHistory) const { co_return transfer_history(*tables().history_store); }
  Reply operator()(ClearTransferHistory) const {
    co_return clear_transfer_history(*tables().history_store);
  }
  Reply operator()(GetTransferFailure failure) const {
    co_return transfer_failure(*tables().history_store, failure.transfer_id);
  }
  Reply operator()(Accept accept) const {
    co_return co_await share_accept_offer(tables(), runtime, module.account_handle(),
                                          accept.transfer_id, std::move(accept.save_path));
  }
  Reply operator()(Reject reject) const {
    co_return share_reject_offer(tables(), reject.transfer_id);
  }
};

}  // namespace

boost::asio::awaitable<proto::IpcResponse> share_dispatch_request(
    ShareModule& module, std::shared_ptr<runtime::Runtime> runtime, proto::ShareRequest request) {
  // Must stay a named local: the overloads are member coroutines that reach module and runtime
  // through this object, so it has to live in the frame until the awaited reply is there.
  const ShareRequestHandlers handlers{module, std::move(runtime)};
  co_return co_await std::visit(handlers, std::move(request));
}

}  // namespace orb::share
