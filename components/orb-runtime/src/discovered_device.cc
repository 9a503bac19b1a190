// Rendering device records for clients.
#include "orb/runtime/discovered_device.h"

#include <sodium.h>

#include <string>

namespace orb::runtime {

// Turns a device record into the text-based form sent to clients. ipc_device_from_record drives
// the other functions here: it encodes the key as base64, writes the addresses as host and port,
// and names the source, copying the remaining fields as they are. The functions keep no state and
// take no locks, so a caller must keep the record stable while it is rendered.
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
  // The scope is cleared before formatting so that to_string does not add its own suffix, then
  // appended as a number. Address fe80::1 with scope 3 and port 4000 becomes "[fe80::1%3]:4000".
  auto v6 = address.address.to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);
  std::string text = "[" + v6.to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]:" + std::to_string(address.port);
}

std::string base64_standard(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // The length macro counts the terminating NUL: 3 input bytes need 5, of which 4 remain after the
  // resize below.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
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
  // Pairing is not derived from the record, so false here says nothing about whether the device is
  // paired.
  rendered.paired = false;
  return rendered;
}

}  // namespace orb::runtime
