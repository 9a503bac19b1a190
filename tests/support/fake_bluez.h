// A Bluetooth service of the test's own for the BLE backend, one per simulated
// machine: a private bus daemon and, on a thread of its own, a connection that owns
// "org.bluez" there and serves what the backend uses of it: the adapter (Adapter1,
// GattManager1, LEAdvertisingManager1 under an ObjectManager at "/"), and a Device1 for
// every other machine it hears, with its GATT service and characteristic once
// connected. Machines hear each other through one shared FakeAir: a registered
// advertisement puts the machine on the air, a registered application becomes the
// GATT database others read. A remote characteristic is read from the owner's
// application in 22-byte offset pieces (an ATT read and its blob reads), so the
// served value must honour offsets. A Device1 whose machine is no longer heard is
// removed after the hold. Everything a test scripts (no adapter, no LE, refused
// registrations, hung Connect or read, no characteristic, discovery stopped, power
// off, bus exit) is either an option or a call below.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/dbus/properties.h"

namespace orb::test {

class FakeAir;
class FakeBluez;

struct FakeBluezOptions {
  bool adapter = true;         // an Adapter1 at /org/bluez/hci0
  bool low_energy = true;      // the adapter also offers GattManager1
  std::vector<std::string> roles = {"central", "peripheral"};
  std::uint8_t supported_instances = 4;
  bool refuse_application = false;    // RegisterApplication answers org.bluez.Error.Failed
  bool refuse_advertisement = false;  // RegisterAdvertisement answers org.bluez.Error.Failed
  bool hang_connect = false;          // Device1.Connect never answers
  bool hang_advertisement = false;    // RegisterAdvertisement registers but never answers
  bool hang_read = false;             // ReadValue of a remote characteristic never answers
  bool hide_characteristic = false;   // others see this machine's service without its characteristic
  // How long a Device1 stays after its machine was last heard.
  std::chrono::milliseconds hold{30000};
};

// What the backend asked of one machine's fake, as the fake saw it.
struct FakeBluezRecord {
  std::vector<std::string> calls;          // "SetDiscoveryFilter", "StartDiscovery", ...
  dbus::PropertyMap discovery_filter;
  std::optional<dbus::PropertyMap> advertisement;  // LEAdvertisement1, while registered
  // The registered application's objects: path → interface → properties.
  std::optional<dbus::ObjectMap> application;
  int connects = 0;
  int disconnects = 0;
};

class FakeAir : public std::enable_shared_from_this<FakeAir> {
 public:
  static std::shared_ptr<FakeAir> create();

  // A machine with its own bus daemon and fake, on the air.
  tl::expected<std::unique_ptr<FakeBluez>, std::string> machine(FakeBluezOptions options = {});

 private:
  friend class FakeBluez;
  FakeAir() = default;
  struct State;
  std::shared_ptr<State> state_;
};

class FakeBluez {
 public:
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;
  ~FakeBluez();

  // The private bus, for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& bus_address() const;
  // This machine's adapter address, "02:00:00:00:00:01".
  const std::string& address() const;

  FakeBluezRecord record() const;
  // The Device1 objects this machine holds, by address.
  std::vector<std::string> devices() const;

  // Every held Device1 signals a changed RSSI `rounds` times over, as a stack reporting
  // duplicates does for advertisers heard again. Queued on the fake's thread; returns
  // at once.
  void repeat_advertisements(int rounds);
  // Discovery ends unasked (Discovering turns false).
  void stop_discovery();
  // Powered and Discovering turn false.
  void power_off();
  // The adapter object goes away.
  void remove_adapter();
  // org.bluez leaves the bus (its connection closes); the daemon stays.
  void leave_bus();
  // The bus daemon exits.
  void exit_bus();

  struct Machine;

 private:
  friend class FakeAir;
  explicit FakeBluez(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}
  std::shared_ptr<Machine> machine_;
};

}  // namespace orb::test
