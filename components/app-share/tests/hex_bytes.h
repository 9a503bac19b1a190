// Wire vectors typed by hand: "51 54 46 52" (blanks and line breaks between bytes
// are ignored) as the bytes they spell.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orb::share::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  return out;
}

// The bytes of a text, for the text fields of a vector.
inline std::vector<std::uint8_t> ascii(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace orb::share::testing
