// Bluetooth device addresses: BlueZ names them "AA:BB:CC:DD:EE:FF" (in its object
// paths with underscores), the advertiser books keep them as 48-bit integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orb::mesh::ble {

using BleAddress = std::uint64_t;  // a 48-bit Bluetooth address

// Upper-case, colon-separated; only the low 48 bits count.
std::string ble_address_text(std::uint64_t address);
// Six two-digit hexadecimal groups of either case, separated by ':'; else none.
std::optional<std::uint64_t> ble_address_parse(std::string_view text);

}  // namespace orb::mesh::ble
