// The watchdog: the supervisor of the service's long-running tasks. Every such task is
// known by a fixed name and stores a heartbeat into a shared cell on every tick of its
// ping timer; on every watchdog tick a check pass compares each heartbeat with the
// entry's stall threshold. A stalled task registered with a respawn factory is aborted
// and started afresh, and marked "failed" once it has been respawned
// watchdog_max_respawns times in a row without staying healthy for a full threshold; a
// task registered without a factory is only reported "stalled". The watchdog never
// reports to clients itself: the health snapshot is read by the snapshot handler,
// failure recording and the device reaper, and its two warnings go to the service log.
//
// Time stamps are milliseconds since the watchdog's start instant, read from an
// injectable clock (a ManualClock in tests drives minutes of supervision at once).
// Nothing here fails: registration, beating, the pass and the snapshot are all total.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orb/proto/failure_record.h"
#include "orb/rt/clock.h"
#include "orb/rt/periodic_timer.h"
#include "orb/rt/task_handle.h"

namespace orb::runtime {

// The verdict of the latest check pass over one entry.
enum class SubsystemState : std::uint8_t { Healthy = 0, Stalled = 1, Restarting = 2, Failed = 3 };

// "healthy", "stalled", "restarting", "failed".
std::string_view subsystem_state_as_str(SubsystemState state);

// The cells one entry shares with every run of its task. The heartbeat and the stop
// flag are lock-free; the status note has its own small mutex.
struct BeatCells {
  std::atomic<std::uint64_t> heartbeat_ms{0};  // ms since the watchdog's start
  std::atomic<bool> stop{false};
  std::mutex status_mutex;
  std::optional<std::string_view> status_note;  // a literal; lives for the whole program
};

// What a supervised task holds: its entry's cells, the watchdog's clock and start
// instant. Copies share the cells, and a respawned run gets a handle over the same
// cells, so a handle kept by whoever registered the task keeps working across respawns.
class BeatHandle {
 public:
  BeatHandle(std::shared_ptr<BeatCells> cells, std::shared_ptr<rt::Clock> clock,
             rt::Clock::time_point watchdog_start);

  // Set by whoever wants the current run to wind down; the run reads it after each beat
  // and, while it is set, stops beating and doing work. The watchdog clears it when it
  // respawns the task.
  bool stop_requested() const;
  void request_stop() const;

  std::uint64_t last_beat_ms() const;
  std::optional<std::string_view> status_note() const;
  // Milliseconds since the watchdog's start, now.
  std::uint64_t now_ms() const;
  // The clock the watchdog reads; a loop builds its ping timer on it.
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
  rt::Clock::time_point watchdog_start() const { return watchdog_start_; }
  const std::shared_ptr<BeatCells>& cells() const { return cells_; }

 private:
  std::shared_ptr<BeatCells> cells_;
  std::shared_ptr<rt::Clock> clock_;
  rt::Clock::time_point watchdog_start_;
};

// Stores a heartbeat: the current time in ms since the watchdog's start. One atomic store.
void watchdog_beat_at(const BeatHandle& handle);

// Sets or clears the text shown instead of "healthy" while the task keeps beating
// ("unavailable" for the Bluetooth task while Bluetooth cannot be used). `note` must be
// a literal.
void heartbeat_set_status(const BeatHandle& handle, std::optional<std::string_view> note);

class Watchdog {
 public:
  // Given a handle over the entry's cells, starts one run of the task and returns its
  // handle. Called with the table lock held: it only spawns, and never calls back into
  // the watchdog.
  using RespawnFactory = std::function<rt::TaskHandle<void>(BeatHandle)>;

  // Use watchdog_new or watchdog_create, which also start the driver. `stall_threshold`:
  // the threshold of the registrations that bring none of their own.
  Watchdog(std::shared_ptr<rt::Clock> clock, std::uint32_t max_respawns,
           rt::Clock::duration stall_threshold);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
  rt::Clock::time_point start_instant() const { return start_; }
  // Milliseconds since the start instant, now.
  std::uint64_t now_ms() const;
  rt::Clock::duration stall_threshold() const { return stall_threshold_; }

