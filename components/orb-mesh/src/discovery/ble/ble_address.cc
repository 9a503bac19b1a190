/*
 * Converts a 48-bit Bluetooth address between its number and the text AA:BB:CC:DD:EE:FF, most
 * significant octet first both ways, so a written address parses back to the same number.
 */
#include "orb/mesh/discovery/ble/ble_address.h"

namespace orb::mesh::ble {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ble_address_text(std::uint64_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int shift = 40; shift >= 0; shift -= 8) {
    const auto octet = static_cast<unsigned>((address >> shift) & 0xFF);
    if (!text.empty()) text.push_back(':');
    text.push_back(kDigits[octet >> 4]);
    text.push_back(kDigits[octet & 0xF]);
  }
  return text;
}

// Takes exactly six two-digit groups, in upper or lower case, and answers nothing for any other
// text. "00:00:00:00:01:0a" gives 1 * 256 + 10 = 266.
std::optional<std::uint64_t> ble_address_parse(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t group = 0; group < 6; ++group) {
    const std::size_t at = group * 3;
    if (group > 0 && text[at - 1] != ':') return std::nullopt;
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    address = (address << 8) | static_cast<std::uint64_t>(high * 16 + low);
  }
  return address;
}

}  // namespace orb::mesh::ble
