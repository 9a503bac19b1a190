// The share module's in-memory tables of the transfers it has in hand: the running
// outgoing and accepted incoming transfers (one entry each, holding its task, cancel
// token, progress channel, direction, peer and batch sizes), the offers that wait for the
// user, the ids recently declined or being handled by a connection, and the recently
// accepted save paths. Each table is shared on its own, so a task holds exactly the
// tables it uses and outlives the module if it must.
//
// Every table has its own mutex, held for one map operation or one copy and never
// across a suspension point. A running transfer is entered, cancelled, listed and
// retired under the one lock of its table, so it is whole or absent. Only the duplicate
// check of incoming offers holds two locks at once (claimed_ids before pending_offers).
// Nothing here fails; a missing entry is simply absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orb/proto/transfer_records.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/task_handle.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/history_store.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/receive/paste_receiver.h"
#include "orb/share/store/transfer_perf_table.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/send/transfer_start.h"
#include "orb/share/transfer/incoming_offer.h"

namespace orb::share {

// Hashes transfer ids with a seed drawn once per process, so a peer that picks ids
// cannot steer them into one bucket.
struct TransferIdHash {
  std::size_t operator()(const proto::Uuid& id) const noexcept;
};

// One table keyed by transfer id.
template <class V>
class TransferTable {
 public:
  // Stores the value, replacing what an earlier transfer left under the same id.
  void insert(const proto::Uuid& id, V value) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(id, std::move(value));
  }
  // Removes and returns the id's entry.
  std::optional<V> take(const proto::Uuid& id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    V value = std::move(found->second);
    entries_.erase(found);
    return value;
  }
  std::optional<V> get(const proto::Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  // Runs `use` on the id's entry with the mutex held and returns its result; none when
  // the id has no entry. `use` must not suspend.
  template <class F>
  auto update(const proto::Uuid& id, F&& use) -> std::optional<std::invoke_result_t<F, V&>> {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    return std::forward<F>(use)(found->second);
  }
  // Removes and returns the id's entry when `wanted` holds for it.
  template <class F>
  std::optional<V> take_if(const proto::Uuid& id, F&& wanted) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end() || !std::forward<F>(wanted)(std::as_const(found->second)))
      return std::nullopt;
    V value = std::move(found->second);
    entries_.erase(found);
    return value;
  }
  bool contains(const proto::Uuid& id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(id);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // A copy of every entry, in no particular order.
  std::vector<std::pair<proto::Uuid, V>> entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }
  // Runs `use` on the map with the mutex held; `use` must not suspend.
  template <class F>
  decltype(auto) locked(F&& use) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(use)(entries_);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<proto::Uuid, V, TransferIdHash> entries_;
};

// The ids of the last `kCapacity` declined offers, oldest dropped first.
class DeclinedIds {
 public:
  static constexpr std::size_t kCapacity = 256;
  void add(const proto::Uuid& id);
  bool contains(const proto::Uuid& id) const;

 private:
  mutable std::mutex mutex_;
  std::deque<proto::Uuid> ids_;
};

// The incoming transfer ids a connection currently handles.
class ClaimedIds {
 public:
  // False when the id is claimed already.
  bool claim(const proto::Uuid& id);
  void release(const proto::Uuid& id);
  bool contains(const proto::Uuid& id) const;
  // Runs `use` on the set with its mutex held (the duplicate check nests pending_offers
  // inside); `use` must not suspend.
  template <class F>
  decltype(auto) locked(F&& use) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(use)(ids_);
  }

 private:
  mutable std::mutex mutex_;
  std::set<proto::Uuid> ids_;
};

// The expected saved paths of the last `kCapacity` accepted incoming transfers.
class RecentPaths {
 public:
  static constexpr std::size_t kCapacity = 64;
  void push(const proto::Uuid& id, std::vector<std::filesystem::path> paths);
  std::vector<std::pair<proto::Uuid, std::vector<std::filesystem::path>>> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<proto::Uuid, std::vector<std::filesystem::path>>> entries_;
};

