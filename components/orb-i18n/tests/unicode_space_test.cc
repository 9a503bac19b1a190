#include "unicode_space.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orb::i18n {
namespace {

struct TrimCase {
  std::string_view text;
  std::string_view start;
  std::string_view end;
  std::string_view both;
};

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCharacterButNothingElse) {
  const TrimCase cases[] = {
      {"", "", "", ""},
      {"name", "name", "name", "name"},
      {" \t\n\v\f\rname \r\n", "name \r\n", " \t\n\v\f\rname", "name"},
      // no-break space, ideographic space, line separator
      {"\u00a0name\u3000", "name\u3000", "\u00a0name", "name"},
      {"\u2028a b\u2028", "a b\u2028", "\u2028a b", "a b"},
      // zero-width space is not white space
      {"\u200bname", "\u200bname", "\u200bname", "\u200bname"},
      {"  ", "", "", ""},
      // a stray continuation byte or a cut sequence stops the trim
      {" \x80 ", "\x80 ", " \x80", "\x80"},
      {" \xc2", "\xc2", " \xc2", "\xc2"},
      {"\xa0 x", "\xa0 x", "\xa0 x", "\xa0 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_unicode_space_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim_unicode_space(c.text), c.both) << c.text;
  }
}

}  // namespace
}  // namespace orb::i18n
