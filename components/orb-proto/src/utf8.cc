#include "orb/proto/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace orb::proto {
namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

int utf8_sequence_length(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;

  int needed;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (in_range(lead, 0xC2, 0xDF)) {
    needed = 1;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    needed = 2;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    needed = 3;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return -1;
  }

  for (int i = 1; i <= needed; ++i) {
    if (static_cast<std::size_t>(i) >= size) return -i;
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (!in_range(bytes[i], low, high)) return -i;
  }
  return needed + 1;
}

bool utf8_is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const int length = utf8_sequence_length(text.substr(pos));
    if (length < 0) return false;
    pos += static_cast<std::size_t>(length);
  }
  return true;
}

void utf8_append_lossy(std::string& out, std::string_view text) {
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const int length = utf8_sequence_length(text.substr(pos));
    if (length > 0) {
      pos += static_cast<std::size_t>(length);
      continue;
    }
    out.append(text.data() + run_start, pos - run_start);
    out.append(kReplacementCharacter);
    pos += static_cast<std::size_t>(-length);
    run_start = pos;
  }
  out.append(text.data() + run_start, pos - run_start);
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8_append_lossy(out, text);
  return out;
}

Utf8CodePoint utf8_code_point_at(std::string_view text, std::size_t at) {
  const int n = utf8_sequence_length(text.substr(at));
  if (n < 0) return {0xFFFD, static_cast<std::size_t>(-n)};
  UChar32 c = 0;
  std::int32_t i = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data() + at), i, n, c);
  return {static_cast<char32_t>(c), static_cast<std::size_t>(n)};
}

}  // namespace orb::proto
