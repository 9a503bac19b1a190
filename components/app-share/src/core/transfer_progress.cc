/*
 * Builds the progress values shown for a transfer and limits how often they go out. Speed and
 * remaining time are computed from byte counts and elapsed time, and the receiver's final value
 * reuses that computation. Batch updates are compared with the value last sent, while
 * ConfirmedHold spaces out writes of a confirmed count and keeps the newest one that had to wait.
 */
#include "orb/share/core/transfer_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orb::share {

bool transfer_state_is_terminal(const proto::TransferState& state) {
  using Kind = proto::TransferState::Kind;
  switch (state.kind) {
    case Kind::Completed:
    case Kind::Failed:
    case Kind::Rejected:
    case Kind::Cancelled:
      return true;
    // A kind added later counts as still running until it is listed above.
    default:
      return false;
  }
}

TransferProgress transfer_progress_initial(const proto::Uuid& transfer_id,
                                           std::uint64_t total_bytes) {
  TransferProgress progress{};
  progress.state = {proto::TransferState::Kind::Offering, {}};
  progress.transfer_id = transfer_id;
  progress.total_bytes = total_bytes;
  return progress;
}

RateAndEta transfer_rate_and_eta(std::uint64_t bytes_done, std::uint64_t total_bytes,
                                 std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // With no bytes yet, or an elapsed time of zero or below, neither figure is known and the
  // defaults are returned.
  if (bytes_done == 0 || !(seconds > 0)) return {};

  RateAndEta out;
  // For example, 1000 bytes in 0.4 s give 2500 bytes per second; with a total of 6000, the 5000
  // left take 2 s.
  const double speed = std::round(static_cast<double>(bytes_done) / seconds);
  if (std::isfinite(speed)) {
    // 2^64 is exactly representable; everything from there on saturates.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    out.speed_bps = speed >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(speed);
  }
  // The speed test also guards the division: 1 byte in 3 s rounds to a speed of 0, so no remaining
  // time is given.
  if (bytes_done < total_bytes && out.speed_bps > 0) {
    constexpr double kMaxRemainingSeconds = 4294967295.0;
    const double left =
        static_cast<double>(total_bytes - bytes_done) / static_cast<double>(out.speed_bps);
    // The cap keeps the nanosecond count near 4.29e18, below the int64 limit of about 9.22e18.
    const double capped = std::min(left, kMaxRemainingSeconds);
    out.remaining = std::chrono::nanoseconds(static_cast<std::int64_t>(std::round(capped * 1e9)));
  }
  return out;
}

void receiver_progress_publish(ProgressSender& progress, const proto::Uuid& transfer_id,
                               rt::Clock::time_point started, std::uint64_t total_bytes,
                               std::uint64_t total_chunks, const rt::Clock& clock,
                               std::optional<std::filesystem::path> saved_path) {
  TransferProgress value;
  value.state = proto::TransferState{proto::TransferState::Kind::Completed, {}};
  value.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - started);
  value.transfer_id = transfer_id;
  value.bytes_transferred = total_bytes;
  value.bytes_confirmed = total_bytes;
  value.total_bytes = total_bytes;
  value.chunks_acked = total_chunks;
  value.total_chunks = total_chunks;
  // Done equals total here, so only the speed is of use; no time remains.
  value.speed_bps = transfer_rate_and_eta(total_bytes, total_bytes, value.elapsed).speed_bps;
  value.saved_path = std::move(saved_path);
  progress.send(std::move(value));
}

bool batch_progress_due(const TransferProgress& published, const TransferProgress& next) {
  if (published.state != next.state || published.transfer_id != next.transfer_id ||
      published.total_bytes != next.total_bytes) {
    return true;
  }
  // The gap is measured between the two values' own elapsed times, not on a clock. A change of
  // state, transfer or total has already gone through above.
  return next.elapsed - published.elapsed >= kBatchCountInterval;
}

void batch_progress_send(ProgressSender& progress, TransferProgress value) {
  // A value that is not due is dropped, not queued; a later call brings newer counts.
  if (batch_progress_due(progress.value(), value)) progress.send(std::move(value));
}

bool ConfirmedHold::write_now(std::uint64_t confirmed) {
  const rt::Clock::time_point now = clock_.now();
  // The first call has no earlier write and goes through at once. Within the interval only the
  // latest count is kept, replacing any held before it.
  if (written_at_ && now - *written_at_ < interval_) {
    held_ = confirmed;
    return false;
  }
  held_.reset();
  written_at_ = now;
  return true;
}

std::optional<std::uint64_t> ConfirmedHold::take() {
  std::optional<std::uint64_t> held = held_;
  // Handing out a held count is treated as a write, so the interval starts again. With nothing
  // held, the last write time stays as it was.
  if (held) written_at_ = clock_.now();
  held_.reset();
  return held;
}

}  // namespace orb::share
