// The check pass, registration, the snapshot and the driver. The table mutex is held
// for a whole pass, including aborts, factory calls and warnings; the pass touches
// fewer than a dozen entries every few seconds, so nothing waits on it for long.
#include "orb/runtime/watchdog.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "orb/log/log.h"
#include "orb/proto/health_policy.h"

namespace orb::runtime {

namespace {

// Notices tasks that have stopped beating and, where it can, starts them again. Registration puts
// an entry in the table and returns a BeatHandle; the task stores its beat time through it, and
// the driver runs watchdog_check at each tick to compare the beat's age with the entry's
// threshold. An entry with a respawn factory is run again until the limit is reached; one without
// only changes state. Times are milliseconds since the watchdog's start. mutex_ guards the table,
// and status_mutex, taken second where both are needed, guards the note; beat and stop flag are
// atomics.
constexpr std::string_view kLogTarget = "orb_runtime::watchdog";

// Clamps to 0 for a time before the start, since a negative count cast to unsigned would become a
// huge age.
std::uint64_t millis_since(rt::Clock::time_point start, rt::Clock::time_point now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::uint64_t millis_of(rt::Clock::duration length) {
  if (length <= rt::Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(length).count());
}

std::uint64_t saturating_sub(std::uint64_t from, std::uint64_t amount) {
  return from > amount ? from - amount : 0;
}

std::uint32_t saturating_increment(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

std::optional<std::uint64_t> parse_decimal_millis(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto unit = static_cast<std::uint64_t>(digit - '0');
    // Checked before multiplying, as the unsigned product would wrap unnoticed.
    // 18446744073709551615 still passes: for its last digit the bound is (max - 5) / 10 =
    // 1844674407370955161, equal to value; a last digit of 6 lowers the bound by one and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - unit) / 10) return std::nullopt;
    value = value * 10 + unit;
  }
  return value;
}

boost::asio::awaitable<void> watchdog_driver(rt::Clock::duration tick,
                                             std::shared_ptr<rt::Clock> clock,
                                             std::weak_ptr<Watchdog> weak_watchdog) {
  rt::PeriodicTimer timer(std::move(clock), tick);
  for (;;) {
    co_await timer.tick();
    // The strong reference lasts for one pass only. The watchdog can be destroyed while the driver
    // waits, and the driver then ends at its next tick.
    const std::shared_ptr<Watchdog> watchdog = weak_watchdog.lock();
    if (!watchdog) co_return;
    watchdog_check(*watchdog);
  }
}

}  // namespace

std::string_view subsystem_state_as_str(SubsystemState state) {
  switch (state) {
    case SubsystemState::Healthy:
      return "healthy";
    case SubsystemState::Stalled:
      return "stalled";
    case SubsystemState::Restarting:
      return "restarting";
    case SubsystemState::Failed:
      return "failed";
  }
  return "healthy";
}

BeatHandle::BeatHandle(std::shared_ptr<BeatCells> cells, std::shared_ptr<rt::Clock> clock,
                       rt::Clock::time_point watchdog_start)
    : cells_(std::move(cells)), clock_(std::move(clock)), watchdog_start_(watchdog_start) {}

bool BeatHandle::stop_requested() const {
  return cells_->stop.load(std::memory_order_relaxed);
}

void BeatHandle::request_stop() const {
  cells_->stop.store(true, std::memory_order_relaxed);
}

std::uint64_t BeatHandle::last_beat_ms() const {
  return cells_->heartbeat_ms.load(std::memory_order_relaxed);
}

std::optional<std::string_view> BeatHandle::status_note() const {
  std::lock_guard lock(cells_->status_mutex);
  return cells_->status_note;
}

std::uint64_t BeatHandle::now_ms() const {
  return millis_since(watchdog_start_, clock_->now());
}

void watchdog_beat_at(const BeatHandle& handle) {
  handle.cells()->heartbeat_ms.store(handle.now_ms(), std::memory_order_relaxed);
}

void heartbeat_set_status(const BeatHandle& handle, std::optional<std::string_view> note) {
  std::lock_guard lock(handle.cells()->status_mutex);
  handle.cells()->status_note = note;
}

// start_ reads the clock_ member, as the parameter has been moved from by then; clock_ must
// therefore stay declared before start_.
Watchdog::Watchdog(std::shared_ptr<rt::Clock> clock, std::uint32_t max_respawns,
                   rt::Clock::duration stall_threshold)
    : clock_(std::move(clock)),
      start_(clock_->now()),
      max_respawns_(max_respawns),
      stall_threshold_(stall_threshold) {}

std::uint64_t Watchdog::now_ms() const {
  return millis_since(start_, clock_->now());
}

namespace {

std::shared_ptr<Watchdog> watchdog_started(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<rt::Clock> clock,
                                           rt::Clock::duration tick, std::uint32_t max_respawns,
                                           rt::Clock::duration stall_threshold) {
  // The clock is copied here because the driver takes it by move below. The driver gets only a
  // weak pointer, so it does not keep the watchdog alive.
  auto watchdog = std::make_shared<Watchdog>(clock, max_respawns, stall_threshold);
  // The driver's handle is dropped: nothing aborts it, it ends by itself.
  rt::spawn(executor, watchdog_driver(tick, std::move(clock), watchdog));
  return watchdog;
}

}  // namespace

std::shared_ptr<Watchdog> watchdog_new(const boost::asio::any_io_executor& executor,
                                       std::shared_ptr<rt::Clock> clock,
                                       std::optional<rt::Clock::duration> stall_threshold) {
  const proto::HealthPolicy& policy = proto::health_policy();
  return watchdog_started(executor, std::move(clock),
                          std::chrono::milliseconds(policy.watchdog_tick_ms),
                          policy.watchdog_max_respawns,
                          stall_threshold ? *stall_threshold : stall_threshold_from(std::nullopt));
}

std::shared_ptr<Watchdog> watchdog_create(const boost::asio::any_io_executor& executor,
                                          std::shared_ptr<rt::Clock> clock,
                                          rt::Clock::duration tick) {
  return watchdog_create(executor, std::move(clock), tick,
                         proto::health_policy().watchdog_max_respawns);
}

std::shared_ptr<Watchdog> watchdog_create(const boost::asio::any_io_executor& executor,
                                          std::shared_ptr<rt::Clock> clock,
                                          rt::Clock::duration tick, std::uint32_t max_respawns) {
  return watchdog_started(executor, std::move(clock), tick, max_respawns,
                          stall_threshold_from(std::nullopt));
}

// Turns a text setting into a threshold. "1500" and "+1500" give 1500 ms; no text, "", "0", "1.5"
// or a number beyond 64 bits falls back to the policy's value.
rt::Clock::duration stall_threshold_from(std::optional<std::string_view> variable) {
  if (variable) {
    const std::optional<std::uint64_t> millis = parse_decimal_millis(*variable);
    // A count of ms above what the clock's duration can hold is clamped rather than
    // wrapped: it means "never stalls" either way.
    constexpr auto kLongest = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::duration::max()).count());
    if (millis && *millis != 0) {
      return std::chrono::milliseconds(std::min(*millis, kLongest));
    }
  }
  return std::chrono::milliseconds(proto::health_policy().watchdog_stall_after_ms);
}