// A running outgoing send or accepted incoming transfer, from its start until its
// retirement some time after it ended.
struct RunningTransfer {
  ProgressReceiver progress;
  bool incoming = false;
  std::optional<proto::Uuid> peer_device_id;
  // The sizes of a multi-item send's items, in item order; empty for any other transfer.
  std::vector<std::uint64_t> batch_file_sizes;
  // The send's task; cancel_transfer takes it (an incoming transfer has none).
  std::optional<TransferAbortHandle> task;
  // Taken by cancel_transfer; an accepted receive has one only when its receiver gave it.
  std::optional<rt::CancelToken> cancel;
  // An accepted receive that resumes an earlier transfer's acceptance under a new id
  // (its sender restarted and sent again): that transfer's id as its sender named it
  // (the id its progress values carry). Named explicitly where the entry is built in a
  // coroutine (see AcceptedTransfer::continues).
  std::optional<proto::Uuid> continues = std::nullopt;
};

// Whether the transfer is over: its state is final or its task dropped the channel
// without one. An ended transfer waits for its retirement but is no longer running.
bool share_transfer_ended(const RunningTransfer& transfer);

// Every table of the module, each shared on its own.
struct ShareTables {
  std::shared_ptr<TransferTable<RunningTransfer>> running;
  std::shared_ptr<RecentPaths> recent_paths;
  std::shared_ptr<FailureStore> failures;
  std::shared_ptr<TransferPerfTable> perf_table;
  std::shared_ptr<SharedHistoryStore> history_store;
  std::shared_ptr<TransferTable<OfferDecisionHandle>> pending_offers;
  std::shared_ptr<DeclinedIds> declined_ids;
  std::shared_ptr<ClaimedIds> claimed_ids;
  std::shared_ptr<PasteReceiverSlot> paste_receiver;
};

// Empty tables around the stores the transfer manager shares.
ShareTables share_tables_new(std::shared_ptr<FailureStore> failures,
                             std::shared_ptr<TransferPerfTable> perf_table,
                             std::shared_ptr<SharedHistoryStore> history_store);

// Enters the transfer whole, replacing what an earlier transfer left under the id.
void share_register_transfer(const ShareTables& tables, const proto::Uuid& id,
                             RunningTransfer transfer);

// Where bytes_transferred sits among a batch's files: (current_file_index, total_files),
// both 0 for fewer than two sizes; total_files is the number of sizes, and the index the
// 1-based position of the first file whose end lies beyond bytes_transferred (the last
// file once every byte is through or the state is Completed).
std::pair<std::uint32_t, std::uint32_t> share_batch_file_position(
    std::span<const std::uint64_t> sizes, std::uint64_t bytes_transferred, bool completed);

// The client form of a progress value.
proto::TransferProgress share_client_progress(const TransferProgress& progress,
                                              const proto::Uuid& transfer_id, bool incoming,
                                              std::optional<proto::Uuid> peer_device_id,
                                              std::uint32_t current_file_index,
                                              std::uint32_t total_files);

// The client form of a received offer: a manifest of two or more entries counts its
// entries (saturating), sums their sizes and goes by the folder they share (else by
// "N files"); otherwise one file of the offer's name and size.
proto::TransferOffer share_client_offer(const TransferOffer& offer);
// The first folder every entry of a manifest of two or more lies in: a folder sent
// whole arrives under its own name.
std::optional<std::string> share_offer_folder(const TransferOffer& offer);

// Every running transfer that has not ended, with its latest value, direction, peer and
// batch position. An ended transfer still waiting for its retirement is left out: what
// the clients read here is what is still in progress.
std::vector<proto::TransferProgress> share_active_transfers(const ShareTables& tables);
// Every pending offer in its client form.
std::vector<proto::PendingOffer> share_pending_offers_list(const ShareTables& tables);

}  // namespace orb::share
