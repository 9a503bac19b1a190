/*
 * Turns the events of a transfer into history rows: one is inserted when a transfer begins or an
 * offer arrives, and later calls update it by id. Store errors do not reach the caller: the two
 * functions that insert a row pass over them, and the updating ones log a warning. A failure waits
 * in the FailureStore until it has been offered to the row, then leaves that store and is reported
 * in the background.
 */
#include "orb/share/store/history_writers.h"

#include <limits>

#include "orb/log/log.h"
#include "orb/proto/diagnosis.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"
#include "orb/share/core/share_failure.h"

namespace orb::share {
namespace {

// Compares against the room left, because the addition itself could wrap. With sum at the maximum
// less 5 and size 10, 10 exceeds 5 and the result is the maximum.
std::uint64_t saturating_sum(std::uint64_t sum, std::uint64_t size) {
  return size > std::numeric_limits<std::uint64_t>::max() - sum
             ? std::numeric_limits<std::uint64_t>::max()
             : sum + size;
}

void warn_on_failure(const tl::expected<void, ShareError>& written, std::string_view message,
                     const std::string& id) {
  if (written) return;
  log::warn(kShareModuleLogTarget, message,
            {{"error", written.error().display()}, {"transfer_id", id}});
}

}  // namespace

// A time before the epoch gives 0, since a negative count cast to unsigned would become a huge
// number. Part seconds are cut off, so 1500 ms gives 1.
std::uint64_t share_unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The row starts as 'sending', one of the two statuses that history_mark_interrupted looks for. It
// goes in through history_insert, so an earlier row with this id is replaced.
void share_history_begin(SharedHistoryStore& store, std::string id, std::string direction,
                         std::string peer_device_id, std::string peer_name, std::string file_name,
                         std::uint64_t file_size, std::optional<std::string> text_content) {
  HistoryRow row;
  row.id = std::move(id);
  row.direction = std::move(direction);
  row.peer_device_id = std::move(peer_device_id);
  row.peer_name = std::move(peer_name);
  row.file_name = std::move(file_name);
  row.file_size = file_size;
  row.status = "sending";
  row.started_at = share_unix_seconds();
  row.text_content = std::move(text_content);
  store.with([&](HistoryStore& history) { (void)history_insert(history, row); });
}

// Returns false only when another transfer's row holds the id. A repeated offer from the same
// sender returns true and leaves the first row as it is.
bool share_history_record_incoming(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                                   const TransferOffer& offer, std::string_view transport) {
  HistoryRow row;
  row.id = proto::uuid_to_string(transfer_id);
  row.direction = "incoming";
  row.peer_device_id = proto::uuid_to_string(offer.sender_device_id);
  row.peer_name = offer.sender_name;
  // Three manifest entries are stored as "3 files" with their summed size; a manifest of one entry
  // falls back to the offer's own name and size.
  if (offer.manifest && offer.manifest->size() >= 2) {
    row.file_name = std::to_string(offer.manifest->size()) + " files";
    std::uint64_t sum = 0;
    for (const auto& [name, size] : *offer.manifest)
      sum = saturating_sum(sum, size);
    row.file_size = sum;
  } else {
    row.file_name = offer.file_name;
    row.file_size = offer.file_size;
  }
  row.status = "pending";
  row.started_at = share_unix_seconds();
  row.transport = std::string(transport);
  auto held =
      store.with([&](HistoryStore& history) { return history_insert_incoming(history, row); });
  // A store error also ends here with true, so trouble with the history does not refuse the offer.
  if (!held || !*held) return true;
  if ((*held)->direction == "incoming" && (*held)->peer_device_id == row.peer_device_id)
    return true;
  log::warn(kShareModuleLogTarget, "refusing an incoming offer whose id another transfer holds",
            {{"transfer_id", row.id},
             {"held_by", (*held)->direction},
             {"peer_device_id", row.peer_device_id}});
  return false;
}

void share_history_set_bytes(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                             std::uint64_t bytes) {
  const std::string id = proto::uuid_to_string(transfer_id);
  const auto written =
      store.with([&](HistoryStore& history) { return history_set_bytes(history, id, bytes); });
  if (!written) {
    log::warn(kShareModuleLogTarget, "failed to record transfer bytes",
              {{"error", written.error().display()}});
  }
}

// Stamps the current time as completed_at for any status, and leaving out save_path clears a
// stored path.
void share_history_set_status(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                              std::string_view status, std::optional<std::string_view> save_path) {
  const std::string id = proto::uuid_to_string(transfer_id);
  const auto now = share_unix_seconds();
  const auto written = store.with([&](HistoryStore& history) {
    return history_set_status(history, id, status, now, save_path);
  });
  if (!written) {
    log::warn(kShareModuleLogTarget, "failed to update transfer history",
              {{"error", written.error().display()}});
  }
}

void share_history_clear_failure(SharedHistoryStore& store, const proto::Uuid& transfer_id) {
  const std::string id = proto::uuid_to_string(transfer_id);
  const auto written =
      store.with([&](HistoryStore& history) { return history_clear_failure_columns(history, id); });
  warn_on_failure(written, "failed to update transfer history", id);
}

// A copy that history_copy_ending declines, such as from a source still pending, is not an error
// and logs nothing.
void share_history_copy_ending(SharedHistoryStore& store, const proto::Uuid& from,
                               const proto::Uuid& to) {
  const std::string source = proto::uuid_to_string(from);
  const std::string target = proto::uuid_to_string(to);
  const auto written = store.with(
      [&](HistoryStore& history) { return history_copy_ending(history, source, target); });
  warn_on_failure(written, "failed to update transfer history", target);
}

// Reads without removing the entry. When none is stored, it builds an Unknown failure for the
// caller and does not put it in the store.
StoredFailure share_failure_or_generic(const FailureStore& failures,
                                       const proto::Uuid& transfer_id) {
  if (auto stored = failure_store_get(failures, transfer_id)) return std::move(*stored);
  auto record =
      failure_record_now(proto::ErrorCode::Unknown, {"transfer failed"}, {}, std::nullopt);
  auto diagnosis = proto::diagnose_failure(record, proto::DiagnosisContext{});
  return StoredFailure{std::move(record), std::move(diagnosis)};
}

// The entry is read first and removed only after the write, so it stays available until the row
// has had its chance to hold it. It is removed even if the write fails. Without a runtime the
// failure is still written but not reported.
void share_history_set_failure(const std::shared_ptr<runtime::Runtime>& runtime,
                               SharedHistoryStore& store, FailureStore& failures,
                               const proto::Uuid& transfer_id) {
  auto stored = failure_store_get(failures, transfer_id);
  const std::string id = proto::uuid_to_string(transfer_id);
  if (stored) {
    const std::string failure_json = proto::failure_record_json(stored->record);
    const std::string diagnosis_json = proto::diagnosis_json(stored->diagnosis);
    const std::string_view code = proto::error_code_as_str(stored->record.code);
    const auto written = store.with([&](HistoryStore& history) {
      return history_set_failure_columns(history, id, code, failure_json, diagnosis_json);
    });
    warn_on_failure(written, "failed to persist transfer failure columns to history", id);
  }
  (void)failure_store_take(failures, transfer_id);
  if (!stored || !runtime) return;
  // The report may wait on the network; the caller never does.
  runtime::runtime_spawn(*runtime,
                         [](std::shared_ptr<runtime::Runtime> runtime, StoredFailure failure,
                            proto::Uuid transfer_id) -> boost::asio::awaitable<void> {
                           // Runtime, failure and id are parameters rather than captures because a
                           // coroutine keeps its parameters in its own frame, while the lambda
                           // object is a temporary gone after the spawn statement.
                           runtime::report_failure(*runtime, failure.record, failure.diagnosis,
                                                   transfer_id);
                           // Makes the lambda a coroutine; without it the body would be a plain
                           // function that returns no awaitable.
                           co_return;
                         }(runtime, std::move(*stored), transfer_id));
}

// Appends to the row's list, so a transfer can carry several report ids.
void share_history_correlate_report(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                                    std::string_view kind, std::string_view report_id) {
  const std::string id = proto::uuid_to_string(transfer_id);
  const auto appended = store.with(
      [&](HistoryStore& history) { return history_add_report_id(history, id, kind, report_id); });
  warn_on_failure(appended, "failed to correlate report id onto history row", id);
}

void share_log_transfer_completed(const proto::Uuid& transfer_id,
                                  const TransferPerfRecord& figures) {
  log::info(kShareModuleLogTarget, "transfer completed",
            {{"transfer_id", proto::uuid_to_string(transfer_id)},
             {"transport", figures.transport},
             {"total_bytes", figures.total_bytes},
             {"wall_ms", figures.wall_ms},
             {"wall_mbps", figures.wall_mbps},
             {"wire_bytes", figures.report_value}});
}

}  // namespace orb::share
