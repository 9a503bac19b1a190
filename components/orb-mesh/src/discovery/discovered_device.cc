// Rendering device records for clients.
#include "orb/mesh/discovery/discovered_device.h"

#include <charconv>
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

std::string socket_address_text(const SocketAddress& address) {
  if (address.address.is_v4()) {
    return address.address.to_v4().to_string() + ":" + std::to_string(address.port);
  }
  auto v6 = address.address.to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);
  std::string text = "[" + v6.to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]:" + std::to_string(address.port);
}

std::optional<SocketAddress> socket_address_parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || address.is_v4() != !text.starts_with('[')) return std::nullopt;
  return SocketAddress{address, static_cast<std::uint16_t>(port), 0};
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
  rendered.paired = false;
  return rendered;
}

}  // namespace orb::mesh
