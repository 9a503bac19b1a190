// The resume checkpoints of running transfers, one per file, in transfer_state.db: how
// many bytes of the file the other side confirmed and what is needed to pick the file up
// again after a broken connection or a restart (its path, the save folder, the chunking).
//
// One thread, "transfer-state", owns the only connection. Everyone else talks to it
// through one unbounded first-in-first-out queue: writes never wait (they report only
// whether the writer still runs), lookups wait asynchronously for their answer, which
// reflects every write queued before them. The writer commits all writes waiting in the
// queue in one transaction, so a fast transfer costs one disk sync per burst of
// checkpoints rather than one per checkpoint. A write that fails is logged and skipped;
// a lost checkpoint only means a later resume starts earlier.
//
// When the writer stops by a fault, every later operation fails with
// StateStoreUnavailable and the rest of the service goes on without checkpoints. When the
// last handle is dropped (or resume_state_shutdown is called) the writer applies what is
// queued and ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/identity/sqlite_connection.h"
#include "orb/proto/uuid.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/core/peer_key.h"

namespace orb::share {

inline constexpr std::string_view kTransferStateDbFileName = "transfer_state.db";

// What identifies one file across transfers: the same sender offering the same key and
// size under a new transfer id finds the earlier checkpoint again.
struct ResumeKey {
  std::string file_key;
  proto::Uuid sender_device_id;
  std::uint64_t file_size = 0;
  bool operator==(const ResumeKey&) const = default;
  auto operator<=>(const ResumeKey&) const = default;
};

struct ResumeCheckpoint {
  proto::Uuid transfer_id;
  std::string file_key;
  proto::Uuid sender_device_id;
  std::uint64_t file_size = 0;
  std::uint64_t bytes_confirmed = 0;
  std::filesystem::path file_path;
  std::optional<std::filesystem::path> save_dir;
  std::uint64_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
  // The identity key proven on the connection that wrote the row (column peer_key, 64
  // lower-case hex digits); none on rows written without one. A receiver uses a row only
  // when this equals the key proven on its own connection (resume_checkpoint_proven_by),
  // so the sender id an offer claims never opens another device's partial.
  std::optional<PeerKey> peer_key = std::nullopt;

