// The performance figures of finished sends, from the moment a send task completes until
// the share module records the transport of that transfer in its history row and hands
// the figures on to the transfer performance report. In memory only, empty at every start;
// shared by reference between the send tasks and the share module.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "orb/proto/uuid.h"

namespace orb::share {

struct TransferPerfRecord {
  std::string transport = "unknown";
  std::uint64_t total_bytes = 0;
  std::uint64_t wall_ms = 0;
  double wall_mbps = 0.0;
  // Supplied by the send task for the performance report; carried unchanged.
  std::uint64_t report_value = 0;

  bool operator==(const TransferPerfRecord&) const = default;
};

class TransferPerfTable {
 public:
  // Replaces an earlier record of the same transfer.
  void insert(const proto::Uuid& transfer_id, TransferPerfRecord record);
  // Removes and returns the transfer's record.
  std::optional<TransferPerfRecord> take(const proto::Uuid& transfer_id);

 private:
  std::mutex mutex_;
  std::map<proto::Uuid, TransferPerfRecord> records_;
};

inline void perf_table_insert(TransferPerfTable& table, const proto::Uuid& transfer_id,
                              TransferPerfRecord record) {
  table.insert(transfer_id, std::move(record));
}
inline std::optional<TransferPerfRecord> perf_table_take(TransferPerfTable& table,
                                                         const proto::Uuid& transfer_id) {
  return table.take(transfer_id);
}

}  // namespace orb::share
