/*
 * Measures, pads, lower-cases and cleans UTF-8 text for the command line. Counting and cleaning
 * both step through the text by the length utf8_code_point_at reports, and padding relies on that
 * count.
 */
#include "text_util.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>

#include "orb/proto/utf8.h"

namespace orb::cli {

std::string unicode_lower(std::string_view text) {
  const std::string valid = proto::utf8_lossy(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps the result independent of the user's settings: "I" becomes "i" even
  // where Turkish rules would give a dotless one.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    at += proto::utf8_code_point_at(text, at).length;
    ++count;
  }
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = char_count(text);
  // The test also guards the unsigned subtraction, which would wrap for text longer than the
  // width.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t count = char_count(text);
  std::string out;
  if (count < width) out.append(width - count, ' ');
  out.append(text);
  return out;
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = proto::utf8_code_point_at(text, at);
    // Tested on the decoded code point, not on bytes, because 0x80 to 0x9F also occur as
    // continuation bytes inside ordinary characters.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      out.append(proto::kReplacementCharacter);
    } else if (c == 0xFFFD && proto::utf8_sequence_length(text.substr(at)) < 0) {
      out.append(proto::kReplacementCharacter);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string one_decimal(double value) {
  // Rounded in decimal on the tenths, ties to even, as printf does for an exact binary
  // value; a value such as 1.25 is exactly representable and goes to 1.2.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace orb::cli
