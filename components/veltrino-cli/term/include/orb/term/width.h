// The one display-width rule of the terminal UI. Truncation, wrapping, the cursor
// column of a text field, the cell buffer and the tests' screen model all count columns
// through these functions, so what is measured is what is drawn.
//
// A glyph is one code point followed by the zero-width code points that ride on it
// (combining marks, variation selectors, joiners). Widths: control characters (C0, DEL,
// C1) 0; printable ASCII 1; nonspacing and enclosing marks and format characters
// (Mn, Me, Cf) 0; East Asian Wide and Fullwidth 2; emoji presentation 2 (also a text
// emoji made emoji by U+FE0F, and a pair of regional indicators, one flag); everything else, ambiguous characters included, 1.
// Invalid UTF-8 counts as U+FFFD, one column per invalid subsequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orb::term {

// 0, 1 or 2 columns for one code point on its own.
int code_point_width(char32_t c);
bool is_control(char32_t c);

struct Glyph {
  std::string_view bytes;  // the glyph's bytes in the text (invalid bytes as they were)
  char32_t base = 0;       // its first code point, U+FFFD for invalid bytes
  int width = 0;           // 0 only for a control character or a lone zero-width mark
};

// The glyph starting at `at` (which must be inside `text`); `next` is its end.
Glyph next_glyph(std::string_view text, std::size_t at, std::size_t& next);

// The sum of the glyphs' widths.
std::size_t text_width(std::string_view text);

// One code point decoded at `at`; invalid bytes give U+FFFD and their length.
char32_t decode_code_point(std::string_view text, std::size_t at, std::size_t& length);
void append_utf8(std::string& out, char32_t c);

}  // namespace orb::term
