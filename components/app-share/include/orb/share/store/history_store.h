// The transfer history: one row per transfer this device sent or received, in share.db
// in the data directory. It tells clients who the peer was, what moved, how it ended,
// where a received file went, the failure record and diagnosis of a failed transfer, the
// reports filed about it and the transport that carried it.
//
// The store is one connection with no thread and no queue of its own: the share module
// holds it behind the mutex of a SharedHistoryStore and runs one operation at a time.
// Every SQLite failure comes back as ShareError Database carrying SQLite's error; the
// store logs nothing except the one-time import of rows that older versions kept in
// identity.db.
//
// A peer chooses the id of an incoming transfer, so an incoming row is only ever added
// under a free id (history_insert_incoming); replacing a row wholly is for the rows this
// device creates itself (history_insert).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/identity/sqlite_connection.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

inline constexpr std::string_view kShareDbFileName = "share.db";

// One row of transfer_history as the store reads and writes it. Reading, a NULL
// peer_device_id, peer_name or file_name becomes empty text and a NULL file_size or
// bytes_transferred 0.
struct HistoryRow {
  std::string id;
  std::string direction;  // "outgoing" or "incoming"
  std::string peer_device_id;
  std::string peer_name;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string status;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t started_at = 0;  // seconds since 1970
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> save_path;
  std::optional<std::string> text_content;
  std::optional<std::string> error_code;
  std::optional<std::string> failure_json;
  std::optional<std::string> diagnosis_json;
  std::optional<std::string> report_ids_json;
  std::optional<std::string> transport;

  bool operator==(const HistoryRow&) const = default;
};

// Who already holds an id that an incoming transfer asked for.
struct HeldHistoryId {
  std::string direction;
  std::string peer_device_id;
  bool operator==(const HeldHistoryId&) const = default;
};

class HistoryStore {
 public:
  explicit HistoryStore(std::unique_ptr<identity::SqliteConnection> connection)
      : connection_(std::move(connection)) {}
  HistoryStore(HistoryStore&&) noexcept = default;
  HistoryStore& operator=(HistoryStore&&) noexcept = default;

  identity::SqliteConnection& connection() { return *connection_; }

 private:
  std::unique_ptr<identity::SqliteConnection> connection_;
};

// share.db behind the mutex every writer and reader of the history takes for exactly
// one statement.
class SharedHistoryStore {
 public:
  explicit SharedHistoryStore(HistoryStore store) : store_(std::move(store)) {}
  SharedHistoryStore(const SharedHistoryStore&) = delete;
  SharedHistoryStore& operator=(const SharedHistoryStore&) = delete;

  // Runs `use` on the store with the mutex held; `use` must not suspend.
  template <class F>
  decltype(auto) with(F&& use) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(use)(store_);
  }

 private:
  std::mutex mutex_;
  HistoryStore store_;
};

// Opens share.db in `data_dir` (creating it), brings its table up to date and imports the
// rows of identity.db's legacy table once. Fails only when share.db cannot be opened or
// its table created; the import never fails the open.
tl::expected<HistoryStore, ShareError> history_store_open(const std::filesystem::path& data_dir);

// Opens the database at `path`, sets the 5 s busy timeout, creates the table when missing
// and adds the transport column to tables made before it existed.
tl::expected<HistoryStore, ShareError> history_db_open_schema(const std::filesystem::path& path);

// Copies the rows of identity.db's transfer_history (at `identity_db`) into the store and
// drops that table. A missing file or table does nothing; a failure midway logs a warning
// and leaves the legacy table for the next start, whose repeat replaces the copied rows.
void history_import_legacy(HistoryStore& store, const std::filesystem::path& identity_db);

// Inserts the row, or wholly replaces the row with the same id. For rows this device
// creates (outgoing transfers, imports).
tl::expected<void, ShareError> history_insert(HistoryStore& store, const HistoryRow& row);

// Inserts an incoming transfer's row only when its id is free. When a row holds the id
// already it is left as it is and its direction and peer come back, for the caller to
// decide whether the offer is a repeat of the same sender's transfer.
tl::expected<std::optional<HeldHistoryId>, ShareError> history_insert_incoming(
    HistoryStore& store, const HistoryRow& row);

// At most `limit` rows, newest started_at first, without rows whose file_name is one of
// `excluded_names` (rows with a NULL file_name always stay). The first row that does not
// decode fails the whole list.
tl::expected<std::vector<HistoryRow>, ShareError> history_list(
    HistoryStore& store, std::uint32_t limit, std::span<const std::string> excluded_names);

// Deletes every row; the number deleted.
tl::expected<std::uint64_t, ShareError> history_delete_all(HistoryStore& store);

// How much received text the history keeps: texts arrive from any device that proved a
// key, so without a bound a peer could fill the disk with them.
struct TextHistoryBound {
  std::uint64_t texts = 500;
  std::uint64_t bytes = 32ull * 1024 * 1024;
};

// Drops the oldest incoming rows that carry a text (by started_at, then by insertion)
// until at most `bound.texts` of them remain with at most `bound.bytes` of text between
// them; the newest text always stays. The number dropped.
tl::expected<std::uint64_t, ShareError> history_trim_incoming_texts(HistoryStore& store,
                                                                    TextHistoryBound bound = {});

// The row's failure_json; none for an unknown id or a row without one.
tl::expected<std::optional<std::string>, ShareError> history_get_failure(HistoryStore& store,
                                                                         std::string_view id);

// Appends {"kind", "id"} to the row's report_ids_json array. A NULL or unreadable array
// starts over empty; an unknown id changes nothing.
tl::expected<void, ShareError> history_add_report_id(HistoryStore& store, std::string_view id,
                                                     std::string_view kind,
                                                     std::string_view report_id);

// Single-statement updates; an id without a row changes nothing and succeeds.
tl::expected<void, ShareError> history_set_status(HistoryStore& store, std::string_view id,
                                                  std::string_view status,
                                                  std::uint64_t completed_at,
                                                  std::optional<std::string_view> save_path);
tl::expected<void, ShareError> history_set_bytes(HistoryStore& store, std::string_view id,
                                                 std::uint64_t bytes);
tl::expected<void, ShareError> history_set_failure_columns(HistoryStore& store, std::string_view id,
                                                           std::string_view error_code,
                                                           std::string_view failure_json,
                                                           std::string_view diagnosis_json);
tl::expected<void, ShareError> history_set_transport(HistoryStore& store, std::string_view id,
                                                     std::string_view transport);
// A completed row names no failure: error_code, failure_json and diagnosis_json to NULL.
tl::expected<void, ShareError> history_clear_failure_columns(HistoryStore& store,
                                                             std::string_view id);
// The incoming row `to` takes the ending of the incoming row `from` (status, bytes,
// completed_at, save path and failure columns), only once `from` has ended (it is no
// longer "pending" or "sending"); otherwise nothing changes.
tl::expected<void, ShareError> history_copy_ending(HistoryStore& store, std::string_view from,
                                                   std::string_view to);
// Closes every row still "sending" or "pending" as "failed" with the given failure; the
// number of rows closed.
tl::expected<std::uint64_t, ShareError> history_mark_interrupted(HistoryStore& store,
                                                                 std::uint64_t completed_at,
                                                                 std::string_view error_code,
                                                                 std::string_view failure_json,
                                                                 std::string_view diagnosis_json);

}  // namespace orb::share