rt::Clock::duration heartbeat_interval() {
  return std::chrono::milliseconds(proto::health_policy().ping_interval_ms);
}

BeatHandle watchdog_register(Watchdog& watchdog, std::string name) {
  return watchdog_register_with(watchdog, std::move(name), watchdog.stall_threshold());
}

BeatHandle watchdog_register_with(Watchdog& watchdog, std::string name,
                                  rt::Clock::duration threshold,
                                  Watchdog::RespawnFactory respawn_factory) {
  auto cells = std::make_shared<BeatCells>();
  // A new task counts as healthy for one full threshold before its first beat.
  cells->heartbeat_ms.store(watchdog.now_ms(), std::memory_order_relaxed);
  BeatHandle handle(cells, watchdog.clock_, watchdog.start_);

  Watchdog::Entry entry;
  entry.threshold = threshold;
  entry.cells = std::move(cells);
  const bool brings_own_run = static_cast<bool>(respawn_factory);
  if (brings_own_run) {
    // The first run starts before the table is locked. In respawn_locked the factory is called
    // with the mutex held, so it must not register with or snapshot the same watchdog.
    entry.task = respawn_factory(handle);
    entry.respawn_factory = std::move(respawn_factory);
  }

  std::optional<rt::TaskHandle<void>> replaced_run;
  {
    std::lock_guard lock(watchdog.mutex_);
    auto [position, inserted] = watchdog.table_.try_emplace(std::move(name));
    // The old task handle is taken out before its entry is overwritten, and any abort waits until
    // the lock is released. Registering a name again also gives it new cells and counters, so
    // beats through an older handle no longer count for it.
    if (!inserted) replaced_run = std::move(position->second.task);
    position->second = std::move(entry);
  }
  // Only a registration that brings its own run replaces the earlier one; a plain
  // registration leaves whatever ran before running, now unsupervised.
  if (replaced_run && brings_own_run) replaced_run->abort();
  return handle;
}

