// What the Bluetooth LE backend needs of the radio, as awaitables: the adapter and its
// abilities, a scan that reports advertisers of our service, publishing this device's
// identity service, and reading one peer's identity. The BlueZ adapter implements it
// over D-Bus, tests also with a radio of their own. The scan's handlers run on the
// platform's own executor, may run while the backend's tasks run, and must only take
// short locks; each platform answers its failures as texts, which the backend frames.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/mesh/discovery/ble/ble_address.h"
#include "orb/mesh/discovery/discovery_event.h"

namespace orb::mesh::ble {

struct AdapterAbilities {
  bool peripheral = false;  // can publish a GATT service and advertise it
};

struct ScanHandlers {
  // One advertisement (or a re-report of an advertiser still held) of `address`.
  std::function<void(BleAddress address)> received;
  // Scanning ended without being asked to: at most once per scan.
  std::function<void()> stopped;
};

// How one read of an advertiser's identity ended.
namespace resolve_read {
struct OpenFailed {
  std::string error;
};
struct TimedOut {};
struct Failed {
  std::string error;
};
struct Nothing {};  // the device offers no identity characteristic
struct Bytes {
  std::vector<std::uint8_t> value;
};
}  // namespace resolve_read

// How reading an opened device's identity characteristic ended.
using IdentityRead = std::variant<resolve_read::Failed, resolve_read::Nothing, resolve_read::Bytes>;

class BleDevice {
 public:
  virtual ~BleDevice() = default;
  virtual boost::asio::awaitable<IdentityRead> read_identity() = 0;
  // Ends the connection a read made; never fails. Called after every read, also one
  // abandoned at the time limit.
  virtual boost::asio::awaitable<void> close() = 0;
};

class BlePlatform {
 public:
  virtual ~BlePlatform() = default;

  // The adapter to use, or the step's DiscoveryError: "no Bluetooth adapter: {}" or
  // "adapter has no LE support".
  virtual boost::asio::awaitable<tl::expected<AdapterAbilities, DiscoveryError>> open_adapter() = 0;
  // Starts scanning for advertisers of our service; the step's DiscoveryError on failure.
  virtual boost::asio::awaitable<tl::expected<void, DiscoveryError>> start_scan(ScanHandlers handlers) = 0;
  // Publishes the identity service holding `record` and advertises it; the failure's
  // text otherwise, with nothing of it left registered.
  virtual boost::asio::awaitable<tl::expected<void, std::string>> publish(std::vector<std::uint8_t> record) = 0;
  // Stops scanning and withdraws what publish registered; never fails.
  virtual boost::asio::awaitable<void> stop() = 0;
  // The peer device of `address`, for one read.
  virtual boost::asio::awaitable<tl::expected<std::unique_ptr<BleDevice>, std::string>> open_device(
      BleAddress address) = 0;
};

}  // namespace orb::mesh::ble
