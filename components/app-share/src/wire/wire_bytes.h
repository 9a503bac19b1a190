// Little-endian integers on the transfer wire, and the reader of payload records:
// fields taken in order from the front of a payload, every length checked against
// what is left before anything is allocated for it. A payload that ends inside a
// field fails as an unexpected end of file; a malformed field fails as invalid data
// with the field's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/io_error.h"
#include "orb/proto/uuid.h"

namespace orb::share::wire {

template <class Out>
void put_le(Out& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void store_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t load_le(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | in[i];
  return value;
}

template <class T>
using Read = tl::expected<T, proto::IoError>;

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> payload) : rest_(payload) {}

  Read<std::uint8_t> u8();
  Read<std::uint32_t> u32();
  Read<std::uint64_t> u64();
  // N bytes with no length before them.
  Read<std::span<const std::uint8_t>> fixed(std::size_t count);
  // A u64 length, then that many bytes.
  Read<std::span<const std::uint8_t>> byte_string();
  Read<std::string> text();
  Read<proto::Uuid> uuid();
  // true when an optional value follows.
  Read<bool> option_tag();

  std::size_t remaining() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

proto::IoError unexpected_end();
proto::IoError invalid_field(std::string text);

}  // namespace orb::share::wire
