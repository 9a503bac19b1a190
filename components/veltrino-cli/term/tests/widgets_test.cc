/*
 * Renders widgets into small buffers and compares the resulting rows, and where it matters the
 * style of single cells, with what a user should see. The rows and texts helpers turn buffers and
 * wrapped lines into plain strings, so a failure shows as readable text. Blocks, wrapped
 * paragraphs, lists, tabs and area clearing are covered in turn. List is the one that also writes
 * back: render takes a ListState by reference and adjusts its scroll offset, which the scroll
 * table checks.
 */
#include "orb/term/widgets.h"

#include <gtest/gtest.h>

namespace orb::term {
namespace {

std::vector<std::string> rows(const Buffer& buffer) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < buffer.height(); ++y) out.push_back(buffer.row_text(y));
  return out;
}

// Spans are joined without a separator, so only the text of a wrapped line is compared and not how
// it was divided into styles.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text;
    for (const auto& span : line.spans) text += span.text;
    out.push_back(text);
  }
  return out;
}

TEST(Block, DrawsBordersAndTitle) {
  Buffer buffer(10, 3);
  Block block{Line{{Span{" Hi ", fg(colors::kCyan).with_bold()}}}, fg(colors::kDarkGrey)};
  block.render(buffer, buffer.area());
  EXPECT_EQ(rows(buffer), (std::vector<std::string>{"┌ Hi ────┐", "│        │", "└────────┘"}));
  // The title starts right after the corner, so " Hi " fills columns 1 to 4 and column 2 is the H.
  // Column 5 is border again and must not inherit the title's colour or bold.
  EXPECT_EQ(buffer.at(2, 0).style.fg, colors::kCyan);
  EXPECT_TRUE(buffer.at(2, 0).style.bold);
  EXPECT_EQ(buffer.at(0, 0).style.fg, colors::kDarkGrey);
  EXPECT_EQ(buffer.at(5, 0).style.fg, colors::kDarkGrey);
  EXPECT_FALSE(buffer.at(5, 0).style.bold);
}

TEST(Block, LongTitleIsCutInsideTheCorners) {
  Buffer buffer(6, 2);
  Block{Line(" long title "), {}}.render(buffer, buffer.area());
  // Six columns minus two corners leave four for the title, its leading space included.
  EXPECT_EQ(buffer.row_text(0), "┌ lon┐");
}

struct WrapCase {
  const char* name;
  std::string text;
  std::uint16_t width;
  Wrap wrap;
  std::vector<std::string> lines;
};

class WrapTable : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapTable, WrapsWords) {
  // The text goes in as one Line, so line feeds in the table sit inside a line and breaking at
  // them is up to wrap_text.
  EXPECT_EQ(texts(wrap_text(Text{Line(GetParam().text)}, GetParam().width, GetParam().wrap)),
            GetParam().lines)
      << GetParam().name;
}

