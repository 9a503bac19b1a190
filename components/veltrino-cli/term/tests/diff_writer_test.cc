/*
 * Compares two screen buffers through DiffWriter::render and checks the exact bytes it returns for
 * a terminal. The table draws a before and an after picture into equal 6 by 2 buffers and expects
 * moves, styles and text just for the cells that differ. The separate tests cover what a table row
 * with its fresh writer can't: cursor state carried from one render to the next, and the full
 * repaint, whether asked for by the flag or forced by a size change.
 */
#include "orb/term/diff_writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace orb::term {
namespace {

struct DiffCase {
  const char* name;
  std::function<void(Buffer&)> before;
  std::function<void(Buffer&)> after;
  // Zero-based column, then row, while the escape sequence is one-based with the row first: {4, 1}
  // is written as ESC[2;5H.
  std::optional<CursorPosition> cursor;
  std::string expected;
};

class DiffWriterTable : public testing::TestWithParam<DiffCase> {};

TEST_P(DiffWriterTable, WritesChangedCellsOnly) {
  Buffer before(6, 2), after(6, 2);
  GetParam().before(before);
  GetParam().after(after);
  // A fresh writer takes the cursor as already hidden, so the rows without a cursor position
  // expect no hide sequence.
  DiffWriter writer;
  EXPECT_EQ(writer.render(before, after, GetParam().cursor, false), GetParam().expected)
      << GetParam().name;
}

void nothing(Buffer&) {}

// Each run of changed cells gets its own move: from xyz to ayc, the equal y splits the output into
// a move to column 1 and one to column 3. Style sequences start with 0, so nothing of the previous
// style lingers, and a closing ESC[0m appears only if a style was written. Overwriting the tail of
// a wide glyph also blanks its head, so both cells differ and come out as one run, a space and x.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffWriterTable,
    testing::Values(
        DiffCase{"no change, no bytes", nothing, nothing, std::nullopt, ""},
        DiffCase{"one run", nothing, [](Buffer& b) { b.set_string(1, 0, "ab", {}, 6); },
                 std::nullopt, "\x1b[1;2Hab"},
        DiffCase{"two runs get two moves", nothing,
                 [](Buffer& b) {
                   b.set_string(0, 0, "a", {}, 1);
                   b.set_string(3, 1, "b", {}, 1);
                 },
                 std::nullopt, "\x1b[1;1Ha\x1b[2;4Hb"},
        DiffCase{"unchanged cell splits runs",
                 [](Buffer& b) { b.set_string(0, 0, "xyz", {}, 3); },
                 [](Buffer& b) { b.set_string(0, 0, "ayc", {}, 3); }, std::nullopt,
                 "\x1b[1;1Ha\x1b[1;3Hc"},
        DiffCase{"standard colours", nothing,
                 [](Buffer& b) {
                   b.set_string(0, 0, "r", fg(colors::kRed), 1);
                   b.set_string(1, 0, "w", fg(colors::kWhite).with_bold(), 1);
                   b.set_string(2, 0, "g", fg(colors::kBlack).with_bg(colors::kCyan), 1);
                   b.set_string(3, 0, "d", fg(colors::kDarkGrey).with_bg(colors::kGrey), 1);
                 },
                 std::nullopt,
                 "\x1b[1;1H\x1b[0;31mr\x1b[0;1;97mw\x1b[0;30;46mg\x1b[0;90;47md\x1b[0m"},
        DiffCase{"rgb background and reverse", nothing,
                 [](Buffer& b) {
                   Style s;
                   s.bg = Color::rgb(40, 44, 52);
                   s.bold = true;
                   b.set_string(0, 0, "s", s, 1);
                   Style r;
                   r.reverse = true;
                   b.set_string(1, 0, "v", r, 1);
                 },
                 std::nullopt, "\x1b[1;1H\x1b[0;1;48;2;40;44;52ms\x1b[0;7mv\x1b[0m"},
        DiffCase{"same style written once", nothing,
                 [](Buffer& b) { b.set_string(0, 0, "abc", fg(colors::kGreen), 3); }, std::nullopt,
                 "\x1b[1;1H\x1b[0;32mabc\x1b[0m"},
        DiffCase{"move after each wide glyph", nothing,
                 [](Buffer& b) { b.set_string(0, 0, "中文a", {}, 6); }, std::nullopt,
                 "\x1b[1;1H中\x1b[1;3H文\x1b[1;5Ha"},
        DiffCase{"wide glyph whose tail changed is rewritten",
                 [](Buffer& b) {
                   b.set_string(0, 0, "中", {}, 2);
                 },
                 [](Buffer& b) {
                   b.set_string(0, 0, "中", {}, 2);
                   b.put_glyph(1, 0, "x", 1, {});
                 },
                 std::nullopt, "\x1b[1;1H x"},
        DiffCase{"cursor shown where the frame puts it", nothing, nothing,
                 CursorPosition{4, 1}, "\x1b[2;5H\x1b[?25h"}),
    [](const testing::TestParamInfo<DiffCase>& info) {
      std::string name;
      // googletest takes only letters, digits and underscores here, so case names must still
      // differ after the replacement. isalnum is undefined for negative char values, hence the
      // cast.
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(DiffWriter, CursorIsHiddenBeforeDrawingAndStaysHiddenWithoutAPlace) {
  Buffer blank(4, 1), text(4, 1);
  text.set_string(0, 0, "ab", {}, 4);
  // One writer serves all the calls below, because the later expectations depend on the cursor
  // state the earlier calls left.
  DiffWriter writer;
  EXPECT_EQ(writer.render(blank, blank, CursorPosition{1, 0}, false), "\x1b[1;2H\x1b[?25h");
  // The same place again and no cell changed: nothing at all.
  EXPECT_EQ(writer.render(blank, blank, CursorPosition{1, 0}, false), "");
  // The cursor is visible from the first call, so it is hidden before the text moves it about and
  // shown again once it is in place.
  EXPECT_EQ(writer.render(blank, text, CursorPosition{2, 0}, false),
            "\x1b[?25l\x1b[1;1Hab\x1b[1;3H\x1b[?25h");
  // Only the change from shown to hidden is written; asking for no cursor a second time yields
  // nothing.
  EXPECT_EQ(writer.render(text, text, std::nullopt, false), "\x1b[?25l");
  EXPECT_EQ(writer.render(text, text, std::nullopt, false), "");
}

TEST(DiffWriter, FullRepaintClearsAndWritesEveryNonBlankCell) {
  Buffer before(4, 2), after(4, 2);
  before.set_string(0, 0, "abcd", {}, 4);
  after.set_string(0, 0, "abcd", {}, 4);
  after.set_string(2, 1, "z", fg(colors::kRed), 1);
  DiffWriter writer;
  // abcd is equal in both buffers and still written, as the flag makes the old content irrelevant.
  // The clear has blanked the screen, so the two empty cells of the second row are skipped and the
  // move goes straight to column 3.
  EXPECT_EQ(writer.render(before, after, std::nullopt, true),
            "\x1b[?25l\x1b[0m\x1b[2J\x1b[1;1Habcd\x1b[2;3H\x1b[0;31mz\x1b[0m");
}

TEST(DiffWriter, SizeChangeIsAFullRepaint) {
  Buffer before(4, 1), after(5, 1);
  after.set_string(0, 0, "a", {}, 1);
  DiffWriter writer;
  // The flag is false here; the differing widths, 4 and 5, are enough to force the clear.
  EXPECT_EQ(writer.render(before, after, std::nullopt, false), "\x1b[?25l\x1b[0m\x1b[2J\x1b[1;1Ha");
}

}  // namespace
}  // namespace orb::term
