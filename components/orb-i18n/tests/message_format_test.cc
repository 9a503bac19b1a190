#include "message_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::i18n {
namespace {

constexpr std::string_view kDevicesNearby =
    "{count, plural, one {# device nearby} other {# devices nearby}}";
constexpr std::string_view kAcceptPrompt = "Accept '{name}' ({size} bytes) from {sender}? [y/N] ";

MessageArg text(std::string name, std::string value) {
  return MessageArg::text(std::move(name), std::move(value));
}
MessageArg number(std::string name, std::int64_t value) {
  return MessageArg::number(std::move(name), value);
}

struct FormatCase {
  std::string_view message;
  std::vector<MessageArg> arguments;
  std::string_view expected;
};

TEST(TranslateMessage, FormatsPlaceholdersPluralsAndWritesBackWhatItCannotFill) {
  const FormatCase cases[] = {
      // plain text and simple placeholders
      {"Quit", {}, "Quit"},
      {"", {}, ""},
      {"Restart to update (v{version})", {text("version", "1.2.3")}, "Restart to update (v1.2.3)"},
      {"Restart to update (v{version})", {}, "Restart to update (v{version})"},
      {"{peer_name} declined the transfer", {}, "{peer_name} declined the transfer"},
      {"{peer_name} declined the transfer",
       {text("peer_name", "Office PC")},
       "Office PC declined the transfer"},
      {"selection must be between 1 and {count}, got {index}",
       {number("count", 3), number("index", 7)},
       "selection must be between 1 and 3, got 7"},
      {"{n}", {number("n", -9223372036854775807 - 1)}, "-9223372036854775808"},
      {"{ name\u00a0}", {text("name", "x")}, "x"},
      {"{ name }", {}, "{name}"},
      {"{}", {}, "{}"},
      {"{ }", {}, "{}"},
      {"{a}{a}", {text("a", "1"), text("a", "2")}, "11"},
      {"{Name}", {text("name", "x")}, "{Name}"},
      {"{unused}", {text("other", "x")}, "{unused}"},
      // the accept prompt keeps its apostrophes and its final space
      {kAcceptPrompt,
       {text("name", "report.pdf"), number("size", 2048), text("sender", "Office PC")},
       "Accept 'report.pdf' (2048 bytes) from Office PC? [y/N] "},
      {"'{name}' and '{name}'", {text("name", "x")}, "'x' and 'x'"},
      // text arguments are inserted raw, never formatted again
      {"File {name}",
       {text("name", "{count} # {x, plural, other {#}}")},
       "File {count} # {x, plural, other {#}}"},
      {"#{name}#", {text("name", "#")}, "###"},
      // "#" and "}" outside a plural body are plain text
      {"# of {count}", {number("count", 4)}, "# of 4"},
      {"a } b }}", {}, "a } b }}"},
      {"\\{name}", {text("name", "x")}, "\\x"},
      // an open placeholder at the end is looked up like a closed one
      {"Hello {name", {text("name", "Ann")}, "Hello Ann"},
      {"Hello {name", {}, "Hello {name}"},
      {"Hello { name {", {}, "Hello {name {}"},
      {"{", {}, "{}"},
      // a comma without "plural" keeps the whole content as the name
      {"{count, number}", {number("count", 3)}, "{count, number}"},
      {"{ a ,b }", {}, "{a ,b}"},
      {"{a,b}", {text("a,b", "ab")}, "ab"},
      {"{count, select, one {x}}", {number("count", 1)}, "{count, select, one {x}}"},
      // plurals
      {kDevicesNearby, {number("count", 1)}, "1 device nearby"},
      {kDevicesNearby, {number("count", 0)}, "0 devices nearby"},
      {kDevicesNearby, {number("count", -1)}, "-1 devices nearby"},
      {kDevicesNearby, {number("count", 3)}, "3 devices nearby"},
      {kDevicesNearby, {text("count", "7")}, "7 devices nearby"},
      {kDevicesNearby, {text("count", "1")}, "1 device nearby"},
      {kDevicesNearby, {text("count", "+1")}, "1 device nearby"},
      {kDevicesNearby, {text("count", "-12")}, "-12 devices nearby"},
      {kDevicesNearby, {text("count", " 7")}, "0 devices nearby"},
      {kDevicesNearby, {text("count", "7 ")}, "0 devices nearby"},
      {kDevicesNearby, {text("count", "seven")}, "0 devices nearby"},
      {kDevicesNearby, {text("count", "")}, "0 devices nearby"},
      {kDevicesNearby, {text("count", "-")}, "0 devices nearby"},
      {kDevicesNearby, {text("count", "9223372036854775808")}, "0 devices nearby"},
      {kDevicesNearby,
       {text("count", "-9223372036854775808")},
       "-9223372036854775808 devices nearby"},
      {kDevicesNearby, {}, "0 devices nearby"},
      {kDevicesNearby, {number("count", 1), number("count", 2)}, "1 device nearby"},
      {"Sending {count, plural, one {# file} other {# files}} to {name}",
       {number("count", 2), text("name", "Office PC")},
       "Sending 2 files to Office PC"},
      {"{count, plural, =0 {none} one {# one} other {# many}}", {number("count", 0)}, "none"},
      {"{count, plural, =0 {none} one {# one} other {# many}}", {number("count", 1)}, "1 one"},
      {"{count, plural, =0 {none} one {# one} other {# many}}", {number("count", 5)}, "5 many"},
      {"{count, plural, =1 {exactly one} one {# one} other {#}}",
       {number("count", 1)},
       "exactly one"},
      {"{count, plural, one {# one} =1 {exactly one} other {#}}",
       {number("count", 1)},
       "exactly one"},
      {"{count, plural, =-3 {minus three} other {#}}", {number("count", -3)}, "minus three"},
      {"{count, plural, =+2 {two} other {#}}", {number("count", 2)}, "two"},
      {"{count, plural, =x {zero} other {#}}", {number("count", 0)}, "zero"},
      {"{count, plural, = {zero} other {#}}", {number("count", 0)}, "zero"},
      {"{count, plural, one {# item}}", {number("count", 1)}, "1 item"},
      {"{count, plural, one {# item}}", {number("count", 4)}, "4"},
      {"{count, plural, one {# item}}", {number("count", 0)}, "0"},
      {"{count, plural, one}", {number("count", 1)}, "1"},
      {"{count, plural}", {number("count", 9)}, "9"},
      {"{count, plural,}", {number("count", 9)}, "9"},
      {"{count, plural, few {a few} many {many}}", {number("count", 3)}, "3"},
      {"{count, plural, few {a few} other {# other}}", {number("count", 3)}, "3 other"},
      {"{count, plural, One {#} other {# other}}", {number("count", 1)}, "1 other"},
      {"{count,plural,one{# file}other{# files}}", {number("count", 1)}, "1 file"},
      {"{count,plural,one{# file}other{# files}}", {number("count", 2)}, "2 files"},
      {"{count, plural one {# file} other {# files}}", {number("count", 2)}, "2 files"},
      {"{ count ,\tplural ,\n one {# file} other {# files} }", {number("count", 1)}, "1 file"},
      {"{count, plural, ,one {# file} other {# files}}", {number("count", 1)}, "1 files"},
      {"{count, pluralx one {#!}}", {number("count", 1)}, "1"},
      // a body runs to the end of the text when its brace never closes
      {"{count, plural, one {# file", {number("count", 1)}, "1 file"},
      {"{count, plural, other {# {name}", {number("count", 2), text("name", "x")}, "2 x"},
      // nested counts: each body's "#" is its own plural's count
      {"{outer, plural, one {one} other {# outer: {inner, plural, one {# inner} other {# "
       "inners}}}}",
       {number("outer", 4), number("inner", 1)},
       "4 outer: 1 inner"},
      {"{outer, plural, other {#/{inner, plural, other {#}}/#}}",
       {number("outer", 2), number("inner", 3)},
       "2/3/2"},
      // "#" inside a plural body but inside a nested simple placeholder's name
      {"{count, plural, other {{#}}}", {number("count", 2)}, "{#}"},
      {"{count, plural, other {# {name}}}", {number("count", 2), text("name", "#{x}")}, "2 #{x}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate_message(c.message, c.arguments), c.expected) << c.message;
  }
}

TEST(TranslateMessage, ACountMakesHashSpecialOutsidePlaceholders) {
  EXPECT_EQ(translate_message("# of #", {}, 12), "12 of 12");
  EXPECT_EQ(translate_message("# of #", {}, std::nullopt), "# of #");
}

struct BranchCase {
  std::string_view text;
  std::vector<PluralBranch> expected;
};

PluralBranch exact(std::int64_t number, std::string body) {
  return PluralBranch{ExactSelector{number}, std::move(body)};
}
PluralBranch category(std::string name, std::string body) {
  return PluralBranch{CategorySelector{std::move(name)}, std::move(body)};
}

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
