#include "orb/term/width.h"

#include <gtest/gtest.h>

namespace orb::term {
namespace {

struct WidthCase {
  const char* text;
  std::size_t width;
};

class TextWidthTable : public testing::TestWithParam<WidthCase> {};

TEST_P(TextWidthTable, CountsColumns) {
  EXPECT_EQ(text_width(GetParam().text), GetParam().width) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextWidthTable,
    testing::Values(WidthCase{"", 0}, WidthCase{"abc", 3},
                    WidthCase{"e\xCC\x81", 1},             // e + combining acute (Mn)
                    WidthCase{"\xE2\x83\x9D" "a", 1},      // enclosing circle (Me) alone, then a
                    WidthCase{"a\xE2\x80\x8B" "b", 2},     // zero-width space (Cf)
                    WidthCase{"\xC2\xAD", 0},              // soft hyphen (Cf)
                    WidthCase{"中文", 4},                  // Wide
                    WidthCase{"ＡＢ", 4},                  // Fullwidth
                    WidthCase{"ｱ", 1},                     // Halfwidth katakana
                    WidthCase{"Ω…", 2},                    // ambiguous: one column each
                    WidthCase{"😀", 2},                    // emoji presentation
                    WidthCase{"🐧💻", 4},
                    WidthCase{"❤", 1},                     // text presentation by default
                    WidthCase{"❤\xEF\xB8\x8F", 2},         // made emoji by VS16
                    WidthCase{"1\xEF\xB8\x8F\xE2\x83\xA3", 2},  // keycap sequence
                    WidthCase{"🇩🇪", 2},                   // one flag
                    WidthCase{"\x1b[31m", 4},              // ESC is 0, "[31m" are 4
                    WidthCase{"\t\r\n\x7F", 0},            // C0 and DEL
                    WidthCase{"\xC2\x85\xC2\x9B", 0},      // C1 (NEL, CSI)
                    WidthCase{"\xFF", 1},                  // invalid byte: one U+FFFD
                    WidthCase{"\xE4\xB8", 1},              // truncated sequence: one U+FFFD
                    WidthCase{"\xED\xA0\x80", 3}));        // encoded surrogate: three invalid bytes

TEST(Glyph, ZeroWidthMarksRideOnTheGlyphBefore) {
  const std::string text = "e\xCC\x81\xCC\x82x";
  std::size_t next = 0;
  const Glyph first = next_glyph(text, 0, next);
  EXPECT_EQ(first.bytes, "e\xCC\x81\xCC\x82");
  EXPECT_EQ(first.width, 1);
  const Glyph second = next_glyph(text, next, next);
  EXPECT_EQ(second.bytes, "x");
  EXPECT_EQ(next, text.size());
}

TEST(Glyph, ControlCharacterTakesNoMarks) {
  const std::string text = "\x1b\xCC\x81";
  std::size_t next = 0;
  const Glyph control = next_glyph(text, 0, next);
  EXPECT_EQ(control.width, 0);
  EXPECT_EQ(control.bytes, "\x1b");
}

}  // namespace
}  // namespace orb::term