 private:
  struct Entry {
    std::optional<std::uint64_t> last_respawn;
    rt::Clock::duration threshold{};
    std::shared_ptr<BeatCells> cells;
    RespawnFactory respawn_factory;  // empty: never respawned
    std::optional<rt::TaskHandle<void>> task;
    std::uint32_t restarts = 0;
    std::uint32_t consecutive = 0;
    SubsystemState state = SubsystemState::Healthy;
  };

  friend BeatHandle watchdog_register_with(Watchdog& watchdog, std::string name,
                                           rt::Clock::duration threshold,
                                           RespawnFactory respawn_factory);
  friend void watchdog_check(Watchdog& watchdog);
  friend std::vector<proto::SubsystemHealth> watchdog_health_snapshot(const Watchdog& watchdog);

  void respawn_locked(const std::string& name, Entry& entry, std::uint64_t now);

  std::shared_ptr<rt::Clock> clock_;
  rt::Clock::time_point start_;
  std::uint32_t max_respawns_;
  const rt::Clock::duration stall_threshold_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> table_;
};

// The watchdog with the health policy's tick (watchdog_tick_ms) and respawn limit;
// `stall_threshold` (the service's start reads VELTRINO_TEST_STALL_MS into it) when
// given, else the policy's.
std::shared_ptr<Watchdog> watchdog_new(
    const boost::asio::any_io_executor& executor,
    std::shared_ptr<rt::Clock> clock = std::make_shared<rt::SteadyClock>(),
    std::optional<rt::Clock::duration> stall_threshold = std::nullopt);

// Takes the start instant, builds an empty table and starts the driver on `executor`
// as a detached task holding only a weak reference: the caller holds the only strong
// one, and the driver ends at its first tick after that is dropped. Dropping the
// watchdog drops the entries and their task handles, which leaves the runs running.
std::shared_ptr<Watchdog> watchdog_create(const boost::asio::any_io_executor& executor,
                                          std::shared_ptr<rt::Clock> clock,
                                          rt::Clock::duration tick, std::uint32_t max_respawns);
std::shared_ptr<Watchdog> watchdog_create(const boost::asio::any_io_executor& executor,
                                          std::shared_ptr<rt::Clock> clock,
                                          rt::Clock::duration tick);

// The stall threshold a value of VELTRINO_TEST_STALL_MS gives (nullopt: unset): a
// positive decimal count of milliseconds, else the policy's watchdog_stall_after_ms. An
// optional plus sign and one or more decimal digits within 64 bits count; anything
// else, and zero, gives the policy's value.
rt::Clock::duration stall_threshold_from(std::optional<std::string_view> variable);

// The health policy's ping_interval_ms: the period of every supervised loop's ping timer.
rt::Clock::duration heartbeat_interval();

// Registers `name` with the watchdog's stall threshold and no respawn factory; the caller starts
// and owns the task itself and the watchdog only reports it "healthy" or "stalled".
BeatHandle watchdog_register(Watchdog& watchdog, std::string name);

// Registers `name` with `threshold`, its heartbeat set to now, both counters 0 and
// state "healthy", replacing any entry of that name.
// Without a factory the caller owns the task; a run that the replaced entry supervised
// keeps running unsupervised.
// With a factory the watchdog starts the first run itself by calling the factory, keeps
// the factory for respawns, and aborts the run that the replaced entry supervised.
BeatHandle watchdog_register_with(Watchdog& watchdog, std::string name,
                                  rt::Clock::duration threshold,
                                  Watchdog::RespawnFactory respawn_factory = {});

// One supervision pass over every entry; the driver calls it on every tick.
void watchdog_check(Watchdog& watchdog);

// One entry per registered name, sorted by name byte-wise: the state of the latest pass
// (the status note instead of "healthy" while one is set), the heartbeat's age now, the
// total respawn count; failure and diagnosis absent.
std::vector<proto::SubsystemHealth> watchdog_health_snapshot(const Watchdog& watchdog);

}  // namespace orb::runtime
