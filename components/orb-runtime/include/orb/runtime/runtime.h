// The service's one shared runtime object. runtime_start builds it once and from then
// on it is shared by reference counting with the run sequence, the IPC server and every
// client task, the share module, every supervised task and the signaling hooks. There
// is no lock around the whole object: every mutable member has its own guard, and the
// members that never change after the start are read freely.
//
// Guards: the identity store sits behind a blocking mutex that is taken only around
// synchronous store calls (with_identity_store) and never across a suspension point;
// the session, the visibility mode and the visibility-burst lock are async mutexes; the
// device tables, the signaling-client slot and status, the save directory, the contacts
// cache and the display name are async reader-writer locks; visibility and the
// state-change counter are watch values; the installed hooks are set-once slots; flags
// are atomics. Code that holds two of these at once says so where it does.
//
// Every timer of the runtime and its tasks runs on `clock`, so tests drive minutes of
// visibility, retry and supervision with a ManualClock.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/identity/account_session.h"
#include "orb/identity/device_identity.h"
#include "orb/mesh/discovery/ble/ble_backend.h"
#include "orb/identity/identity_store.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/discovery/discovery_service.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/uuid.h"
#include "orb/rt/async_mutex.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/rw_lock.h"
#include "orb/rt/watch.h"
#include "orb/rt/worker_lanes.h"
#include "orb/account/account_client.h"
#include "orb/runtime/discovered_device.h"
#include "orb/runtime/health_entries.h"
#include "orb/runtime/observation_record.h"
#include "orb/runtime/runtime_hooks.h"
#include "orb/runtime/set_once.h"
#include "orb/runtime/watchdog.h"
#include "orb/runtime/wifi_ssid.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::runtime {

inline constexpr std::size_t kIpcEventCapacity = 256;
inline constexpr std::string_view kRuntimeLogTarget = "orb_runtime";

// A running temporary "everyone": the mode to return to and when.
struct VisibilityBurst {
  std::string revert_to;
  rt::Clock::time_point expires_at{};
  bool operator==(const VisibilityBurst&) const = default;
};

// The PIN room this device created last.
struct ActivePin {
  std::string pin;
  rt::Clock::time_point created_at{};
};

// A pairing waiting for the user to confirm the words shown on both devices. The
// attempt number tells two attempts with one peer apart: each removes only its own.
struct PendingWordConfirmation {
  std::vector<std::string> words;
  rt::OneshotSender<bool> reply;
  std::uint64_t attempt = 0;
};

// Whole seconds since the Unix epoch, negative before 1970.
using WallClock = std::function<std::int64_t()>;

// The Bluetooth LE platform a new backend runs on; each start asks for a fresh one.
using BlePlatformFactory =
    std::function<tl::expected<std::shared_ptr<mesh::ble::BlePlatform>, mesh::DiscoveryError>()>;
using mesh::ble::kBlePeerTimeout;

// The system's wall clock.
std::int64_t system_wall_clock_seconds();

// Everything the start hands over when it assembles the runtime.
struct RuntimeParts {
  boost::asio::any_io_executor executor;
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  WifiSsidProbe wifi_ssid_probe;
  identity::DeviceIdentity identity;
  std::shared_ptr<mesh::DiscoveryService> discovery;
  account::AccountClient account;
  std::optional<identity::AuthTokens> session;
  std::string server_base_url;
  identity::IdentityStore identity_store;
  std::filesystem::path secrets_dir;
  std::filesystem::path save_dir;
  bool ble_discovery = true;
  std::shared_ptr<Watchdog> watchdog;
  std::uint16_t transfer_port = 0;
  bool quic_on_transfer_port = false;
  WallClock wall_clock;
  std::shared_ptr<rt::WorkerLanes> lanes;
  std::vector<std::string> extra_roots_pem = {};
  BlePlatformFactory ble_platform = {};
  rt::Clock::duration ble_peer_timeout = kBlePeerTimeout;
};

class Runtime {
 public:
  // Only runtime_start builds a runtime.
  explicit Runtime(RuntimeParts parts);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `use` on the identity store with its mutex held; `use` must not suspend.
  template <class F>
  decltype(auto) with_identity_store(F&& use) {
    std::lock_guard lock(identity_store_mutex_);
    return std::forward<F>(use)(identity_store_);
  }

  // The executor every runtime task is spawned on, the clock of every timer and the
  // pool for blocking work.
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<rt::Clock> clock;
  const std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // What token expiries are compared with.
  const WallClock wall_clock;
  // Where transfer connections run, each on one thread (null or empty: on `executor`).
  const std::shared_ptr<rt::WorkerLanes> lanes;

  // Members in the order they own and release their resources.
  const identity::DeviceIdentity identity;
  const std::shared_ptr<mesh::DiscoveryService> discovery;  // always present after the start
  rt::AsyncRwLock<DeviceTable> local_devices;
  rt::AsyncRwLock<LocalDeviceSources> local_device_sources;
  rt::AsyncRwLock<std::shared_ptr<mesh::SignalingClient>> signaling_client;  // null: none
  rt::AsyncRwLock<DeviceTable> remote_devices;
  rt::AsyncRwLock<std::set<proto::Uuid>> unavailable_devices;
  const std::shared_ptr<std::atomic<bool>> available;
  rt::AsyncRwLock<ObservationRecord> recent_observations;
  const account::AccountClient account;
  rt::AsyncMutex<std::optional<identity::AuthTokens>> session;
  rt::AsyncMutex<std::string> visibility_mode;
  rt::WatchSender<std::optional<VisibilityBurst>> visibility_burst;
  SetOnce<VisibilityRevertAction> visibility_revert_action;
  const std::string server_base_url;
  // PEM certificates trusted besides the system's roots by the signaling WebSocket and
  // the HTTP client (a test CA named by VELTRINO_TEST_CA_FILE); usually none.
  const std::vector<std::string> extra_roots_pem;

