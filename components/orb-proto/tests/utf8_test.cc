#include "orb/proto/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orb::proto {
namespace {

TEST(Utf8CodePointAt, ValidSequencesDecodeAndInvalidOnesAreOneReplacementEach) {
  const struct {
    std::string text;
    std::size_t at;
    char32_t value;
    std::size_t length;
  } cases[] = {
      {"a", 0, U'a', 1},
      {"a\xC3\xA9", 1, 0xE9, 2},
      {"\xE2\x82\xAC!", 0, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      // The maximal invalid subpart: a cut sequence, a stray continuation byte, an
      // encoded surrogate and an overlong form.
      {"\xE2\x82", 0, 0xFFFD, 2},
      {"\xF0\x9F\x98x", 0, 0xFFFD, 3},
      {"\x80", 0, 0xFFFD, 1},
      {"\xED\xA0\x80", 0, 0xFFFD, 1},
      {"\xC0\xAF", 0, 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const Utf8CodePoint got = utf8_code_point_at(c.text, c.at);
    EXPECT_EQ(got.value, c.value) << c.text;
    EXPECT_EQ(got.length, c.length) << c.text;
  }
}

}  // namespace
}  // namespace orb::proto