  ResumeKey key() const { return {file_key, sender_device_id, file_size}; }
  bool operator==(const ResumeCheckpoint&) const = default;
};

using CheckpointReply = tl::expected<std::optional<ResumeCheckpoint>, ShareError>;
using CheckpointRowsReply = tl::expected<std::vector<ResumeCheckpoint>, ShareError>;

// What a transfer offered, as its acceptance is remembered: how many files, their bytes,
// and a digest of every file's key and size in the order offered.
struct OfferedFiles {
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
  std::string digest;
  bool operator==(const OfferedFiles&) const = default;
};

// A transfer the user (or routing) accepted and that has not ended: the key proven on the
// connection it was accepted on, the files accepted and the folder they go to. Kept in
// transfer_state.db beside its checkpoints, so a re-offer after a crash or restart of
// either side finds it.
struct AcceptedOffer {
  proto::Uuid transfer_id;
  PeerKey peer_key{};
  OfferedFiles files;
  std::filesystem::path save_dir;
  bool operator==(const AcceptedOffer&) const = default;
};

// An acceptance a re-offer continues: the offer's own transfer id with the files it
// named then (`same_files` tells whether the re-offer names them again), or another
// transfer id of the same key with exactly these files.
struct AcceptedMatch {
  AcceptedOffer accepted;
  bool same_files = false;
  bool operator==(const AcceptedMatch&) const = default;
};
using AcceptedReply = tl::expected<std::optional<AcceptedMatch>, ShareError>;

// What the store holds about an offer as it arrives, each answer with its own outcome:
// every checkpoint of its transfer, the acceptance it continues and, when a file's key was
// asked about, that key's newest checkpoint under the proven key (any transfer id).
struct OfferState {
  CheckpointRowsReply transfer_rows = std::vector<ResumeCheckpoint>{};
  CheckpointReply by_key = std::optional<ResumeCheckpoint>{};
  AcceptedReply accepted = std::optional<AcceptedMatch>{};
};
using OfferStateReply = tl::expected<OfferState, ShareError>;

// The operations of the queue, applied in the order queued.
namespace state_op {
struct Upsert {
  ResumeCheckpoint checkpoint;
  std::uint64_t created_at = 0;
};
struct ClearTransfer {
  proto::Uuid transfer_id;
};
struct ClearFile {
  proto::Uuid transfer_id;
  std::string file_key;
};
struct LookupLatest {
  proto::Uuid transfer_id;
  rt::OneshotSender<CheckpointReply> reply;
};
struct LookupFile {
  proto::Uuid transfer_id;
  std::string file_key;
  rt::OneshotSender<CheckpointReply> reply;
};
struct LookupTransfer {
  // None: the rows of every transfer.
  std::optional<proto::Uuid> transfer_id;
  rt::OneshotSender<CheckpointRowsReply> reply;
};
struct LookupByKey {
  ResumeKey key;
  rt::OneshotSender<CheckpointReply> reply;
  // When set, only rows written with this proven key are considered.
  std::optional<PeerKey> peer_key;
};
// Records the acceptance, replacing any other of the same key and files (a transfer the
// re-offer under a new id took over).
struct RecordAccepted {
  AcceptedOffer accepted;
  std::uint64_t created_at = 0;
};
struct ClearAccepted {
  proto::Uuid transfer_id;
};
// Which acceptance is looked for.
struct AcceptedAsk {
  proto::Uuid transfer_id;
  PeerKey peer_key{};
  OfferedFiles files;
  // Acceptances whose transfer last moved (acceptance or checkpoint) before this second
  // are past their time and not found.
  std::uint64_t not_before = 0;
};
struct LookupAccepted {
  AcceptedAsk ask;
  rt::OneshotSender<AcceptedReply> reply;
};
// The lookups an offer needs, answered from one read of the database.
struct LookupOffer {
  AcceptedAsk ask;
  // When set, also the newest row of this key under the ask's peer key.
  std::optional<ResumeKey> key;
  rt::OneshotSender<OfferStateReply> reply;
};
}  // namespace state_op

using StateOp = std::variant<state_op::Upsert, state_op::ClearTransfer, state_op::ClearFile,
                             state_op::LookupLatest, state_op::LookupFile, state_op::LookupByKey,
                             state_op::LookupTransfer, state_op::RecordAccepted,
                             state_op::ClearAccepted, state_op::LookupAccepted,
                             state_op::LookupOffer>;

struct ResumeStateOptions {
  // Seconds since 1970 stamped on each upsert.
  std::function<std::uint64_t()> now_seconds;
  // The least time between two commits of checkpoints: what a crash may lose at most.
  std::chrono::milliseconds commit_interval{250};
  // Test hooks, run on the writer thread: once with the connection before the first
  // take, and before every waiting take from the queue (blocking in it holds the writer,
  // throwing from it is a fault of the writer).
  std::function<void(identity::SqliteConnection&)> on_writer_start;
  std::function<void()> before_take;
};

namespace detail {
struct ResumeWriterLife;

// Wakes the writer out of its wait for more writes once the last handle is gone, so
// that what was queued is committed at once rather than when the wait would have ended.
class ResumeWriterWake {
 public:
  explicit ResumeWriterWake(std::shared_ptr<ResumeWriterLife> life) : life_(std::move(life)) {}
  ResumeWriterWake(const ResumeWriterWake&) = delete;
  ResumeWriterWake& operator=(const ResumeWriterWake&) = delete;
  ~ResumeWriterWake();

 private:
  std::shared_ptr<ResumeWriterLife> life_;
};
}  // namespace detail

// The handle callers hold: the sending end of the queue. Cheap to copy; the writer ends
// once every copy is gone.
class ResumeStateStore {
 public:
  ResumeStateStore(rt::UnboundedSender<StateOp> sender,
                   std::shared_ptr<detail::ResumeWriterLife> life)
      : last_handle_(std::make_shared<detail::ResumeWriterWake>(life)),
        sender_(std::move(sender)),
        life_(std::move(life)) {}

  rt::UnboundedSender<StateOp>& sender() const { return sender_; }
  const std::shared_ptr<detail::ResumeWriterLife>& life() const { return life_; }

 private:
  // Declared first so that it goes last, after the sender has closed the queue.
  std::shared_ptr<detail::ResumeWriterWake> last_handle_;
  mutable rt::UnboundedSender<StateOp> sender_;
  std::shared_ptr<detail::ResumeWriterLife> life_;
};

// Opens the database (dropping the tables of older layouts, keeping transfer_state_v9
// and adding its peer_key column when missing) and starts the writer thread. Fails with Database, or Io when no thread can be started.
tl::expected<ResumeStateStore, ShareError> resume_state_open(const std::filesystem::path& path,
                                                             ResumeStateOptions options = {});

// Closes the queue and waits up to `limit` for the writer to apply what was queued and
// end; true once it has ended (also when it had already stopped by a fault). Later
// operations on any handle fail with StateStoreUnavailable.
bool resume_state_shutdown(const ResumeStateStore& store,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));