 private:
  std::mutex identity_store_mutex_;
  identity::IdentityStore identity_store_;

 public:
  const std::filesystem::path secrets_dir;
  rt::BroadcastSender<proto::IpcEvent> events{kIpcEventCapacity};
  rt::AsyncRwLock<std::filesystem::path> save_dir;
  rt::AsyncRwLock<std::map<proto::Uuid, bool>> contacts_cache;
  rt::AsyncRwLock<std::string> display_name;
  rt::AsyncRwLock<std::optional<ActivePin>> active_pin;
  rt::AsyncRwLock<std::map<proto::Uuid, PendingWordConfirmation>> pending_confirmations;
  rt::AsyncRwLock<std::string> signaling_status;
  const std::optional<std::string> device_type;
  const std::shared_ptr<Watchdog> watchdog;
  SetOnce<std::shared_ptr<FailureReporter>> failure_reporter;
  SetOnce<std::shared_ptr<ReportIdSink>> report_id_sink;
  SetOnce<std::shared_ptr<mesh::CandidateExchange>> exchange_slot;
  SetOnce<PinPairingTask> pin_pairing_task;
  ReportedSubsystemStates reported_subsystem_states;
  rt::WatchSender<bool> ble_discovery_enabled;
  rt::WatchSender<bool> visible_to_everyone{true};
  rt::WatchSender<std::uint64_t> state_change_counter{0};
  const std::string app_name;

  // Members that own nothing to release.
  rt::AsyncMutex<> visibility_burst_lock;
  rt::AsyncRwLock<std::optional<rt::Clock::time_point>> last_network_change;
  const std::uint16_t transfer_port;
  // QUIC answers on the transfer port: advertised over mDNS and in every registration.
  const bool quic_on_transfer_port;
  std::atomic<std::uint64_t> snapshot_seq{0};
  std::atomic<bool> app_in_foreground{false};
  WifiSsidCache wifi_ssid;
  // The Bluetooth task's platform and peer timeout.
  const BlePlatformFactory ble_platform;
  const rt::Clock::duration ble_peer_timeout;
  // Set by runtime_shutdown; every task the runtime starts ends when it is.
  const rt::CancelToken shutdown;
};

// Runs `body` until it ends or `token` is cancelled, whichever comes first. A body that
// throws ends the run there: the failure is logged ("runtime task failed") and not
// passed on. A run cancelled from outside ends with operation_aborted as usual.
boost::asio::awaitable<void> run_until_cancelled(rt::CancelToken token,
                                                 boost::asio::awaitable<void> body);

// The executor a new transfer connection runs on: the next of the runtime's lanes, or
// the runtime's executor when it has none.
boost::asio::any_io_executor runtime_connection_executor(const Runtime& runtime);
// Whether runtime_connection_executor gives each connection a thread of its own.
bool runtime_connections_on_lanes(const Runtime& runtime);

// Starts `body` on the runtime's executor, ended at its next suspension point once
// runtime_shutdown is called (at once when it already was).
void runtime_spawn(Runtime& runtime, boost::asio::awaitable<void> body);

// Ends every task the runtime started: supervised runs, the visibility burst timer, the
// signaling retry. Supervised runs hold the runtime only while they run (their respawn
// factories hold it weakly), so after this the runtime goes away with its last outside
// reference. The state stays readable; nothing is restarted. Later calls do nothing.
void runtime_shutdown(Runtime& runtime);

// Stops the discovery service (the run sequence's shutdown step); the error is its
// display text.
tl::expected<void, std::string> runtime_stop_discovery(Runtime& runtime);

// Adds one to the state-change counter and publishes it (read and write are two steps
// under the watch's own lock, not one atomic increment).
void state_change_bump(Runtime& runtime);

// Publishes whether the mode is "everyone", then bumps the state-change counter.
void visibility_watch_set(Runtime& runtime, bool everyone);

// Fill their slot when it is still empty; a later value is dropped.
void runtime_set_failure_reporter(Runtime& runtime, std::shared_ptr<FailureReporter> reporter);
void runtime_set_report_id_sink(Runtime& runtime, std::shared_ptr<ReportIdSink> sink);
void runtime_set_visibility_revert_action(Runtime& runtime, VisibilityRevertAction action);
void runtime_install_exchange(Runtime& runtime,
                              std::shared_ptr<mesh::CandidateExchange> exchange);
// Filled by the service's run before the IPC socket opens, so before any PIN exists.
void runtime_set_pin_pairing_task(Runtime& runtime, PinPairingTask task);

// The 16 bytes of the device id, in the UUID's own order.
std::vector<std::uint8_t> device_id_bytes(const Runtime& runtime);
// The application name, or none when it is "share".
std::optional<std::string> app_name_unless_share(const Runtime& runtime);
bool runtime_app_in_foreground(const Runtime& runtime);

}  // namespace orb::runtime
