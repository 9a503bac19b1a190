/*
 * Splits UTF-8 text into glyphs and works out how many terminal columns each takes, with character
 * data from ICU. A glyph is a base code point plus the zero-width marks after it, or a pair of
 * regional indicators. text_width walks the text through next_glyph, so measuring uses the same
 * glyph borders as any caller that steps with it. Offsets passed in must lie inside the text.
 */
#include "orb/term/width.h"

#include <unicode/uchar.h>

#include "orb/proto/utf8.h"

namespace orb::term {
namespace {

constexpr char32_t kVariationSelector16 = 0xFE0F;

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// A code point that never takes a column of its own and rides on the glyph before it.
bool is_zero_width_mark(char32_t c) {
  if (is_control(c)) return false;
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
         category == U_FORMAT_CHAR;
}

}  // namespace

// The C0 range, DEL and the C1 range, which takes two bytes in UTF-8.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

int code_point_width(char32_t c) {
  // Printable ASCII is answered without a lookup in ICU.
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_control(c)) return 0;
  const auto uc = static_cast<UChar32>(c);
  const auto category = u_charType(uc);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
      category == U_FORMAT_CHAR)
    return 0;
  // Only wide and fullwidth characters count as two columns here; those of ambiguous width fall
  // through to one.
  const auto east_asian =
      static_cast<UEastAsianWidth>(u_getIntPropertyValue(uc, UCHAR_EAST_ASIAN_WIDTH));
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(uc, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

// Sets length to the bytes used, also for malformed input, so the caller can move on. The bytes E4
// B8 AD give 0x4000 | 0xE00 | 0x2D, which is U+4E2D.
char32_t decode_code_point(std::string_view text, std::size_t at, std::size_t& length) {
  const int n = proto::utf8_sequence_length(text.substr(at));
  // A negative result carries the number of bad bytes to skip; together they become one
  // replacement character.
  if (n < 0) {
    length = static_cast<std::size_t>(-n);
    return 0xFFFD;
  }
  length = static_cast<std::size_t>(n);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data() + at);
  switch (n) {
    case 1:
      return bytes[0];
    case 2:
      return (char32_t{bytes[0]} & 0x1F) << 6 | (bytes[1] & 0x3F);
    case 3:
      return (char32_t{bytes[0]} & 0x0F) << 12 | (char32_t{bytes[1]} & 0x3F) << 6 |
             (bytes[2] & 0x3F);
    default:
      return (char32_t{bytes[0]} & 0x07) << 18 | (char32_t{bytes[1]} & 0x3F) << 12 |
             (char32_t{bytes[2]} & 0x3F) << 6 | (bytes[3] & 0x3F);
  }
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above the Unicode range have no valid UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9, for example, becomes C3 A9: the top bits 3 go into the lead byte and the low six
    // bits 0x29 into the next.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

Glyph next_glyph(std::string_view text, std::size_t at, std::size_t& next) {
  std::size_t length = 0;
  const char32_t base = decode_code_point(text, at, length);
  Glyph glyph;
  glyph.base = base;
  glyph.width = code_point_width(base);
  next = at + length;
  // A control character stands alone without taking up following marks, so dropping it removes
  // nothing else.
  if (is_control(base)) {
    glyph.bytes = text.substr(at, length);
    return glyph;
  }
  // Two regional indicators form one flag, which keeps the width of the first. A third in a row
  // starts a new glyph.
  if (is_regional_indicator(base) && next < text.size()) {
    std::size_t second = 0;
    if (is_regional_indicator(decode_code_point(text, next, second))) next += second;
  }
  while (next < text.size()) {
    std::size_t mark_length = 0;
    const char32_t mark = decode_code_point(text, next, mark_length);
    if (!is_zero_width_mark(mark)) break;
    // The selector asks for the emoji form of a character that is otherwise drawn as text, such as
    // U+2764, which then takes two columns instead of one.
    if (mark == kVariationSelector16 && glyph.width == 1 &&
        u_hasBinaryProperty(static_cast<UChar32>(base), UCHAR_EMOJI))
      glyph.width = 2;
    next += mark_length;
  }
  glyph.bytes = text.substr(at, next - at);
  return glyph;
}

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = 0;
    width += static_cast<std::size_t>(next_glyph(text, at, next).width);
    at = next;
  }
  return width;
}

}  // namespace orb::term
