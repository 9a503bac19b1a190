// The record buffer: the captured records of the last five minutes, in memory, for the
// reports. One per process, one lock; bounded by count, by an estimate of the bytes its
// texts take and by age, and it evicts at the front on every push, so it needs no timer.
// Each record it takes is offered to the durable log store on the way in, under the
// lock, so the store's queue sees records in the buffer's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orb/log/diag_record.h"
#include "orb/rt/clock.h"

namespace orb::telemetry {

inline constexpr std::size_t kBufferMaxRecords = 5000;
inline constexpr std::uint64_t kBufferMaxBytes = 2'000'000;
inline constexpr std::uint64_t kBufferMaxAgeMillis = 300'000;

// 48 plus the bytes of the texts (level, target, message, source, every field's name
// and value): what the byte bound applies to.
std::uint64_t diag_record_size_estimate(const log::DiagRecord& record);

class DiagRecordBuffer {
 public:
  using WallClock = std::function<std::uint64_t()>;
  using Forward = std::function<void(const log::DiagRecord& record)>;

  // `wall_millis` dates the age bound; `monotonic` stamps mono_micros from now on;
  // `forward` sees every record pushed (the durable log store's send).
  DiagRecordBuffer(WallClock wall_millis, std::shared_ptr<const rt::Clock> monotonic,
                   Forward forward);

  // Stamps, forwards, stores, then evicts while over a bound or the front is too old.
  // The record just pushed may go itself: one larger than the byte bound, or dated
  // before the cutoff.
  void push(log::DiagRecord record);
  // Copies of the records of the last five minutes, oldest first.
  std::vector<log::DiagRecord> snapshot() const;

 private:
  std::uint64_t cutoff() const;

  WallClock wall_millis_;
  std::shared_ptr<const rt::Clock> monotonic_;
  Forward forward_;
  rt::Clock::time_point start_;
  mutable std::mutex mutex_;
  std::deque<log::DiagRecord> records_;
  std::uint64_t bytes_ = 0;
};

// The process's buffer, made on first use: the system's wall clock, the steady clock,
// forwarding to durable_log_send.
void diag_record_buffer_push(log::DiagRecord record);
std::vector<log::DiagRecord> diag_record_buffer_snapshot();

}  // namespace orb::telemetry
