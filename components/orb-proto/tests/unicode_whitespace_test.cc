#include "orb/proto/unicode_whitespace.h"

#include <gtest/gtest.h>

#include <string>

namespace orb::proto {
namespace {

TEST(UnicodeWhitespace, BothEndsLoseWhiteSpaceAndInvalidBytesStay) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b \t", "a b"},
      {"{\"kind\":\"response\"}\r", "{\"kind\":\"response\"}"},
      // No-break space, ideographic space, line separator, next line.
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\xA8x y\xC2\x85", "x y"},
      // A zero-width space is not White_Space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // Invalid bytes are never white space, also when they look like the start of one.
      {" \xFF ", "\xFF"},
      {"x \xE3\x80", "x \xE3\x80"},
      {"\xC2 x", "\xC2 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace orb::proto
