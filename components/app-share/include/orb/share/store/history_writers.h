// The share module's writers of the transfer history: the row a transfer starts with,
// the row of an incoming offer, and the later updates of its bytes, final status and
// failure columns; also the failure pair published with a failed transfer, the note of
// a failure report's id, and the "transfer completed" line.
//
// Writes are best effort. A failed insert is ignored; a failed update is a warning
// under app_share::share_module; neither changes a transfer's outcome or its events.
// Each statement holds the history mutex alone: the failure columns are copied from
// the failure store, written, and only then taken out of it, never holding both locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orb/proto/uuid.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/history_store.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/store/transfer_perf_table.h"
#include "orb/share/core/log_targets.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// Whole seconds since 1970 of `now`; 0 for a clock set before then.
std::uint64_t share_unix_seconds(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The "sending" row of a transfer this device starts, replacing a row of the same id.
void share_history_begin(SharedHistoryStore& store, std::string id, std::string direction,
                         std::string peer_device_id, std::string peer_name, std::string file_name,
                         std::uint64_t file_size, std::optional<std::string> text_content);

// The "pending" row of an incoming offer ("{n} files" and the summed size for a manifest
// of two or more entries), added only under a free id. False when the id is held by a
// row that is not this sender's incoming row (an outgoing transfer, another device's
// offer): the offer must be refused, and WARN "refusing an incoming offer whose id
// another transfer holds" is logged; such a row is never touched. A database error is
// ignored (true: the offer goes on without a row).
bool share_history_record_incoming(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                                   const TransferOffer& offer, std::string_view transport);

// WARN "failed to record transfer bytes" on failure.
void share_history_set_bytes(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                             std::uint64_t bytes);
// Status, completed_at = now and save_path; WARN "failed to update transfer history".
void share_history_set_status(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                              std::string_view status, std::optional<std::string_view> save_path);

// A completed row names no failure of an earlier attempt under its id; WARN "failed to
// update transfer history".
void share_history_clear_failure(SharedHistoryStore& store, const proto::Uuid& transfer_id);
// The incoming row `to` takes the ending of `from` once that row has ended; WARN "failed
// to update transfer history".
void share_history_copy_ending(SharedHistoryStore& store, const proto::Uuid& from,
                               const proto::Uuid& to);

// The registered pair, or a fresh "unknown" record with the cause "transfer failed"
// diagnosed in the empty context; the registration stays.
StoredFailure share_failure_or_generic(const FailureStore& failures,
                                       const proto::Uuid& transfer_id);

// Writes the registered failure into the row's failure columns, removes the
// registration and hands the pair to the runtime's failure reporting in a task of its
// own (none without a runtime). Nothing registered: nothing written, nothing reported.
void share_history_set_failure(const std::shared_ptr<runtime::Runtime>& runtime,
                               SharedHistoryStore& store, FailureStore& failures,
                               const proto::Uuid& transfer_id);

// Appends {kind, id} to the row's report ids; WARN "failed to correlate report id onto
// history row" on failure.
void share_history_correlate_report(SharedHistoryStore& store, const proto::Uuid& transfer_id,
                                    std::string_view kind, std::string_view report_id);

// INFO "transfer completed" with the transfer's performance figures.
void share_log_transfer_completed(const proto::Uuid& transfer_id,
                                  const TransferPerfRecord& figures);

}  // namespace orb::share
