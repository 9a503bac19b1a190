/*
 * Tests how Buffer keeps text in cells. A wide glyph occupies a head cell of width 2 and a
 * continuation cell to its right, and several tests check that writing or clearing one half never
 * leaves the other behind. The rest cover clipping, filtering of control characters and bad bytes,
 * and the layering of styles.
 */
#include "orb/term/buffer.h"

#include <gtest/gtest.h>

namespace orb::term {
namespace {

TEST(Buffer, WideGlyphTakesTwoCells) {
  Buffer buffer(6, 1);
  // The result counts columns, not characters: 1 + 2 + 1.
  EXPECT_EQ(buffer.set_string(0, 0, "a中b", {}, 6), 4);
  EXPECT_EQ(buffer.at(1, 0).glyph, "中");
  EXPECT_EQ(buffer.at(1, 0).width, 2);
  EXPECT_TRUE(buffer.at(2, 0).is_continuation());
  EXPECT_EQ(buffer.row_text(0), "a中b  ");
}

struct OverwriteCase {
  const char* name;
  std::uint16_t x;
  const char* text;
  const char* row;
};

class BufferOverwriteTable : public testing::TestWithParam<OverwriteCase> {};

TEST_P(BufferOverwriteTable, OverwritingEitherHalfClearsTheOther) {
  Buffer buffer(6, 1);
  // The wide glyphs take columns 0-1 and 2-3, with x and y in 4 and 5. Writing a wide glyph at
  // column 1 hits the tail of one and the head of the other, so columns 0 and 3 both turn blank.
  buffer.set_string(0, 0, "中文xy", {}, 6);
  buffer.set_string(GetParam().x, 0, GetParam().text, {}, 6);
  EXPECT_EQ(buffer.row_text(0), GetParam().row) << GetParam().name;
  // Whatever was written, each head must have its continuation and each continuation its head.
  for (std::uint16_t x = 0; x < 6; ++x) {
    const Cell& cell = buffer.at(x, 0);
    if (cell.width == 2) {
      ASSERT_LT(x + 1, 6);
      EXPECT_TRUE(buffer.at(x + 1, 0).is_continuation()) << GetParam().name;
    }
    if (cell.is_continuation()) {
      ASSERT_GT(x, 0);
      EXPECT_EQ(buffer.at(x - 1, 0).width, 2) << GetParam().name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferOverwriteTable,
                         testing::Values(OverwriteCase{"first half", 0, "a", "a 文xy"},
                                         OverwriteCase{"second half", 1, "b", " b文xy"},
                                         OverwriteCase{"straddling two wide", 1, "字", " 字 xy"},
                                         OverwriteCase{"narrow over tail of second", 3, "q", "中 qxy"},
                                         OverwriteCase{"wide over narrow pair", 4, "字", "中文字"}));

TEST(Buffer, WideGlyphThatWouldNotFitIsLeftOut) {
  Buffer buffer(4, 1);
  // Only one of the three allowed columns is left after "ab", so the wide glyph is skipped whole.
  EXPECT_EQ(buffer.set_string(0, 0, "ab中", {}, 3), 2);
  EXPECT_EQ(buffer.row_text(0), "ab  ");
  // Here the buffer's edge is the limit, although five columns are allowed.
  EXPECT_EQ(buffer.set_string(3, 0, "中", {}, 5), 0);
  EXPECT_EQ(buffer.row_text(0), "ab  ");
}

TEST(Buffer, ControlCharactersNeverReachACell) {
  Buffer buffer(12, 1);
  // Only the escape byte goes; the rest of the sequence stays as plain text. C2 9B is a single
  // control character, U+009B, and the literal is split so that "c" is not read as another hex
  // digit.
  buffer.set_string(0, 0, "a\x1b[2Jb\r\n\x7f\xC2\x9B" "c", {}, 12);
  EXPECT_EQ(buffer.row_text(0), "a[2Jbc      ");
  for (std::uint16_t x = 0; x < 12; ++x)
    for (const char c : buffer.at(x, 0).glyph) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

TEST(Buffer, InvalidBytesAreStoredAsReplacementCharacters) {
  Buffer buffer(3, 1);
  buffer.set_string(0, 0, "\xFFz", {}, 3);
  // The UTF-8 form of U+FFFD.
  EXPECT_EQ(buffer.at(0, 0).glyph, "\xEF\xBF\xBD");
}

TEST(Buffer, ClearResetsStyleAndBreaksWideGlyphsAtItsEdge) {
  Buffer buffer(4, 2);
  const Style red = fg(colors::kRed);
  buffer.set_string(0, 0, "中文", red, 4);
  // Columns 1 and 2 hold the tail of the first glyph and the head of the second, so both glyphs
  // are cut.
  buffer.clear(Rect{1, 0, 2, 2});
  EXPECT_EQ(buffer.row_text(0), "    ");
  EXPECT_EQ(buffer.at(0, 0).style, red);  // the head survives as a blank in its style
  EXPECT_EQ(buffer.at(1, 0), Cell{});
}

TEST(Buffer, SetStyleLaysColoursOverAndAddsModifiers) {
  Buffer buffer(2, 1);
  buffer.set_string(0, 0, "ab", fg(colors::kWhite), 2);
  Style highlight;
  highlight.bg = Color::rgb(40, 44, 52);
  highlight.bold = true;
  // The highlight has no foreground, so the white must show through, and the second cell lies
  // outside the rectangle.
  buffer.set_style(Rect{0, 0, 1, 1}, highlight);
  EXPECT_EQ(buffer.at(0, 0).style.fg, colors::kWhite);
  EXPECT_EQ(buffer.at(0, 0).style.bg, Color::rgb(40, 44, 52));
  EXPECT_TRUE(buffer.at(0, 0).style.bold);
  EXPECT_FALSE(buffer.at(1, 0).style.bold);
}

}  // namespace
}  // namespace orb::term
