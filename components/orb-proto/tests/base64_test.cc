// The strict base64 coder: every byte string has one text, and each fault its text.
#include "orb/proto/base64.h"

#include <gtest/gtest.h>

namespace orb::proto {
namespace {

// A view made from a literal ends at its first zero byte, so a case containing one would need an
// explicit length.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  // The last two rows reach the symbols for 62 and 63: fb ff splits into 111110, 111111 and 1111
  // padded with 00, giving "+/8=".
  const struct {
    std::string_view plain;
    std::string_view text;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_standard(bytes_of(c.plain)), c.text);
    EXPECT_EQ(base64_standard_decode(c.text), bytes_of(c.plain));
  }
}

TEST(Base64, RejectsEveryNonCanonicalTextWithItsFault) {
  // In "Zh==" the h is 100001, and its low four bits belong to no byte, so they must be zero as in
  // "Zg==". "Zm9v Zm9v" reports its length rather than its space, so length is checked first.
  const struct {
    std::string_view text;
    std::string_view fault;
  } cases[] = {
      {"Zg", "invalid length 2"},
      {"Zm9vY", "invalid length 5"},
      {"Zg=a", "invalid padding"},
      {"A===", "invalid padding"},
      {"Z===", "invalid padding"},
      {"Zh==", "non-zero trailing bits"},
      {"Zm9=", "non-zero trailing bits"},
      {"Zm-v", "invalid symbol `-` at 2"},
      {"Zm_v", "invalid symbol `_` at 2"},
      {"Zm9v Zm9v", "invalid length 9"},
      {"Zm9 ", "invalid symbol ` ` at 3"},
      {"=Zm9", "invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_standard_decode(c.text);
    // Stops here on success, because error() may be read only on a failure.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.fault);
  }
}

}  // namespace
}  // namespace orb::proto
