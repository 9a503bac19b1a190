#include "unicode_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace orb::i18n {
namespace {

// Messages and codes are short; a text beyond the 32-bit offsets of ICU's
// macros is left as it is.
bool too_long(std::string_view text) {
  return text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// The ASCII members of White_Space: tab, line feed, vertical tab, form feed,
// carriage return and space.
bool is_ascii_space(unsigned char byte) {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view text) {
  if (too_long(text)) return text;
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    // ASCII needs no decoding and is by far the common case.
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(at)]);
    if (byte < 0x80) {
      if (!is_ascii_space(byte)) break;
      ++at;
      continue;
    }
    std::int32_t next = at;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    at = next;
  }
  return text.substr(static_cast<std::size_t>(at));
}

std::string_view trim_unicode_space_end(std::string_view text) {
  if (too_long(text)) return text;
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(end - 1)]);
    if (byte < 0x80) {
      if (!is_ascii_space(byte)) break;
      --end;
      continue;
    }
    std::int32_t before = end;
    UChar32 c = 0;
    U8_PREV(text.data(), 0, before, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = before;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

}  // namespace orb::i18n
