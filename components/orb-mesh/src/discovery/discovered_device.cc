// Rendering device records for clients.
#include "orb/mesh/discovery/discovered_device.h"

#include <string>

namespace orb::mesh {

std::string_view device_source_as_str(DeviceSource source) {
  switch (source) {
    case DeviceSource::Local:
      return "local";
    case DeviceSource::Remote:
      return "remote";
    case DeviceSource::Both:
      return "both";
  }
  return "local";
}

bool peer_address_reachable(const boost::asio::ip::address& address) {
  if (address.is_unspecified() || address.is_multicast() || address.is_loopback()) return false;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return bytes[0] != 127 && !(bytes[0] == 169 && bytes[1] == 254);
  }
  const auto v6 = address.to_v6();
  if (v6.is_link_local()) return false;
  if (v6.is_v4_mapped()) {
    return peer_address_reachable(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  return true;
}

proto::IpcDevice ipc_device_from_record(const DiscoveredDevice& device) {
  proto::IpcDevice rendered;
  rendered.id = device.id;
  rendered.display_name = device.display_name;
  rendered.public_key = base64_standard(device.public_key);
  rendered.addresses.reserve(device.addresses.size());
  for (const auto& address : device.addresses) {
    rendered.addresses.push_back(socket_address_text(address));
  }
  rendered.source = std::string(device_source_as_str(device.source));
  rendered.own_device = device.own_device;
  rendered.platform = device.platform;
  rendered.device_type = device.device_type;
  // Set to false whatever the record holds; no pairing state is consulted in this conversion.
  rendered.paired = false;
  return rendered;
}

}  // namespace orb::mesh
