// The progress of one transfer as its tasks publish it on the transfer's progress
// channel, a watch value: a new value replaces the old one and readers see the
// newest. The share module turns it into the form its clients see. Publishing
// never fails; a value nobody reads is simply replaced by the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "orb/proto/transfer_records.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/rt/watch.h"

namespace orb::share {

struct TransferProgress {
  proto::TransferState state;
  std::chrono::nanoseconds elapsed{0};    // since the transfer's start instant
  std::chrono::nanoseconds remaining{0};  // 0 when unknown
  proto::Uuid transfer_id;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_confirmed = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunks_acked = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t speed_bps = 0;
  // With the Completed value of a received single file: where the receiver placed it,
  // which can be a numbered name beside a file that was there before.
  std::optional<std::filesystem::path> saved_path;

  bool operator==(const TransferProgress&) const = default;
};

using ProgressSender = rt::WatchSender<TransferProgress>;
using ProgressReceiver = rt::WatchReceiver<TransferProgress>;

// Completed, Failed, Rejected and Cancelled: a transfer in one of them publishes no more.
bool transfer_state_is_terminal(const proto::TransferState& state);

// The first value of a transfer's progress channel: Offering, nothing done yet.
TransferProgress transfer_progress_initial(const proto::Uuid& transfer_id,
                                           std::uint64_t total_bytes);

struct RateAndEta {
  std::uint64_t speed_bps = 0;
  std::chrono::nanoseconds remaining{0};
  bool operator==(const RateAndEta&) const = default;
};

// Speed is bytes done over elapsed seconds, rounded half away from zero and
// saturating at the largest u64; remaining is what is left at that speed, capped
// at 4294967295 seconds. Nothing done, no time elapsed, or nothing left gives 0.
RateAndEta transfer_rate_and_eta(std::uint64_t bytes_done, std::uint64_t total_bytes,
                                 std::chrono::nanoseconds elapsed);

// The final progress of a received transfer: Completed, every byte and chunk done,
// elapsed since `started`, the average speed and nothing remaining; `saved_path` names
// where a single received file was placed.
void receiver_progress_publish(ProgressSender& progress, const proto::Uuid& transfer_id,
                               rt::Clock::time_point started, std::uint64_t total_bytes,
                               std::uint64_t total_chunks, const rt::Clock& clock,
                               std::optional<std::filesystem::path> saved_path = std::nullopt);

// The least time between two values of a batch under way that differ only in their
// counts. A folder of small files starts a file every few hundred microseconds, and each
// value published wakes the transfer's recorder, which passes it on to every client.
inline constexpr std::chrono::milliseconds kBatchCountInterval{10};

// Whether `next`, a value of a batch under way, is published after `published`, the
// value on the channel now: a change of state, of transfer or of the batch's size always
// is; a value that only moves the counts is once kBatchCountInterval has passed since the
// published one. One that is not is left to the values after it: they carry its counts,
// and the batch's end carries the final ones.
bool batch_progress_due(const TransferProgress& published, const TransferProgress& next);

// Publishes `value` of a batch under way when batch_progress_due says so.
void batch_progress_send(ProgressSender& progress, TransferProgress value);

// The longest a data loop holds a newer confirmation before it writes the file's
// resume row and publishes its progress.
inline constexpr std::chrono::milliseconds kConfirmedWriteInterval{10};
// The same for each of the files of a batch that run side by side: together they
// publish about as often as one file does.
inline constexpr std::chrono::milliseconds kBatchFileConfirmedWriteInterval{80};

// A data loop's confirmations, let through at most once per interval: the first at
// once, a later one when the interval since the last write is up; otherwise it is held
// as the newest, which `take` hands over. The loop takes it before its end and on every
// way out, so a stop loses no confirmation and a crash at most one interval of them,
// where each confirmation would otherwise cost a row enqueue and a progress wake-up.
class ConfirmedHold {
 public:
  explicit ConfirmedHold(const rt::Clock& clock,
                         std::chrono::milliseconds interval = kConfirmedWriteInterval)
      : clock_(clock), interval_(interval) {}

  // True when `confirmed` is to be written now; false when it is held.
  bool write_now(std::uint64_t confirmed);
  // The newest value held, counted as written from now on; none when nothing is held.
  std::optional<std::uint64_t> take();

 private:
  const rt::Clock& clock_;
  std::chrono::milliseconds interval_;
  std::optional<rt::Clock::time_point> written_at_;
  std::optional<std::uint64_t> held_;
};

}  // namespace orb::share
