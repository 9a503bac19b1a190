// Stand-in for the discovery service (mDNS advertising and browsing) until the discovery
// layer is built; that work replaces this file and its source. It keeps the service's
// interface and state so the runtime can be written against it, and does the least that
// interface allows: it starts, sends no packet, advertises nothing, finds nothing, and
// its event channel stays empty. The advertise and rename calls only record what was
// asked, so visibility and display-name changes can be followed in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "orb/identity/device_identity.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/watch.h"
#include "orb/runtime/discovered_device.h"

namespace orb::runtime {

namespace discovery_event {
struct DeviceFound {
  DiscoveredDevice device;
};
struct DeviceLost {
  proto::Uuid device_id;
};
struct DeviceUpdated {
  DiscoveredDevice device;
};
struct DeviceSeen {
  proto::Uuid device_id;
};
}  // namespace discovery_event

using DiscoveryEvent = std::variant<discovery_event::DeviceFound, discovery_event::DeviceLost,
                                    discovery_event::DeviceUpdated, discovery_event::DeviceSeen>;

inline constexpr std::size_t kDiscoveryEventCapacity = 64;

// A discovery failure; `text` is its display text ("failed to register service: ...").
struct DiscoveryError {
  std::string text;
  const std::string& display() const { return text; }
};

class DiscoveryService {
 public:
  DiscoveryService(proto::Uuid device_id, std::string display_name, std::uint16_t port);

  const proto::Uuid& device_id() const { return device_id_; }
  std::uint16_t port() const { return port_; }
  bool wants_advertise() const { return want_advertise_.load(); }
  std::string display_name() const;

  rt::BroadcastReceiver<DiscoveryEvent> subscribe() const { return events_.subscribe(); }

 private:
  friend tl::expected<void, DiscoveryError> mdns_advertise_on(DiscoveryService& service);
  friend tl::expected<void, DiscoveryError> mdns_advertise_off(DiscoveryService& service);
  friend tl::expected<void, DiscoveryError> mdns_rename(DiscoveryService& service,
                                                        std::string_view display_name);
  friend tl::expected<void, DiscoveryError> discovery_service_stop(DiscoveryService& service);

  proto::Uuid device_id_;
  std::uint16_t port_;
  std::atomic<bool> want_advertise_{true};
  mutable std::mutex name_mutex_;
  std::string display_name_;
  rt::BroadcastSender<DiscoveryEvent> events_{kDiscoveryEventCapacity};
  rt::WatchSender<bool> stop_signal_{false};
};

// Starts the service for this identity and transfer port; advertising is wanted from
// the start. The stand-in never fails.
tl::expected<std::shared_ptr<DiscoveryService>, DiscoveryError> discovery_service_start(
    const identity::DeviceIdentity& identity, std::uint16_t transfer_port);

// Wakes the listeners of the stop signal and logs "discovery service stopped".
tl::expected<void, DiscoveryError> discovery_service_stop(DiscoveryService& service);

tl::expected<void, DiscoveryError> mdns_advertise_on(DiscoveryService& service);
tl::expected<void, DiscoveryError> mdns_advertise_off(DiscoveryService& service);
tl::expected<void, DiscoveryError> mdns_rename(DiscoveryService& service,
                                               std::string_view display_name);

}  // namespace orb::runtime