// Trim drops the spaces that would open a row: "aaa   bbb" at width 4 keeps one space after aaa
// and loses two, while Keep gives those two a row of their own because they and bbb need 5
// columns. Width counts columns, so two wide glyphs fill a row of 4. Without wrapping the line
// feed simply disappears and the width doesn't cut the text. An escape byte is removed, but the
// printable "[2J" after it stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapTable,
    testing::Values(
        WrapCase{"fits", "hello world", 20, Wrap::Trim, {"hello world"}},
        WrapCase{"word moves down", "hello world", 8, Wrap::Trim, {"hello ", "world"}},
        WrapCase{"leading space trimmed", "aaa   bbb", 4, Wrap::Trim, {"aaa ", "bbb"}},
        WrapCase{"space kept", "aaa   bbb", 4, Wrap::Keep, {"aaa ", "  ", "bbb"}},
        WrapCase{"long word broken", "abcdefghij", 4, Wrap::Trim, {"abcd", "efgh", "ij"}},
        WrapCase{"wide glyphs", "中文字中文", 4, Wrap::Trim, {"中文", "字中", "文"}},
        WrapCase{"line feed breaks", "one\ntwo", 10, Wrap::Trim, {"one", "two"}},
        WrapCase{"blank line kept", "one\n\ntwo", 10, Wrap::Trim, {"one", "", "two"}},
        WrapCase{"no wrap: line feed takes no column", "one\ntwo", 3, Wrap::None, {"onetwo"}},
        WrapCase{"controls dropped", "a\x1b[2Jb", 10, Wrap::Trim, {"a[2Jb"}},
        WrapCase{"empty", "", 5, Wrap::Trim, {""}}),
    [](const testing::TestParamInfo<WrapCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(Paragraph, CentresAndCutsAtTheEdge) {
  Buffer buffer(9, 2);
  Line centred("abc");
  centred.alignment = Alignment::Center;
  Paragraph{Text{centred, Line("0123456789")}, fg(colors::kDarkGrey), Wrap::None}.render(buffer, buffer.area());
  // abc is centred with (9 - 3) / 2 = 3 blanks before it; the ten digits lose their last one at
  // the edge.
  EXPECT_EQ(rows(buffer), (std::vector<std::string>{"   abc   ", "012345678"}));
  // The line brings no colour of its own, so the paragraph's style shows through.
  EXPECT_EQ(buffer.at(3, 0).style.fg, colors::kDarkGrey);
}

TEST(Paragraph, LinesPastTheAreaAreNotDrawn) {
  Buffer buffer(5, 3);
  // Wrapping gives four rows, but the area is only two high, so the third buffer row must stay
  // blank although there is room in the buffer.
  Paragraph{Text{Line("aaaa bbbb cccc dddd")}, {}, Wrap::Trim}.render(buffer, Rect{0, 0, 5, 2});
  EXPECT_EQ(rows(buffer), (std::vector<std::string>{"aaaa ", "bbbb ", "     "}));
}

// Builds a list whose texts name their place: item 1 with two lines gives "1a" and "1b". The
// letter is counted up from 'a', so more than 26 lines per item would leave the alphabet.
List list_of(std::size_t count, std::size_t lines_per_item) {
  List list;
  for (std::size_t i = 0; i < count; ++i) {
    ListItem item;
    for (std::size_t l = 0; l < lines_per_item; ++l)
      item.lines.push_back(Line(std::to_string(i) + std::string(1, static_cast<char>('a' + l))));
    list.items.push_back(item);
  }
  list.highlight_symbol = "▌ ";
  list.highlight_style.bg = Color::rgb(40, 44, 52);
  list.highlight_style.bold = true;
  return list;
}

TEST(List, WithoutSelectionRowsAreNotIndented) {
  Buffer buffer(6, 3);
  ListState state;
  list_of(2, 1).render(buffer, buffer.area(), state);
  // The highlight symbol is set, yet without a selection no columns are reserved for it.
  EXPECT_EQ(rows(buffer), (std::vector<std::string>{"0a    ", "1a    ", "      "}));
}

TEST(List, SelectedRowHasMarkerAndHighlightOverItsWholeWidth) {
  Buffer buffer(6, 4);
  ListState state{1, 0};
  list_of(2, 2).render(buffer, buffer.area(), state);
  // With a selection, all rows move right by the symbol's two columns, so the text stays aligned.
  // The symbol itself marks only the first line of the selected item.
  EXPECT_EQ(rows(buffer), (std::vector<std::string>{"  0a  ", "  0b  ", "▌ 1a  ", "  1b  "}));
  // The background spans all six columns of both lines of item 1, blanks included, and must not
  // spill onto the last line of item 0.
  for (std::uint16_t x = 0; x < 6; ++x) {
    EXPECT_EQ(buffer.at(x, 2).style.bg, Color::rgb(40, 44, 52));
    EXPECT_EQ(buffer.at(x, 3).style.bg, Color::rgb(40, 44, 52));
    EXPECT_FALSE(buffer.at(x, 1).style.bg.has_value());
  }
}

// lines is per item, and height counts buffer rows. The offset counts items rather than rows,
// which matters as soon as an item has two lines.
struct ScrollCase {
  std::size_t count, lines, height;
  ListState before;
  std::size_t offset_after;
};

class ListScrollTable : public testing::TestWithParam<ScrollCase> {};

TEST_P(ListScrollTable, OffsetKeepsTheSelectedRowVisible) {
  Buffer buffer(8, static_cast<std::uint16_t>(GetParam().height));
  // Rendering changes the state, so it works on a copy and the selection can be compared with the
  // original below.
  ListState state = GetParam().before;
  list_of(GetParam().count, GetParam().lines).render(buffer, buffer.area(), state);
  EXPECT_EQ(state.offset, GetParam().offset_after);
  EXPECT_EQ(state.selected, GetParam().before.selected);
}

// The offset moves only as far as needed: with 3 rows, selecting item 3 scrolls to 1 so that items
// 1 to 3 show, and a selection above offset 8 pulls it back to 4. Two-line items in 5 rows fit
// twice, so item 3 needs offset 2; in a single row it must be the first item itself. Without a
// selection an offset inside the list is kept, but 7 in a list of 3 falls back to 0.
INSTANTIATE_TEST_SUITE_P(Cases, ListScrollTable,
                         testing::Values(ScrollCase{10, 1, 3, {0, 0}, 0},
                                         ScrollCase{10, 1, 3, {2, 0}, 0},
                                         ScrollCase{10, 1, 3, {3, 0}, 1},
                                         ScrollCase{10, 1, 3, {9, 0}, 7},
                                         ScrollCase{10, 1, 3, {4, 8}, 4},
                                         ScrollCase{10, 2, 5, {3, 0}, 2},
                                         ScrollCase{10, 2, 1, {3, 0}, 3},
                                         ScrollCase{3, 1, 10, {std::nullopt, 2}, 2},
                                         ScrollCase{3, 1, 10, {std::nullopt, 7}, 0}));

TEST(Tabs, PaddedTitlesWithTheSelectedOneHighlighted) {
  Buffer buffer(24, 1);
  Tabs tabs;
  tabs.titles = {Line(" 1 A "), Line(" 2 B ")};
  tabs.selected = 1;
  tabs.style = fg(colors::kGrey);
  tabs.highlight_style = fg(colors::kBlack).with_bg(colors::kCyan).with_bold();
  tabs.render(buffer, buffer.area());
  // The first title takes columns 1 to 5 and the second 9 to 13; the three columns between them
  // are blank in the normal style.
  EXPECT_EQ(buffer.row_text(0), "  1 A     2 B           ");
  EXPECT_EQ(buffer.at(1, 0).style, fg(colors::kGrey));
  EXPECT_EQ(buffer.at(8, 0).style, fg(colors::kGrey));   // padding of the selected tab
  EXPECT_EQ(buffer.at(14, 0).style, fg(colors::kGrey));
  // The highlight covers exactly the title's own five columns, its spaces included, but not the
  // padding around it.
  for (std::uint16_t x = 9; x < 14; ++x)
    EXPECT_EQ(buffer.at(x, 0).style, fg(colors::kBlack).with_bg(colors::kCyan).with_bold());
  EXPECT_EQ(buffer.at(20, 0).style, fg(colors::kGrey));  // the rest of the row
}

TEST(Clear, BlanksTheAreaInDefaultStyle) {
  Buffer buffer(4, 2);
  buffer.set_string(0, 0, "abcd", fg(colors::kRed), 4);
  clear_area(buffer, Rect{1, 0, 2, 1});
  EXPECT_EQ(buffer.row_text(0), "a  d");
  // Comparing with a default Cell proves that the red is gone too, which the row text alone
  // couldn't show.
  EXPECT_EQ(buffer.at(1, 0), Cell{});
}

}  // namespace
}  // namespace orb::term
