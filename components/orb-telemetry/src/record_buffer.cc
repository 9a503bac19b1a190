/*
 * Holds the most recent diagnostic records in memory, bounded by count, estimated bytes and age,
 * and passes each one on as it arrives. A push stamps the record, forwards it, stores it and then
 * evicts from the front, all under one mutex that snapshots also take. The process-wide buffer
 * forwards to the durable log.
 */
#include "orb/telemetry/record_buffer.h"

#include <utility>

#include "orb/log/log.h"
#include "orb/telemetry/durable_log.h"

namespace orb::telemetry {

std::uint64_t diag_record_size_estimate(const log::DiagRecord& record) {
  // A fixed 48 plus the text lengths: level "INFO", target "net", message "up" and a field k=v
  // give 48 + 9 + 2 = 59. Eviction recomputes this, so stored records must not change.
  std::uint64_t size = 48 + record.level.size() + record.target.size() + record.message.size() +
                       record.source.size();
  for (const auto& [name, value] : record.fields)
    size += name.size() + value.size();
  return size;
}

DiagRecordBuffer::DiagRecordBuffer(WallClock wall_millis,
                                   std::shared_ptr<const rt::Clock> monotonic, Forward forward)
    : wall_millis_(std::move(wall_millis)),
      monotonic_(std::move(monotonic)),
      forward_(std::move(forward)),
      start_(monotonic_->now()) {}

std::uint64_t DiagRecordBuffer::cutoff() const {
  const std::uint64_t now = wall_millis_();
  return now > kBufferMaxAgeMillis ? now - kBufferMaxAgeMillis : 0;
}

void DiagRecordBuffer::push(log::DiagRecord record) {
  std::lock_guard lock(mutex_);
  const auto elapsed = monotonic_->now() - start_;
  record.mono_micros = elapsed.count() > 0
                           ? static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count())
                           : 0;
  // Runs with the mutex held, so the callback must not push to or snapshot this buffer; in return,
  // forwarded records keep the buffer's order.
  if (forward_) forward_(record);
  bytes_ += diag_record_size_estimate(record);
  records_.push_back(std::move(record));
  const std::uint64_t oldest_kept = cutoff();
  // A record larger than the byte limit by itself empties the buffer, including itself, but has
  // already been forwarded.
  while (!records_.empty() &&
         (records_.size() > kBufferMaxRecords || bytes_ > kBufferMaxBytes ||
          records_.front().ts_millis < oldest_kept)) {
    const auto size = diag_record_size_estimate(records_.front());
    bytes_ = bytes_ > size ? bytes_ - size : 0;
    records_.pop_front();
  }
}

std::vector<log::DiagRecord> DiagRecordBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t oldest_kept = cutoff();
  std::vector<log::DiagRecord> copies;
  copies.reserve(records_.size());
  for (const auto& record : records_) {
    // Age is checked again because eviction happens only on a push and stops at the first front
    // record that is young enough.
    if (record.ts_millis >= oldest_kept) copies.push_back(record);
  }
  return copies;
}

namespace {

DiagRecordBuffer& process_buffer() {
  // Never destroyed: threads that log while the process exits still find it.
  static auto* buffer = new DiagRecordBuffer(
      log::now_unix_millis, std::make_shared<rt::SteadyClock>(), durable_log_send);
  return *buffer;
}

}  // namespace

void diag_record_buffer_push(log::DiagRecord record) { process_buffer().push(std::move(record)); }

std::vector<log::DiagRecord> diag_record_buffer_snapshot() { return process_buffer().snapshot(); }

}  // namespace orb::telemetry
