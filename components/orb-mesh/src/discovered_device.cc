// Rendering device records for clients.
#include "orb/mesh/discovered_device.h"

#include <sodium.h>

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

// IPv6 text goes in brackets so that the colon before the port stays unambiguous. Scope 3 with
// port 443 ends in "%3]:443".
std::string socket_address_text(const SocketAddress& address) {
  if (address.address.is_v4()) {
    return address.address.to_v4().to_string() + ":" + std::to_string(address.port);
  }
  auto v6 = address.address.to_v6();
  const auto scope = v6.scope_id();
  // Cleared so that to_string does not write the scope itself, possibly as an interface name; the
  // number is added below.
  v6.scope_id(0);
  std::string text = "[" + v6.to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]:" + std::to_string(address.port);
}

std::string base64_standard(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // The encoded length counts a terminating NUL: three bytes need five characters here and leave
  // four after the resize.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// Strict decoding: the length must be a multiple of four and unused trailing bits must be zero.
// "TWE=" has three symbols, 18 bits, which give the bytes 77 and 97 and two spare zero bits.
// "TWF=" leaves a spare 1 and is refused. Empty text decodes to no bytes.
tl::expected<std::vector<std::uint8_t>, std::string> base64_standard_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return tl::unexpected("invalid length " + std::to_string(text.size()));
  std::size_t padding = 0;
  // At most two trailing "=" count as padding. One found earlier falls among the symbols and is
  // reported as invalid padding.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t index = 0; index < symbols; ++index) {
    const int value = value_of(text[index]);
    if (value < 0) {
      if (text[index] == '=') return tl::unexpected(std::string("invalid padding"));
      return tl::unexpected("invalid symbol `" + std::string(1, text[index]) + "` at " +
                            std::to_string(index));
    }
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Drops the bits already written out, which keeps the accumulator small and leaves just the
      // spare bits for the check after the loop.
      accumulator &= (1u << bits) - 1;
    }
  }
  if (accumulator != 0) return tl::unexpected(std::string("non-zero trailing bits"));
  return bytes;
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
  // Pairing is not looked up here, so a rendered record starts out as unpaired.
  rendered.paired = false;
  return rendered;
}

}  // namespace orb::mesh