tl::expected<void, ShareError> resume_state_enqueue_upsert(
    const ResumeStateStore& store, const proto::Uuid& transfer_id, const ResumeKey& key,
    std::uint64_t bytes_confirmed, const std::filesystem::path& file_path,
    const std::optional<std::filesystem::path>& save_dir, std::uint64_t total_chunks,
    std::uint32_t chunk_size, const std::optional<PeerKey>& peer_key = std::nullopt);
// Deletes every row of the transfer, its acceptance included.
tl::expected<void, ShareError> resume_state_enqueue_clear_transfer(const ResumeStateStore& store,
                                                                   const proto::Uuid& transfer_id);
tl::expected<void, ShareError> resume_state_enqueue_clear_file(const ResumeStateStore& store,
                                                               const proto::Uuid& transfer_id,
                                                               std::string_view file_key);

// The newest checkpoint of the transfer.
boost::asio::awaitable<CheckpointReply> resume_state_latest_for_transfer(ResumeStateStore store,
                                                                         proto::Uuid transfer_id);
// The checkpoint of one file of the transfer.
boost::asio::awaitable<CheckpointReply> resume_state_lookup_by_transfer(ResumeStateStore store,
                                                                        proto::Uuid transfer_id,
                                                                        std::string file_key);
// Every checkpoint of the transfer, in one query: an offer of many files asks once, not
// once per file, so a large manifest cannot hold the writer thread for long.
boost::asio::awaitable<CheckpointRowsReply> resume_state_rows_of_transfer(ResumeStateStore store,
                                                                          proto::Uuid transfer_id);
// Every checkpoint of every transfer: what the files of all resumable transfers are.
boost::asio::awaitable<CheckpointRowsReply> resume_state_all_rows(ResumeStateStore store);
// The newest checkpoint of that sender, key and size, under any transfer id; with
// `proven`, the newest one among the rows written with that proven key.
boost::asio::awaitable<CheckpointReply> resume_state_lookup_by_key(
    ResumeStateStore store, ResumeKey key, std::optional<PeerKey> proven = std::nullopt);

// Remembers what was accepted of a transfer until its rows are cleared (it ended, was
// cancelled or refused) or another transfer id of the same key and files is accepted.
tl::expected<void, ShareError> resume_state_enqueue_accepted(const ResumeStateStore& store,
                                                             AcceptedOffer accepted);
tl::expected<void, ShareError> resume_state_enqueue_clear_accepted(const ResumeStateStore& store,
                                                                   const proto::Uuid& transfer_id);
// The acceptance a re-offer of `files` under `transfer_id`, proven by `peer_key`,
// continues: the one of this transfer id and key (whatever its files), else the newest of
// another transfer id with this key and exactly these files. Only one whose transfer
// wrote its acceptance or a checkpoint within `window` of now counts.
boost::asio::awaitable<AcceptedReply> resume_state_lookup_accepted(ResumeStateStore store,
                                                                   proto::Uuid transfer_id,
                                                                   PeerKey peer_key,
                                                                   OfferedFiles files,
                                                                   std::chrono::seconds window);

// The rows of `transfer_id`, the acceptance of `files` it continues (as
// resume_state_lookup_accepted) and, with `key`, the newest row of that key written under
// `peer_key` (as resume_state_lookup_by_key with it), all from one read of the database:
// an arriving offer waits for the store once.
boost::asio::awaitable<OfferStateReply> resume_state_lookup_offer(
    ResumeStateStore store, proto::Uuid transfer_id, PeerKey peer_key, OfferedFiles files,
    std::chrono::seconds window, std::optional<ResumeKey> key = std::nullopt);

// The offered files of a QUIC manifest, each by its resume key and size.
OfferedFiles offered_files(std::span<const TransferOffer> files);
// The offered files of a byte-stream transfer's first offer: its manifest's entries, or
// the one file.
OfferedFiles offered_files_of_offer(const TransferOffer& first);

// Whether `row` was written with `proven` as its peer key: a row without one, or with
// another, is never used to resume on this connection.
bool resume_checkpoint_proven_by(const ResumeCheckpoint& row, const PeerKey& proven);

// "0123..." (64 lower-case hex digits) and back; anything else parses to none.
std::string peer_key_hex(const PeerKey& key);
std::optional<PeerKey> peer_key_parse(std::string_view hex);

// The offer's resume key: its relative path when present and not empty, else its name.
ResumeKey offer_display_name(const TransferOffer& offer);

}  // namespace orb::share
