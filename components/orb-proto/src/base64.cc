// The standard base64 coder.
#include "orb/proto/base64.h"

#include <array>

namespace orb::proto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_standard(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[at]} << 16) |
                                (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - at;
  if (rest == 0) return text;
  std::uint32_t group = std::uint32_t{bytes[at]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[at + 1]} << 8;
  text.push_back(kAlphabet[(group >> 18) & 63]);
  text.push_back(kAlphabet[(group >> 12) & 63]);
  text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
  text.push_back('=');
  return text;
}

tl::expected<std::vector<std::uint8_t>, std::string> base64_standard_decode(std::string_view text) {
  if (text.size() % 4 != 0) return tl::unexpected("invalid length " + std::to_string(text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t symbols = text.size() - padding;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t index = 0; index < symbols; ++index) {
    const int value = symbol_value(text[index]);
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
      accumulator &= (1u << bits) - 1;
    }
  }
  if (accumulator != 0) return tl::unexpected(std::string("non-zero trailing bits"));
  return bytes;
}

}  // namespace orb::proto
