// The Bluetooth LE backend: while it runs, the platform scans for advertisers of our
// service, every new advertiser's identity record is read once and listed (source
// Local, no addresses), a known one heard again is refreshed and one gone silent is
// lost; with `advertise` it also publishes and advertises this device's own record.
// Events go out on the backend's broadcast channel (capacity 64), which never blocks
// the platform's handlers. A start that fails releases what it made and answers the
// step's DiscoveryError; a failure to publish only leaves a scan-only backend.
// Releasing a backend without ble_stop (an aborted task's) stops its sweep and lets
// the platform withdraw its registrations once the last running read has ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/discovery/ble/ble_platform.h"
#include "orb/mesh/discovery/discovery_event.h"
#include "orb/proto/uuid.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/clock.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/watch.h"

namespace orb::mesh::ble {

// How long a device stays listed after it was last heard.
inline constexpr rt::Clock::duration kBlePeerTimeout = std::chrono::milliseconds(30000);
// The peer timeout that decimal milliseconds give (VELTRINO_TEST_BLE_PEER_TIMEOUT_MS);
// kBlePeerTimeout when absent, zero or not a number.
rt::Clock::duration ble_peer_timeout_from(std::optional<std::string_view> millis_text);

// The record this device publishes, taken once per start.
struct BleIdentity {
  proto::Uuid device_id;
  std::string display_name;
  std::vector<std::uint8_t> public_key;
  bool quic = false;  // a QUIC listener is bound on the advertised port
};

struct BleStartOptions {
  BleIdentity identity;
  bool advertise = false;
  rt::Clock::duration peer_timeout{};
  // Where the resolve and sweep tasks run, and the clock of their limits and period.
  boost::asio::any_io_executor executor;
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<BlePlatform> platform;
};

struct BleShared;

class BleBackend {
 public:
  BleBackend(BleBackend&& other) noexcept;
  BleBackend& operator=(BleBackend&& other) noexcept;
  BleBackend(const BleBackend&) = delete;
  BleBackend& operator=(const BleBackend&) = delete;
  ~BleBackend();

  rt::BroadcastReceiver<DiscoveryEvent> subscribe() const { return events_.subscribe(); }
  bool advertising() const { return advertising_; }

 private:
  friend boost::asio::awaitable<tl::expected<BleBackend, DiscoveryError>> ble_start(BleStartOptions options);
  friend boost::asio::awaitable<void> ble_stop(BleBackend backend);
  friend boost::asio::awaitable<void> ble_wait_stopped(const BleBackend& backend);
  BleBackend(rt::BroadcastSender<DiscoveryEvent> events, std::shared_ptr<BleShared> shared,
             rt::WatchReceiver<bool> scanning)
      : events_(std::move(events)), shared_(std::move(shared)), scanning_(std::move(scanning)) {}

  rt::BroadcastSender<DiscoveryEvent> events_;
  std::shared_ptr<BleShared> shared_;
  rt::WatchReceiver<bool> scanning_;
  std::optional<rt::TaskHandle<void>> sweep_;
  bool advertising_ = false;
};

boost::asio::awaitable<tl::expected<BleBackend, DiscoveryError>> ble_start(BleStartOptions options);
// Stops the sweep, gives up the reads still running and waits until their links are
// closed, then stops the scan and withdraws the published service; never fails.
boost::asio::awaitable<void> ble_stop(BleBackend backend);
// Completes once the scan has stopped by itself; at once when it already has.
boost::asio::awaitable<void> ble_wait_stopped(const BleBackend& backend);

// The BlueZ platform on the bus at `address`, its connection driven on a strand of
// `executor`; "no Bluetooth adapter: {}" when the bus cannot be reached.
tl::expected<std::shared_ptr<BlePlatform>, DiscoveryError> ble_bus_platform(
    const boost::asio::any_io_executor& executor, std::shared_ptr<rt::Clock> clock, const std::string& address);
// The same on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
tl::expected<std::shared_ptr<BlePlatform>, DiscoveryError> ble_system_platform(
    const boost::asio::any_io_executor& executor, std::shared_ptr<rt::Clock> clock);

}  // namespace orb::mesh::ble