// Called with mutex_ held and only for entries that have a factory. The old run is aborted before
// the new one is made, and the cells are reused, so handles given out earlier still reach this
// entry.
void Watchdog::respawn_locked(const std::string& name, Entry& entry, std::uint64_t now) {
  if (entry.task) {
    entry.task->abort();
    entry.task.reset();
  }
  {
    std::lock_guard note_lock(entry.cells->status_mutex);
    entry.cells->status_note.reset();
  }
  // The aborted run may have been asked to stop; left set, the flag would end the new run at its
  // first check.
  entry.cells->stop.store(false, std::memory_order_relaxed);
  // The new run gets a full threshold before it can be found stalled.
  entry.cells->heartbeat_ms.store(now, std::memory_order_relaxed);
  entry.task = entry.respawn_factory(BeatHandle(entry.cells, clock_, start_));
  entry.restarts = saturating_increment(entry.restarts);
  // restarts is the running total for reports; consecutive is what the limit is tested against,
  // and it is zeroed after a stable spell.
  entry.consecutive = saturating_increment(entry.consecutive);
  entry.last_respawn = now;
  entry.state = SubsystemState::Restarting;
  log::warn(
      kLogTarget, "watchdog: respawning stalled subsystem",
      {{"subsystem", name}, {"restarts", entry.restarts}, {"consecutive", entry.consecutive}});
}

void watchdog_check(Watchdog& watchdog) {
  std::lock_guard lock(watchdog.mutex_);
  const std::uint64_t now = watchdog.now_ms();
  for (auto& [name, entry] : watchdog.table_) {
    const std::uint64_t beat = entry.cells->heartbeat_ms.load(std::memory_order_relaxed);
    // A beat stored after now was read counts as age 0. Reaching the threshold is not yet a stall:
    // with 30000 ms and a beat at 1000, a check at 31000 passes and one at 31001 finds a stall.
    const std::uint64_t age = saturating_sub(now, beat);
    const std::uint64_t threshold = millis_of(entry.threshold);
    const bool stalled = age > threshold;

    if (!entry.respawn_factory) {
      entry.state = stalled ? SubsystemState::Stalled : SubsystemState::Healthy;
      continue;
    }
    // Failed is final for this entry; only registering the name again replaces it.
    if (entry.state == SubsystemState::Failed) continue;

    if (!stalled) {
      // The respawn stored its own time as the beat, so equality means no beat yet: respawned at
      // 40000, the entry stays Restarting until a beat of 40001 or later.
      if (entry.state == SubsystemState::Restarting && entry.last_respawn) {
        // Healthy again only once the new run has beaten after its respawn.
        if (beat > *entry.last_respawn) entry.state = SubsystemState::Healthy;
      } else {
        entry.state = SubsystemState::Healthy;
      }
      // More than one threshold since the respawn without a new stall clears the consecutive
      // count, so only stalls close together add up to a failure.
      if (entry.last_respawn && saturating_sub(now, *entry.last_respawn) > threshold) {
        entry.consecutive = 0;
        entry.last_respawn.reset();
      }
      continue;
    }

    // With a limit of 3, a task that never beats is respawned at counts 0, 1 and 2 and marked
    // Failed at its fourth stall; a limit of 0 fails it at the first.
    if (entry.consecutive >= watchdog.max_respawns_) {
      // The last run is left in place: it may still be doing something useful.
      entry.state = SubsystemState::Failed;
      log::warn(kLogTarget, "watchdog: subsystem failed after max consecutive respawns",
                {{"subsystem", name}, {"restarts", entry.restarts}});
      continue;
    }
    watchdog.respawn_locked(name, entry, now);
  }
}

std::vector<proto::SubsystemHealth> watchdog_health_snapshot(const Watchdog& watchdog) {
  const std::uint64_t now = watchdog.now_ms();
  std::vector<proto::SubsystemHealth> snapshot;
  {
    std::lock_guard lock(watchdog.mutex_);
    snapshot.reserve(watchdog.table_.size());
    for (const auto& [name, entry] : watchdog.table_) {
      proto::SubsystemHealth health;
      health.name = name;
      health.state = std::string(subsystem_state_as_str(entry.state));
      // A note replaces only "healthy", so it cannot hide a stall or restart. The state dates from
      // the last check while the age is current, so an age over the threshold can briefly appear
      // beside "healthy".
      if (entry.state == SubsystemState::Healthy) {
        std::lock_guard note_lock(entry.cells->status_mutex);
        if (entry.cells->status_note) health.state = std::string(*entry.cells->status_note);
      }
      health.last_beat_age_ms =
          saturating_sub(now, entry.cells->heartbeat_ms.load(std::memory_order_relaxed));
      health.restarts = entry.restarts;
      snapshot.push_back(std::move(health));
    }
  }
  std::sort(snapshot.begin(), snapshot.end(),
            [](const proto::SubsystemHealth& left, const proto::SubsystemHealth& right) {
              return left.name < right.name;
            });
  return snapshot;
}

}  // namespace orb::runtime
