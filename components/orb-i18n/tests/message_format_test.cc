/*
 * Exercises the formatter on its own, without catalogues. translate_message fills placeholders,
 * plural forms and "#" from the arguments, and parse_plural_branches splits the inside of a plural
 * into selector and body pairs. Most message rows come from a JSON table read at run time; the
 * rows written here cover 64-bit limits, the optional count and malformed plural text.
 */
#include "message_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::i18n {
namespace {

constexpr std::string_view kDevicesNearby =
    "{count, plural, one {# device nearby} other {# devices nearby}}";

MessageArg text(std::string name, std::string value) {
  return MessageArg::text(std::move(name), std::move(value));
}
MessageArg number(std::string name, std::int64_t value) {
  return MessageArg::number(std::move(name), value);
}

// Owns its strings, because rows built from the JSON file outlive the parsed document they were
// copied from.
struct FormatCase {
  std::string message;
  std::vector<MessageArg> arguments;
  std::string expected;
};

// The rows of format_cases.json are the clients' shared table: the front end's formatter
// runs every one of them too.
std::vector<FormatCase> shared_cases() {
  // The path is a macro set by the build. If the file cannot be opened, parse sees empty input and
  // throws, which fails the test instead of skipping the rows.
  std::ifstream file(VELTRINO_FORMAT_CASES);
  const nlohmann::json rows = nlohmann::json::parse(file);
  std::vector<FormatCase> cases;
  for (const nlohmann::json& row : rows) {
    FormatCase c;
    c.message = row.at("message").get<std::string>();
    for (const nlohmann::json& arg : row.at("args")) {
      const std::string name = arg.at("name").get<std::string>();
      // An argument carries either "text" or "number". Without "text" the number is required, and
      // at() throws if it is missing too.
      if (arg.contains("text")) {
        c.arguments.push_back(text(name, arg.at("text").get<std::string>()));
      } else {
        c.arguments.push_back(number(name, arg.at("number").get<std::int64_t>()));
      }
    }
    c.expected = row.at("expected").get<std::string>();
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(TranslateMessage, FormatsEveryRowOfTheSharedCaseTable) {
  const std::vector<FormatCase> cases = shared_cases();
  // An empty table would otherwise pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(translate_message(c.message, c.arguments), c.expected) << c.message;
  }
}

// Numbers a JSON reader in the front end could not hold exactly.
TEST(TranslateMessage, FormatsNumbersBeyondTheFrontEndsExactRange) {
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal, even with a minus in front.
  const FormatCase cases[] = {
      {"{n}", {number("n", -9223372036854775807 - 1)}, "-9223372036854775808"},
      {std::string(kDevicesNearby), {number("count", 9223372036854775807)}, "9223372036854775807 devices nearby"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate_message(c.message, c.arguments), c.expected) << c.message;
  }
}

// The third parameter is the count in force. With 12 each "#" turns into the number; with no count
// it is plain text.
TEST(TranslateMessage, ACountMakesHashSpecialOutsidePlaceholders) {
  EXPECT_EQ(translate_message("# of #", {}, 12), "12 of 12");
  EXPECT_EQ(translate_message("# of #", {}, std::nullopt), "# of #");
}

struct BranchCase {
  std::string_view text;
  std::vector<PluralBranch> expected;
};

// Builds the branch for an "=N" selector; category below builds the one for a word such as "one"
// or "other".
PluralBranch exact(std::int64_t number, std::string body) {
  return PluralBranch{ExactSelector{number}, std::move(body)};
}
PluralBranch category(std::string name, std::string body) {
  return PluralBranch{CategorySelector{std::move(name)}, std::move(body)};
}

// Reading is lenient and keeps the branches found before the first fault. A number that is
// missing, malformed or too large becomes 0, so "=1x" and "=9223372036854775808" both give
// exact(0). Inner braces are matched, so "{a {nested} b}" is one body, and an unclosed body runs
// to the end of the text. In "one {a} other x {b}" the word "other" is not followed by a brace, so
// only "one" survives.
TEST(ParsePluralBranches, ReadsBranchesUntilTheFirstSelectorWithoutABody) {
  const BranchCase cases[] = {
      {"", {}},
      {" \t\n\f\r", {}},
      {"one {# file} other {# files}", {category("one", "# file"), category("other", "# files")}},
      {"one{a}other{b}", {category("one", "a"), category("other", "b")}},
      {"=0 {none} =-2 {minus} =+3 {plus}",
       {exact(0, "none"), exact(-2, "minus"), exact(3, "plus")}},
      {"= {a} =x {b} =- {c} =1x {d}", {exact(0, "a"), exact(0, "b"), exact(0, "c"), exact(0, "d")}},
      {"=9223372036854775807 {max} =9223372036854775808 {over}",
       {exact(9223372036854775807, "max"), exact(0, "over")}},
      {"{a} x {b}", {category("", "a"), category("x", "b")}},
      {"one {a {nested} b} other {c}", {category("one", "a {nested} b"), category("other", "c")}},
      {"one {unclosed", {category("one", "unclosed")}},
      {"one {a} other", {category("one", "a")}},
      {"one {a} other x {b}", {category("one", "a")}},
      {"one", {}},
      {"one {a} } other {b}", {category("one", "a")}},
      // vertical tab is not white space here: it belongs to the selector
      {"\vone {a}", {category("\vone", "a")}},
      {"one\v{a}", {category("one\v", "a")}},
      {"ONE {a}", {category("ONE", "a")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_plural_branches(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace orb::i18n
