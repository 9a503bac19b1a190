// A device as discovery and the runtime's device tables know it: found on the local
// network (mDNS, Bluetooth) or announced by the signaling server. Records are plain
// values; the tables map a device id to one record each, and clients only ever see a
// record rendered as an IpcDevice.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/net/socket_address.h"
#include "orb/proto/base64.h"
#include "orb/proto/ipc_records.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

enum class DeviceSource : std::uint8_t { Local = 0, Remote = 1, Both = 2 };

// "local", "remote", "both".
std::string_view device_source_as_str(DeviceSource source);

struct DiscoveredDevice {
  proto::Uuid id;
  std::string display_name;
  std::vector<std::uint8_t> public_key;  // empty when not known yet
  std::vector<SocketAddress> addresses;  // each carries the advertised port
  std::optional<std::string> platform;
  std::optional<std::string> device_type;
  rt::Clock::time_point last_seen{};  // on the runtime's clock
  bool quic = false;
  bool own_device = false;
  DeviceSource source = DeviceSource::Local;
  bool operator==(const DiscoveredDevice&) const = default;
};

using DeviceTable = std::map<proto::Uuid, DiscoveredDevice>;

// The local discovery mechanisms, in the order their reports are preferred.
enum class DiscoveryMechanism : std::uint8_t { Mdns = 0, Ble = 1 };

// What one mechanism last reported of a local device.
struct SourceSighting {
  std::vector<SocketAddress> addresses;
  bool quic = false;
  bool operator==(const SourceSighting&) const = default;
};

using LocalDeviceSources = std::map<proto::Uuid, std::map<DiscoveryMechanism, SourceSighting>>;

// Keys in records travel as standard base64 (orb/proto/base64.h).
using proto::base64_standard;
using proto::base64_standard_decode;

// Whether a peer's announced transfer address can be dialed at all: loopback,
// link-local, unspecified and multicast addresses (also inside a v4-mapped IPv6
// address) would have us dial ourselves (a connect to 0.0.0.0 reaches this host) or
// nothing at all. Discovery and the signaling-fed device table both drop them.
bool peer_address_reachable(const boost::asio::ip::address& address);

// The record as clients see it: public key in standard base64, addresses in their
// text form and in the record's order, paired false (callers that know better set it).
proto::IpcDevice ipc_device_from_record(const DiscoveredDevice& device);

}  // namespace orb::mesh
