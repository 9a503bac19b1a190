// The Bluetooth LE platform over BlueZ on the system bus. The adapter is the first
// Adapter1 that org.bluez lists; it does LE when it also offers GattManager1 and can
// advertise when its Roles name "peripheral" or its LEAdvertisingManager1 has
// instances. Scanning filters on our service, reports each Device1 that lists it as it
// appears or changes, and re-reports every held one each period, since BlueZ signals
// an unchanged advertiser only once and drops it about 30 s after it fell silent. The
// scan counts as stopped when Discovering turns false unasked, the adapter powers off
// or goes away, org.bluez leaves the bus or the bus connection ends.
//
// Publishing registers an application (ObjectManager, a primary GattService1, one
// read-only GattCharacteristic1 whose ReadValue honours the offset) and an
// LEAdvertisement1. Everything registered is withdrawn by stop() and also when the
// platform is released without it. All D-Bus work runs on the bus's executor.
#pragma once

#include <memory>

#include "orb/mesh/discovery/ble/ble_platform.h"
#include "orb/dbus/bus.h"
#include "orb/rt/clock.h"

namespace orb::mesh::ble {

inline constexpr auto kBluezReReportPeriod = std::chrono::seconds(3);

class BluezPlatform final : public BlePlatform {
 public:
  BluezPlatform(std::shared_ptr<dbus::Bus> bus, std::shared_ptr<rt::Clock> clock);
  ~BluezPlatform() override;

  boost::asio::awaitable<tl::expected<AdapterAbilities, DiscoveryError>> open_adapter() override;
  boost::asio::awaitable<tl::expected<void, DiscoveryError>> start_scan(ScanHandlers handlers) override;
  boost::asio::awaitable<tl::expected<void, std::string>> publish(std::vector<std::uint8_t> record) override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<tl::expected<std::unique_ptr<BleDevice>, std::string>> open_device(
      BleAddress address) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orb::mesh::ble
