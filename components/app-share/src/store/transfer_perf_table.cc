/*
 * Holds one perf record per transfer id under a mutex until `take` moves it out and erases it, so
 * a second `take` finds nothing.
 */
#include "orb/share/store/transfer_perf_table.h"

#include <utility>

namespace orb::share {

void TransferPerfTable::insert(const proto::Uuid& transfer_id, TransferPerfRecord record) {
  std::lock_guard lock(mutex_);
  // A repeated id replaces the earlier record.
  records_.insert_or_assign(transfer_id, std::move(record));
}

std::optional<TransferPerfRecord> TransferPerfTable::take(const proto::Uuid& transfer_id) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(transfer_id);
  if (found == records_.end()) return std::nullopt;
  TransferPerfRecord record = std::move(found->second);
  records_.erase(found);
  return record;
}

}  // namespace orb::share
