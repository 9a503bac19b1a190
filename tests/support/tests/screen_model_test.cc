/*
 * Feeds terminal output into a ScreenModel and compares the resulting screen, cursor and modes
 * with what was meant. For the accepted output the bytes come from DiffWriter itself or from short
 * hand-written sequences, so writer and model check each other. A table of sequences the writer
 * doesn't produce makes sure that the model refuses them.
 */
#include "support/screen_model.h"

#include <gtest/gtest.h>

#include "orb/term/diff_writer.h"

namespace orb::test {
namespace {

TEST(ScreenModel, ShowsWhatTheDiffWriterWrote) {
  term::Buffer empty(12, 3), frame(12, 3);
  // The three strings cover the awkward widths: wide characters between narrow ones, a combining
  // accent that shares the cell of its e, and a wide character in columns 10 and 11, the last two
  // of the row.
  frame.set_string(0, 0, "a中文b", term::fg(term::colors::kRed).with_bold(), 12);
  frame.set_string(2, 1, "e\xCC\x81z", term::Style{}.with_bg(term::Color::rgb(40, 44, 52)), 10);
  frame.set_string(10, 2, "字", term::fg(term::colors::kWhite), 2);
  term::DiffWriter writer;
  ScreenModel model(12, 3);
  ASSERT_TRUE(model.feed(writer.render(empty, frame, term::CursorPosition{3, 2}, true))) << model.error();
  EXPECT_EQ(model.screen(), frame);
  EXPECT_TRUE(model.cursor_visible());
  EXPECT_EQ(model.cursor_x(), 3);
  EXPECT_EQ(model.cursor_y(), 2);

  term::Buffer next = frame;
  // "a" is in column 0 and 中 in columns 1 and 2, so x and y take both of its columns while 文 from
  // column 3 stays.
  next.set_string(1, 0, "xy", {}, 2);  // over the first half of 中
  ASSERT_TRUE(model.feed(writer.render(frame, next, std::nullopt, false))) << model.error();
  EXPECT_EQ(model.screen(), next);
  EXPECT_FALSE(model.cursor_visible());
}

TEST(ScreenModel, OutputSplitAnywhereGivesTheSameScreen) {
  term::Buffer empty(10, 2), frame(10, 2);
  frame.set_string(0, 0, "ü中e\xCC\x81😀", term::fg(term::colors::kCyan), 10);
  term::DiffWriter writer;
  const std::string bytes = writer.render(empty, frame, std::nullopt, true);
  // Both ends are included, so an empty first or second half is tried too. Cuts also fall inside
  // escape sequences and multi-byte characters, where the model must keep the unfinished bytes for
  // the next feed and not report an error.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    ScreenModel model(10, 2);
    ASSERT_TRUE(model.feed(bytes.substr(0, cut))) << model.error();
    ASSERT_TRUE(model.feed(bytes.substr(cut))) << cut << ": " << model.error();
    EXPECT_EQ(model.screen(), frame) << cut;
  }
}

TEST(ScreenModel, ModesAndTheAlternateScreen) {
  ScreenModel model(4, 2);
  ASSERT_TRUE(model.feed("ab"));
  ASSERT_TRUE(model.feed("\x1b[?1049h\x1b[?2004h\x1b[?25l"));
  EXPECT_TRUE(model.alternate_screen());
  EXPECT_TRUE(model.bracketed_paste());
  EXPECT_FALSE(model.cursor_visible());
  EXPECT_EQ(model.row_text(0), "    ");
  // The "zz" goes to the alternate screen and must vanish with it: leaving brings back the "ab"
  // written before the switch.
  ASSERT_TRUE(model.feed("\x1b[1;1Hzz\x1b[?1049l\x1b[?2004l\x1b[?25h"));
  EXPECT_FALSE(model.alternate_screen());
  EXPECT_FALSE(model.bracketed_paste());
  EXPECT_TRUE(model.cursor_visible());
  EXPECT_EQ(model.row_text(0), "ab  ");
}

struct RejectCase {
  const char* name;
  std::string bytes;
};

class ScreenModelRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ScreenModelRejects, AnythingTheWriterNeverWritesFails) {
  ScreenModel model(6, 2);
  EXPECT_FALSE(model.feed(GetParam().bytes)) << GetParam().name;
  EXPECT_TRUE(model.failed());
  EXPECT_FALSE(model.error().empty());
  // The error is lasting: after it even plain text is refused, so a bad sequence can't be hidden
  // by good output that follows.
  EXPECT_FALSE(model.feed("a"));
}

// The positions refer to the 6 by 2 model: row 3 doesn't exist, "abcdefg" is one column too long,
// and 中 in the last column lacks room for its second half. The C1 case is split into two literals,
// because the hex escape would otherwise take in the 2 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenModelRejects,
    testing::Values(RejectCase{"line feed", "a\nb"}, RejectCase{"carriage return", "a\rb"},
                    RejectCase{"c1 csi", "\xC2\x9B" "2J"}, RejectCase{"relative move", "\x1b[2C"},
                    RejectCase{"erase line", "\x1b[K"}, RejectCase{"other private mode", "\x1b[?1000h"},
                    RejectCase{"osc title", "\x1b]0;title\x07"}, RejectCase{"sgr underline", "\x1b[4m"},
                    RejectCase{"256 colours", "\x1b[38;5;200m"}, RejectCase{"move off screen", "\x1b[3;1H"},
                    RejectCase{"past the right edge", "abcdefg"},
                    RejectCase{"wide past the edge", "\x1b[1;6H中"},
                    RejectCase{"invalid utf8", "\xFF"}, RejectCase{"lone mark", "\xCC\x81"}),
    [](const testing::TestParamInfo<RejectCase>& info) {
      // googletest accepts only letters, digits and underscores in these names, so "256 colours"
      // becomes "256_colours". Case names have to stay distinct after this replacement.
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

}  // namespace
}  // namespace orb::test
