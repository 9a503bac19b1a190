/*
 * Keeps the share module's tables of transfers and offers, and turns their entries into the values
 * a client is shown. share_tables_new builds one ShareTables out of shared pointers, so copies of
 * it work on the same tables. The id sets and the path list each guard their container with a
 * mutex of their own, taken for one short operation at a time. The listing functions start from a
 * table's entries, work out what a client needs, such as the position in a batch or a folder name,
 * and return plain values that stay valid when the table changes.
 */
#include "orb/share/module/transfer_tables.h"

#include <algorithm>
#include <limits>
#include <random>

namespace orb::share {
namespace {

// Drawn once per process and then reused: the hash of an id must stay the same while a table holds
// it. One 32-bit draw fills the upper half, the other the lower.
std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// A closed channel counts as ended too: a task can go away without publishing a terminal state,
// and its entry would otherwise still look active.
bool ended(const ProgressReceiver& progress, const TransferProgress& latest) {
  return transfer_state_is_terminal(latest.state) || progress.is_closed();
}

}  // namespace

std::size_t TransferIdHash::operator()(const proto::Uuid& id) const noexcept {
  // FNV-1a over the seed and the 16 bytes.
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ process_hash_seed();
  for (const auto byte : id.bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // Folds the high bits into the low ones, which matter most to a table that picks its bucket from
  // the low end of the hash.
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

// At kCapacity the oldest id makes room, so an id declined long ago is answered with false again.
// Duplicates are not merged: an id added twice takes two places.
void DeclinedIds::add(const proto::Uuid& id) {
  std::lock_guard lock(mutex_);
  if (ids_.size() >= kCapacity) ids_.pop_front();
  ids_.push_back(id);
}

bool DeclinedIds::contains(const proto::Uuid& id) const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// The test and the mark share one lock, so of several callers racing for an id exactly one gets
// true; the rest get false until release.
bool ClaimedIds::claim(const proto::Uuid& id) {
  std::lock_guard lock(mutex_);
  return ids_.insert(id).second;
}

void ClaimedIds::release(const proto::Uuid& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

// The answer may be out of date once the lock is gone; only claim asks and takes in one step.
bool ClaimedIds::contains(const proto::Uuid& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

// The newest entry goes to the back and the oldest leaves from the front, so entries() lists them
// oldest first.
void RecentPaths::push(const proto::Uuid& id, std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.emplace_back(id, std::move(paths));
}

std::vector<std::pair<proto::Uuid, std::vector<std::filesystem::path>>> RecentPaths::entries()
    const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

ShareTables share_tables_new(std::shared_ptr<FailureStore> failures,
                             std::shared_ptr<TransferPerfTable> perf_table,
                             std::shared_ptr<SharedHistoryStore> history_store) {
  ShareTables tables;
  tables.running = std::make_shared<TransferTable<RunningTransfer>>();
  tables.recent_paths = std::make_shared<RecentPaths>();
  tables.failures = std::move(failures);
  tables.perf_table = std::move(perf_table);
  tables.history_store = std::move(history_store);
  tables.pending_offers = std::make_shared<TransferTable<OfferDecisionHandle>>();
  tables.declined_ids = std::make_shared<DeclinedIds>();
  tables.claimed_ids = std::make_shared<ClaimedIds>();
  tables.paste_receiver = std::make_shared<PasteReceiverSlot>();
  return tables;
}

bool share_transfer_ended(const RunningTransfer& transfer) {
  return ended(transfer.progress, transfer.progress.value());
}

void share_register_transfer(const ShareTables& tables, const proto::Uuid& id,
                             RunningTransfer transfer) {
  tables.running->insert(id, std::move(transfer));
}

// Finds the file being moved, counted from 1, as if the files went one after another. With sizes
// 10, 20 and 30, 9 bytes give {1, 3}, 10 bytes give {2, 3} because the first file is full, and 60
// bytes give {3, 3}. Fewer than two sizes are no batch and give {0, 0}.
std::pair<std::uint32_t, std::uint32_t> share_batch_file_position(
    std::span<const std::uint64_t> sizes, std::uint64_t bytes_transferred, bool completed) {
  if (sizes.size() < 2) return {0, 0};
  const auto total_files = static_cast<std::uint32_t>(
      std::min<std::size_t>(sizes.size(), std::numeric_limits<std::uint32_t>::max()));
  if (completed) return {total_files, total_files};
  std::uint64_t end = 0;
  for (std::uint32_t index = 0; index < total_files; ++index) {
    // A sum past the u64 range lies beyond any byte count.
    end = sizes[index] > std::numeric_limits<std::uint64_t>::max() - end
              ? std::numeric_limits<std::uint64_t>::max()
              : end + sizes[index];
    // The strict comparison also steps over empty files: sizes 0 and 5 with no bytes moved give
    // {2, 2}.
    if (end > bytes_transferred) return {index + 1, total_files};
  }
  return {total_files, total_files};
}

proto::TransferProgress share_client_progress(const TransferProgress& progress,
                                              const proto::Uuid& transfer_id, bool incoming,
                                              std::optional<proto::Uuid> peer_device_id,
                                              std::uint32_t current_file_index,
                                              std::uint32_t total_files) {
  proto::TransferProgress client;
  client.transfer_id = transfer_id;
  client.state = progress.state;
  client.bytes_transferred = progress.bytes_transferred;
  client.bytes_confirmed = progress.bytes_confirmed;
  client.total_bytes = progress.total_bytes;
  client.chunks_acked = progress.chunks_acked;
  client.total_chunks = progress.total_chunks;
  client.speed_bps = progress.speed_bps;
  // A negative duration would turn into a huge unsigned number below, so it is raised to zero
  // first. 1.5 s becomes secs 1 and nanos 500000000.
  const auto elapsed = std::max(progress.elapsed, std::chrono::nanoseconds::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  client.elapsed.secs = static_cast<std::uint64_t>(seconds.count());
  client.elapsed.nanos = static_cast<std::uint32_t>((elapsed - seconds).count());
  client.incoming = incoming;
  client.peer_device_id = peer_device_id;
  client.current_file_index = current_file_index;
  client.total_files = total_files;
  return client;
}

// Names the one top folder that holds all entries, or nothing. "a/x" and "a/b/y" give "a"; "a/x"
// and "b/y" give nothing, and so does an entry without a slash or with a leading one.
std::optional<std::string> share_offer_folder(const TransferOffer& offer) {
  if (!offer.manifest || offer.manifest->size() < 2) return std::nullopt;
  std::optional<std::string_view> shared;
  for (const auto& [name, size] : *offer.manifest) {
    const std::string_view entry(name);
    const auto slash = entry.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const std::string_view first = entry.substr(0, slash);
    if (shared && *shared != first) return std::nullopt;
    shared = first;
  }
  // Set by now, since the loop saw at least two entries and each either set it or returned.
  return std::string(*shared);
}

proto::TransferOffer share_client_offer(const TransferOffer& offer) {
  proto::TransferOffer client;
  client.file_name = offer.file_name;
  client.sender_device_id = offer.sender_device_id;
  client.sender_name = offer.sender_name;
  client.chunk_size = offer.chunk_size;
  client.total_chunks = offer.total_chunks;
  // A manifest with a single entry is shown as a plain file, with the offer's own name and size.
  if (offer.manifest && offer.manifest->size() >= 2) {
    client.file_count = static_cast<std::uint32_t>(
        std::min<std::size_t>(offer.manifest->size(), std::numeric_limits<std::uint32_t>::max()));
    std::uint64_t sum = 0;
    for (const auto& [name, size] : *offer.manifest) {
      // The sum stops at the u64 maximum instead of wrapping to a small size.
      sum = size > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + size;
    }
    client.file_size = sum;
    client.file_name =
        share_offer_folder(offer).value_or(std::to_string(offer.manifest->size()) + " files");
  } else {
    client.file_count = 1;
    client.file_size = offer.file_size;
  }
  return client;
}

// Runs inside the table's lock, so the list matches one moment of the table; keep the work in the
// callback short and do not call back into the same table from it.
std::vector<proto::TransferProgress> share_active_transfers(const ShareTables& tables) {
  std::vector<proto::TransferProgress> active;
  tables.running->locked([&](const auto& running) {
    active.reserve(running.size());
    for (const auto& [id, transfer] : running) {
      // One snapshot serves the ended check, the file position and the copied counts, so they
      // agree with each other.
      const TransferProgress latest = transfer.progress.value();
      if (ended(transfer.progress, latest)) continue;
      const auto position =
          share_batch_file_position(transfer.batch_file_sizes, latest.bytes_transferred, false);
      active.push_back(share_client_progress(latest, id, transfer.incoming, transfer.peer_device_id,
                                             position.first, position.second));
    }
  });
  return active;
}

std::vector<proto::PendingOffer> share_pending_offers_list(const ShareTables& tables) {
  // The offers are converted from this copy, after the table has been read.
  const auto entries = tables.pending_offers->entries();
  std::vector<proto::PendingOffer> offers;
  offers.reserve(entries.size());
  for (const auto& [id, handle] : entries) {
    offers.push_back(proto::PendingOffer{id, share_client_offer(handle.offer)});
  }
  return offers;
}

}  // namespace orb::share
