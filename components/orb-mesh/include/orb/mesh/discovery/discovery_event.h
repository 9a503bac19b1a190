// What local discovery tells the rest of the service, and how it fails. Discovery
// broadcasts DiscoveryEvents to every subscriber; a subscriber that falls behind loses
// the oldest events and is told how many. A DiscoveryError carries the responder's or
// the platform's own text inside a fixed frame; none of them is retried here.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "orb/mesh/discovery/discovered_device.h"
#include "orb/proto/uuid.h"

namespace orb::mesh {

namespace discovery_event {
struct DeviceFound {
  DiscoveredDevice device;
  bool operator==(const DeviceFound&) const = default;
};
struct DeviceLost {
  proto::Uuid device_id;
  bool operator==(const DeviceLost&) const = default;
};
struct DeviceUpdated {
  DiscoveredDevice device;
  bool operator==(const DeviceUpdated&) const = default;
};
// A Bluetooth advertiser whose identity is already known was heard again.
struct DeviceSeen {
  proto::Uuid device_id;
  bool operator==(const DeviceSeen&) const = default;
};
}  // namespace discovery_event

using DiscoveryEvent = std::variant<discovery_event::DeviceFound, discovery_event::DeviceLost,
                                    discovery_event::DeviceUpdated, discovery_event::DeviceSeen>;

inline constexpr std::size_t kDiscoveryEventCapacity = 64;

class DiscoveryError {
 public:
  enum class Kind { Registration, Browse, Parse, AlreadyStopped, Bluetooth };

  static DiscoveryError registration(std::string text) { return {Kind::Registration, std::move(text)}; }
  static DiscoveryError browse(std::string text) { return {Kind::Browse, std::move(text)}; }
  static DiscoveryError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static DiscoveryError already_stopped() { return {Kind::AlreadyStopped, {}}; }
  static DiscoveryError bluetooth(std::string text) { return {Kind::Bluetooth, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "service registration failed: {}", "browse failed: {}", "failed to parse peer
  // data: {}", "discovery service already stopped", "bluetooth error: {}".
  std::string display() const;
  // The variant name with its quoted text: Registration("..."), AlreadyStopped.
  std::string debug() const;

  bool operator==(const DiscoveryError&) const = default;

 private:
  DiscoveryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace orb::mesh
