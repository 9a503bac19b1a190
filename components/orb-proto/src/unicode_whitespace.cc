#include "orb/proto/unicode_whitespace.h"

#include <unicode/uchar.h>

#include "orb/proto/utf8.h"

namespace orb::proto {

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8CodePoint c = utf8_code_point_at(text, start);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c.value))) break;
    start += c.length;
  }
  std::size_t end = start;
  std::size_t last_non_space_end = start;
  while (end < text.size()) {
    const Utf8CodePoint c = utf8_code_point_at(text, end);
    end += c.length;
    if (!u_isUWhiteSpace(static_cast<UChar32>(c.value))) last_non_space_end = end;
  }
  return text.substr(start, last_non_space_end - start);
}

}  // namespace orb::proto
