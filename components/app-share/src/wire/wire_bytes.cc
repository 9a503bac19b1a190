/*
 * Decodes payload fields by cutting them off the front of one span. Every read ends up in fixed(),
 * which alone moves the cursor; the length-prefixed reads reach it through byte_string(), and text
 * and UUID reads add their own checks on top. A failure travels up unchanged as the error side of
 * the result. Spans handed out point into the caller's payload, which must outlive them, while
 * text() and uuid() return copies.
 */
#include "wire/wire_bytes.h"

#include <fmt/format.h>

#include <algorithm>

#include "orb/proto/utf8.h"

namespace orb::share::wire {

proto::IoError unexpected_end() {
  return proto::IoError::of_kind(proto::IoErrorKind::UnexpectedEof);
}

proto::IoError invalid_field(std::string text) {
  return proto::IoError::with_text(proto::IoErrorKind::InvalidData, std::move(text));
}

// The size check comes before rest_ is cut, so a failed call leaves the cursor where it was.
Read<std::span<const std::uint8_t>> PayloadReader::fixed(std::size_t count) {
  if (count > rest_.size()) return tl::unexpected(unexpected_end());
  auto taken = rest_.first(count);
  rest_ = rest_.subspan(count);
  return taken;
}

Read<std::uint8_t> PayloadReader::u8() {
  auto bytes = fixed(1);
  if (!bytes) return tl::unexpected(bytes.error());
  return (*bytes)[0];
}

Read<std::uint32_t> PayloadReader::u32() {
  auto bytes = fixed(4);
  if (!bytes) return tl::unexpected(bytes.error());
  return static_cast<std::uint32_t>(load_le(bytes->data(), 4));
}

Read<std::uint64_t> PayloadReader::u64() {
  auto bytes = fixed(8);
  if (!bytes) return tl::unexpected(bytes.error());
  return load_le(bytes->data(), 8);
}

// The eight length bytes are already consumed when the payload proves too short, so a failed read
// cannot be repeated on the same reader.
Read<std::span<const std::uint8_t>> PayloadReader::byte_string() {
  auto length = u64();
  if (!length) return tl::unexpected(length.error());
  // Checked against what is left, so a huge length never reaches an allocation.
  if (*length > rest_.size()) return tl::unexpected(unexpected_end());
  return fixed(static_cast<std::size_t>(*length));
}

Read<std::string> PayloadReader::text() {
  auto bytes = byte_string();
  if (!bytes) return tl::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!proto::utf8_is_valid(text)) {
    return tl::unexpected(invalid_field("invalid UTF-8 in a text field"));
  }
  return text;
}

Read<proto::Uuid> PayloadReader::uuid() {
  auto bytes = byte_string();
  if (!bytes) return tl::unexpected(bytes.error());
  // The length is on the wire although just one value is accepted, so a UUID takes 8 + 16 = 24
  // bytes.
  if (bytes->size() != 16) {
    return tl::unexpected(invalid_field(fmt::format(
        "UUID parsing failed: invalid length: expected 16 bytes, found {}", bytes->size())));
  }
  proto::Uuid id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

Read<bool> PayloadReader::option_tag() {
  auto tag = u8();
  if (!tag) return tl::unexpected(tag.error());
  if (*tag > 1) {
    return tl::unexpected(
        invalid_field(fmt::format("invalid option tag {}, expected 0 or 1", *tag)));
  }
  return *tag == 1;
}

}  // namespace orb::share::wire
