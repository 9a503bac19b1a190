// Big-endian reads and writes shared by the codec's files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orb::stun {

// Moves integers in and out of byte vectors in network order, the wider functions being built from
// the 16-bit ones, and lays out padded attributes.
inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  append_u16(out, static_cast<std::uint16_t>(value >> 16));
  append_u16(out, static_cast<std::uint16_t>(value));
}

inline void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  append_u32(out, static_cast<std::uint32_t>(value >> 32));
  append_u32(out, static_cast<std::uint32_t>(value));
}

// Does no bounds check: the caller must know that `at + 1` is inside `bytes`. The 32-bit and
// 64-bit reads inherit this for their 4 and 8 bytes.
inline std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{read_u16(bytes, at)} << 16) | read_u16(bytes, at + 2);
}

inline std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint64_t{read_u32(bytes, at)} << 32) | read_u32(bytes, at + 4);
}

inline std::size_t padded_to_four(std::size_t length) {
  // Rounds up by clearing the two low bits: 5 becomes 8, while 0 and 8 stay as they are.
  return (length + 3) & ~std::size_t{3};
}

// Type, length, value and the zero fill, which the length does not count.
inline void append_attribute(std::vector<std::uint8_t>& body, std::uint16_t type,
                             std::span<const std::uint8_t> value) {
  append_u16(body, type);
  append_u16(body, static_cast<std::uint16_t>(value.size()));
  body.insert(body.end(), value.begin(), value.end());
  // Adds only the missing bytes, so a 5-byte value gets three zeros and the next attribute starts
  // on a multiple of four.
  body.resize(body.size() + padded_to_four(value.size()) - value.size(), 0);
}

}  // namespace orb::stun
