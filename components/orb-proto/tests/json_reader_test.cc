/*
 * Pins down what the JSON reader accepts, what it decodes to, and the exact text and position of
 * its failures. Most tests are tables of input and expected result run through one loop, so a new
 * rule is usually a new row. The input goes either through the whole-text functions, which give a
 * buffered value or a value tree, or through a `JsonReader` driven call by call as a decoder
 * would. In the second form order matters: open a container, ask for the next key or element,
 * consume its value, and call `finish()` last to refuse leftovers.
 */
#include "orb/proto/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orb::proto {
namespace {

// A text that decodes yields "(decoded)" instead of touching an absent error, so a case that
// wrongly succeeds appears as an ordinary mismatch in the comparison.
std::string failure_of(std::string_view text) {
  auto value = parse_buffered(text);
  return value ? std::string("(decoded)") : value.error().display();
}

// `input` is a `std::string`, not a character pointer, because some rows hold a NUL byte:
// `std::string("\0", 1)` keeps its one byte where a plain literal would turn into an empty string.
struct FailureCase {
  std::string input;
  std::string expected;
};

// Columns are one-based for a failure at a byte, and equal to the bytes read when the text ends
// early. `[1 2]` fails on the `2`, its fourth byte, so column 4; `[1,` ends after three bytes, so
// column 3. An out-of-range number is placed on its last byte: `[1.8e308]` gives column 8, not the
// bracket at 9.
TEST(JsonReader, SyntaxFailuresHaveTheirTextAndPosition) {
  const FailureCase cases[] = {
      // Ends of input, with the column at the end of the text.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \t", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uD83D)", "EOF while parsing a string at line 1 column 7"},
      {R"("\uD83D\)", "EOF while parsing a string at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      // Failures at a byte, with the column counting that byte.
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul ", "expected ident at line 1 column 4"},
      {"falsy", "expected ident at line 1 column 5"},
      {"True", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12"])", "invalid escape at line 1 column 7"},
      {"-x", "invalid number at line 1 column 2"},
      {"-]", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"00", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1.8e308]", "number out of range at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\xe2\x82\"]", "invalid unicode code point at line 1 column 7"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      // Inside a string a failure met before its end wins over invalid UTF-8.
      {"\"\xff\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff", "EOF while parsing a string at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,,})", "key must be a string at line 1 column 8"},
      {R"({"a":1,null:2})", "key must be a string at line 1 column 8"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDBFF\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"nullnull", "trailing characters at line 1 column 5"},
      {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {"1\x0b", "trailing characters at line 1 column 2"},
  };
  // Each row runs three ways: building a buffered value, skipping, and building a value tree. A
  // change to the syntax rules has to reach all three, or one of the comparisons below breaks.
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(failure_of(input), expected) << "input: " << input;
    // Skipping and building a value tree check the same syntax the same way.
    JsonReader skipper(input);
    auto skipped = skipper.skip_value();
    // `skip_value()` stops at the end of the first value, so leftovers are only noticed by
    // `finish()`. For `1 2` the skip succeeds and `finish()` reports column 3. When the skip
    // itself failed, its own result is passed on.
    auto finished = skipped ? skipper.finish() : skipped;
    // Must be an assertion and not an expectation: the next line reads `error()`, which is only
    // there when the result holds no value.
    ASSERT_FALSE(finished.has_value()) << input;
    EXPECT_EQ(finished.error().display(), expected) << "skipping: " << input;
    auto tree = parse_json_value(input);
    ASSERT_FALSE(tree.has_value()) << input;
    EXPECT_EQ(tree.error().display(), expected) << "value tree: " << input;
  }
}

// A line feed starts a new line and sets the column back to 0; a carriage return is just one more
// byte of its line. In the first row the third line is four spaces, `2`, `,` and `]`, which puts
// the bracket at column 7.
TEST(JsonReader, PositionsCountLinesAndBytesWithinTheLine) {
  const FailureCase cases[] = {
      {"{\n  \"a\": [1,\n    2,]\n}", "trailing comma at line 3 column 7"},
      {"[\r\n1 x]", "expected `,` or `]` at line 2 column 3"},
      {"[\n\n", "EOF while parsing a list at line 3 column 0"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      // A raw line feed in a string fails on it; the position is then past it.
      {"\"ab\ncd\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Columns count bytes, not characters: "é" is two.
      {"[\"\xc3\xa9\" x]", "expected `,` or `]` at line 1 column 7"},
      {"1\n\n  2", "trailing characters at line 3 column 3"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(failure_of(input), expected) << input;
}

// Wraps `inner` in `levels` containers, so `nested(2, '{', '}', "1")` gives `{"k":{"k":1}}`. Any
// `open` other than `{` produces square brackets, and `close` has to match it. An empty `inner`
// suits arrays only, since an object level would be left with a name and no value.
std::string nested(std::size_t levels, char open, char close, std::string_view inner) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open == '{' ? std::string("{\"k\":") : "[";
  text.append(inner);
  text.append(levels, close);
  return text;
}

// Arrays and objects share one depth count: 127 open levels are accepted and the 128th opening
// byte is refused, at its own column. The third line mixes the kinds, 126 objects around one
// array, to reach 127.
TEST(JsonReader, NestingStopsAtLevel128) {
  EXPECT_TRUE(parse_buffered(nested(127, '[', ']', "1")).has_value());
  EXPECT_TRUE(parse_buffered(nested(127, '{', '}', "null")).has_value());
  EXPECT_TRUE(parse_json_value(nested(126, '{', '}', "[]")).has_value());
  EXPECT_EQ(failure_of(nested(128, '[', ']', "")), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure_of(nested(127, '[', ']', "[]")), "recursion limit exceeded at line 1 column 128");
  // Five bytes per object level: the 128th '{' is byte 636.
  EXPECT_EQ(failure_of(nested(127, '{', '}', "{}")), "recursion limit exceeded at line 1 column 636");
  // Closed containers give their level back.
  std::string siblings = "[" + nested(126, '[', ']', "") + "," + nested(126, '[', ']', "") + "]";
  // The deepest point here is 1 + 126 = 127 levels, within the limit, although 253 containers are
  // opened in total. It would fail if closing an array did not lower the count.
  EXPECT_TRUE(parse_buffered(siblings).has_value());

  // The pull reader counts the levels it opened itself.
  const std::string text = nested(127, '[', ']', "[]");
  JsonReader reader(text);
  for (int i = 0; i < 127; ++i) {
    ASSERT_TRUE(reader.begin_array().has_value());
    // `next_element()` has to run between two `begin_array()` calls: it moves the reader onto the
    // element that the next round opens as an array.
    ASSERT_TRUE(reader.next_element().value());
  }
  // 127 levels are already open through `begin_array()`, so the innermost `[]` is the 128th. The
  // buffered read must go on from the reader's count; starting again from zero, it would accept
  // the value.
  auto last = reader.read_buffered();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().display(), "recursion limit exceeded at line 1 column 128");
}

// `expected` carries the number's kind as well as its value, so the C++ type given to the
// constructor in a row is part of what is being checked.
struct NumberCase {
  std::string input;
  BufferedValue expected;
};

// An integer without a sign is kept as `uint64_t` and a negative one as `int64_t`; one that does
// not fit becomes a double, rounded if need be. A fraction or an exponent makes a double even when
// the value is whole, so `1e3` is 1000.0. Too small a magnitude gives zero, whereas too large a
// one is a failure, as in the `1e400` row of the syntax table.
TEST(JsonReader, NumbersKeepTheirKind) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  const NumberCase cases[] = {
      {"0", BufferedValue(std::uint64_t{0})},
      {"42", BufferedValue(std::uint64_t{42})},
      {"18446744073709551615", BufferedValue(u64_max)},
      {"18446744073709551616", BufferedValue(18446744073709551616.0)},
      {"123456789012345678901234567890", BufferedValue(1.2345678901234568e29)},
      {"-1", BufferedValue(std::int64_t{-1})},
      {"-9223372036854775808", BufferedValue(i64_min)},
      {"-9223372036854775809", BufferedValue(-9223372036854775808.0)},
      {"-18446744073709551616", BufferedValue(-18446744073709551616.0)},
      {"1.0", BufferedValue(1.0)},
      {"1e3", BufferedValue(1000.0)},
      {"1E+3", BufferedValue(1000.0)},
      {"25e-1", BufferedValue(2.5)},
      {"-0.125", BufferedValue(-0.125)},
      {"0.1", BufferedValue(0.1)},
      {"1.7976931348623157e308", BufferedValue(1.7976931348623157e308)},
      {"4.9e-324", BufferedValue(4.9e-324)},
      {"1e-400", BufferedValue(0.0)},
      {"0e999999999999999999999", BufferedValue(0.0)},
      {"0.000e400", BufferedValue(0.0)},
  };
  for (const auto& [input, expected] : cases) {
    auto value = parse_buffered(input);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a value that decoded.
    ASSERT_TRUE(value.has_value()) << input << ": " << value.error().display();
    // Value alone could hide a wrong kind. `-9223372036854775809` rounds to the double
    // -9223372036854775808.0, the same quantity as the smallest `int64_t` in the row before it;
    // the kind is what separates them.
    EXPECT_EQ(value->kind(), expected.kind()) << input;
    EXPECT_EQ(*value, expected) << input;
  }
  // Negative zero and underflowed negatives stay floats, with their sign.
  for (const char* input : {"-0", "-0.0", "-1e-400"}) {
    auto value = parse_buffered(input);
    ASSERT_TRUE(value.has_value()) << input;
    // `as_double()` gives a null pointer for other kinds, so this proves that `-0` was not stored
    // as an integer, which has no negative zero, and guards the dereferences below.
    ASSERT_NE(value->as_double(), nullptr) << input;
    EXPECT_EQ(*value->as_double(), 0.0);
    // -0.0 compares equal to 0.0, so the line above cannot see a lost sign; only the sign bit can.
    EXPECT_TRUE(std::signbit(*value->as_double())) << input;
  }
}

TEST(JsonReader, StringEscapesAreResolved) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00C9\u20ac")", "A\xc3\xa9\xc3\x89\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
      // Escapes at every place of the eight-byte blocks of a long run.
      {R"("0123456\n89abcdef\"0123456789\\abcdefg\t")",
       "0123456\n89abcdef\"0123456789\\abcdefg\t"},
      {"\"0123456789abcdef0123456789abcd\xc3\xa9" "f\"", "0123456789abcdef0123456789abcd\xc3\xa9" "f"},
  };
  for (const auto& [input, expected] : cases) {
    auto value = parse_buffered(input);
    ASSERT_TRUE(value.has_value()) << input << ": " << value.error().display();
    ASSERT_NE(value->as_string(), nullptr);
    EXPECT_EQ(*value->as_string(), expected) << input;
    // The same input is read again through the pull reader, so that a typed string read and a
    // buffered one are held to the same decoding.
    JsonReader reader(input);
    EXPECT_EQ(reader.read_string().value(), expected) << input;
  }
  // A byte that ends a plain run is found at every offset within a long run.
  for (std::size_t offset = 0; offset < 24; ++offset) {
    // The tested byte follows the opening quote and `offset` letters, which places it at column
    // `offset + 2`. Offsets 0 to 23 put it at each place within three eight-byte blocks.
    const std::string before = "\"" + std::string(offset, 'a');
    const std::string after = std::string(30, 'b') + "\"";
    const std::string column = std::to_string(offset + 2);
    // Used where the failure lies one byte further on: at the `q` of a bad escape, or at the first
    // `b` after a quote that closed the string early.
    const std::string next_column = std::to_string(offset + 3);
    // Length of the whole text, which is also the column of its closing quote. At offset 0 that is
    // 1 + 1 + 31 = 33. Invalid UTF-8 is reported there and not at the bad byte.
    const std::string whole = std::to_string(before.size() + 1 + after.size());
    const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
    // The NUL is built with an explicit count, since the literal `"\0"` would convert to an empty
    // string and leave nothing to find.
    for (const auto& [byte, expected] : std::vector<std::pair<std::string, std::string>>{
             {std::string(1, '\0'), control + " at line 1 column " + column},
             {"\x1f", control + " at line 1 column " + column},
             {"\n", control + " at line 2 column 0"},
             {"\xff", "invalid unicode code point at line 1 column " + whole},
             {"\x80", "invalid unicode code point at line 1 column " + whole},
             {"\\q", "invalid escape at line 1 column " + next_column},
             // The quote ends the string; the byte after it is left over.
             {"\"", "trailing characters at line 1 column " + next_column},
         }) {
      EXPECT_EQ(failure_of(before + byte + after), expected) << "offset " << offset;
    }
    // Bytes just outside those ranges are plain text.
    auto plain = parse_buffered(before + " \x7f\xc2\x80~" + after);
    ASSERT_TRUE(plain.has_value()) << "offset " << offset;
    EXPECT_EQ(*plain->as_string(), std::string(offset, 'a') + " \x7f\xc2\x80~" + std::string(30, 'b'));
  }
  // Long strings with a failure far from the start.
  EXPECT_EQ(failure_of("\"" + std::string(100, 'x') + "\x1f\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 102");
  // No closing quote: 1 + 100 bytes are read before the text ends, hence column 101. In the check
  // above, the control byte comes after those 101 and is counted too, giving 102.
  EXPECT_EQ(failure_of("\"" + std::string(100, 'x')), "EOF while parsing a string at line 1 column 101");
}

// A buffered object is a list of members, not a map. Both members named `a` survive in their
// places, which leaves it to whoever consumes the value to decide what a repeated name means.
TEST(JsonReader, ObjectsAreBufferedInDocumentOrderWithDuplicates) {
  auto value = parse_buffered(R"({"b":1,"a":2,"a":{"z":[true,null],"y":"t"},"c":-3})");
  ASSERT_TRUE(value.has_value());
  const BufferedValue expected(BufferedValue::Object{
      {"b", 1},
      {"a", 2},
      {"a", BufferedValue::Object{{"z", BufferedValue::Array{true, nullptr}}, {"y", "t"}}},
      {"c", -3},
  });
  EXPECT_EQ(*value, expected);
}

// Unlike the buffered form, a value tree holds one member per name, and the last one read replaces
// the earlier at every depth: `a` goes from 2 to an object, and within it `d` goes from 2 to 4.
// Input order is lost too; `b` came first but is written after `a`.
TEST(JsonReader, ValueTreesKeepTheLaterOfDuplicateNames) {
  auto tree = parse_json_value(R"( {"b":1,"a":2,"a":{"d":2,"c":3,"d":4}} )");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(*tree, JsonValue(JsonValue::Object{{"a", JsonValue::Object{{"c", 3}, {"d", 4}}}, {"b", 1}}));
  EXPECT_EQ(json_value_to_string(*tree), R"({"a":{"c":3,"d":4},"b":1})");
  // The tree follows the same number rules as buffered values: `2.0` stays a double, and
  // 18446744073709551616, one past the largest `uint64_t`, becomes one.
  auto numbers = parse_json_value("[0,-2,2.0,18446744073709551616]");
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(*numbers, JsonValue(JsonValue::Array{std::uint64_t{0}, std::int64_t{-2}, 2.0,
                                                 18446744073709551616.0}));
}

TEST(JsonReader, OnlyWhitespaceMayFollowTheValue) {
  EXPECT_TRUE(parse_buffered(" \t\r\n{} \t\r\n").has_value());
  EXPECT_TRUE(parse_buffered("1\r").has_value());
  // Skipping ends right after `]` and says nothing about the rest. `finish()` then passes over the
  // space and refuses the comma at column 5.
  JsonReader reader("[1] ,");
  ASSERT_TRUE(reader.skip_value().has_value());
  auto end = reader.finish();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().display(), "trailing characters at line 1 column 5");
}

TEST(JsonReader, PullReaderWalksObjectsAndArrays) {
  const std::string text = R"( {"name":"x\ty", "skip":{"deep":[1,{"q":"\u00e9"}]},"list":[1,"two"] ,"n\u00e9":null} )";
  JsonReader reader(text);
  // Peeking skips the leading space but does not consume the brace, so `begin_object()` can still
  // open the object afterwards.
  ASSERT_EQ(reader.peek_value_start().value(), '{');
  ASSERT_TRUE(reader.begin_object().has_value());
  // `next_key()` also consumes the colon, and on later calls the comma before the name. The reader
  // is then at the member's value, which has to be read or skipped before the next key is asked
  // for.
  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("name"));
  EXPECT_EQ(reader.read_string().value(), "x\ty");
  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("skip"));
  EXPECT_TRUE(reader.skip_value().has_value());
  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("list"));
  ASSERT_TRUE(reader.begin_array().has_value());
  EXPECT_TRUE(reader.next_element().value());
  EXPECT_EQ(reader.read_buffered().value(), BufferedValue(1));
  EXPECT_TRUE(reader.next_element().value());
  EXPECT_EQ(reader.read_string().value(), "two");
  // False means that the closing bracket has been consumed, so the following key request belongs
  // to the outer object again.
  EXPECT_FALSE(reader.next_element().value());
  auto escaped = reader.next_key_view();
  ASSERT_TRUE(escaped.has_value() && escaped->has_value());
  EXPECT_EQ(**escaped, "n\xc3\xa9");
  EXPECT_EQ(reader.read_json_value().value(), JsonValue(nullptr));
  // An empty optional marks the end of the object and consumes its brace, which is why `finish()`
  // succeeds right after it.
  EXPECT_EQ(reader.next_key().value(), std::nullopt);
  EXPECT_TRUE(reader.finish().has_value());

  // Two values follow each other at the top level. The reader allows that as long as `finish()` is
  // not called between them; the inner spaces check that an empty container may hold whitespace.
  JsonReader empty("{ } [ ]");
  ASSERT_TRUE(empty.begin_object().has_value());
  EXPECT_EQ(empty.next_key().value(), std::nullopt);
  ASSERT_TRUE(empty.begin_array().has_value());
  EXPECT_FALSE(empty.next_element().value());
}

// Each case walks `input` with the pull reader as a decoder would and expects
// the first failure the walk meets.
struct PullCase {
  std::string input;
  std::string expected;
};

// Reads an object of string members, or an array of strings, with typed
// reads: any member that is not a string fails the invalid-type way.
std::string pull_strings(std::string_view input) {
  JsonReader reader(input);
  // Only `[` selects the array walk. Anything else, scalars included, goes to `begin_object()`, so
  // `5` is reported as a type failure against "struct Names".
  auto start = reader.peek_value_start();
  if (!start) return start.error().display();
  if (*start == '[') {
    if (auto opened = reader.begin_array(); !opened) return opened.error().display();
    while (true) {
      auto more = reader.next_element();
      if (!more) return more.error().display();
      if (!*more) break;
      if (auto text = reader.read_string("a string"); !text) return text.error().display();
    }
  } else {
    if (auto opened = reader.begin_object("struct Names"); !opened) return opened.error().display();
    while (true) {
      auto key = reader.next_key_view();
      if (!key) return key.error().display();
      // There are two layers to test: the outer result tells whether reading the key failed, the
      // inner optional whether there was a key at all. Only the second ends the loop normally.
      if (!key->has_value()) break;
      if (auto text = reader.read_string("a string"); !text) return text.error().display();
    }
  }
  if (auto end = reader.finish(); !end) return end.error().display();
  return "(decoded)";
}

// The column tells whether the value was consumed. In `{"a":true}` the word fills bytes 6 to 9 and
// the failure is at 9; in `["x",[1]]` the inner bracket is byte 6, but the failure stays at 5,
// just before it. A syntax failure counts the offending byte instead.
TEST(JsonReader, PullReaderFailuresForTypedReads) {
  const PullCase cases[] = {
      {R"({"a":"x","b":"y"})", "(decoded)"},
      {R"(["x","y"])", "(decoded)"},
      // Scalars are consumed before the failure is placed; arrays and objects
      // are not.
      {R"({"a":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"a":true})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"({"a":5})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"a": -1 })", "invalid type: integer `-1`, expected a string at line 1 column 8"},
      {R"({"a":7.0})", "invalid type: floating point `7.0`, expected a string at line 1 column 8"},
      {R"(["x",[1]])", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"(["x",{}])", "invalid type: map, expected a string at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Names at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Names at line 1 column 3"},
      // A malformed value gives its syntax failure, not the type failure.
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"({"a":"x",})", "trailing comma at line 1 column 10"},
      {R"({"a":"x";})", "expected `,` or `}` at line 1 column 9"},
      {R"({"a" "x"})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":"x")", "EOF while parsing an object at line 1 column 8"},
      {R"({7:"x"})", "key must be a string at line 1 column 2"},
      {R"(["x",])", "trailing comma at line 1 column 6"},
      {R"(["x" "y"])", "expected `,` or `]` at line 1 column 6"},
      {R"([,])", "expected value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"(["x"] ["y"])", "trailing characters at line 1 column 7"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(pull_strings(input), expected) << input;
}

// With no expectation text, `read_string()` reports a missing quote as a syntax failure and not as
// an invalid type. Its column then counts the offending byte, even for an array: two spaces and a
// bracket give column 3.
TEST(JsonReader, StringReadWithoutExpectationWantsAQuote) {
  for (const auto& [input, expected] : std::vector<PullCase>{
           {"5", "expected `\"` at line 1 column 1"},
           {"  [\"x\"]", "expected `\"` at line 1 column 3"},
           {"  ", "EOF while parsing a value at line 1 column 2"},
       }) {
    JsonReader reader(input);
    auto text = reader.read_string();
    ASSERT_FALSE(text.has_value()) << input;
    EXPECT_EQ(text.error().display(), expected) << input;
  }
}

TEST(JsonReader, EndArrayRefusesElementsLeftOver) {
  // After a comma, the byte that follows decides: a `]` makes it a trailing comma, anything else
  // counts as leftover input. In `[1,2]` the failure is therefore on the `2` at column 4. A text
  // ending right after the comma also gives "trailing characters", while one ending before any
  // comma gives the end-of-list failure.
  const PullCase cases[] = {
      {"[1]", "(decoded)"},
      {"[1 ]", "(decoded)"},
      {"[1,2]", "trailing characters at line 1 column 4"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"[1,", "trailing characters at line 1 column 3"},
      {"[1 2]", "trailing characters at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& [input, expected] : cases) {
    JsonReader reader(input);
    ASSERT_TRUE(reader.begin_array().has_value());
    // `end_array()` is tested from the state a decoder of a fixed-length array would be in: one
    // element announced and read, with the separator or bracket not yet looked at.
    ASSERT_TRUE(reader.next_element().value());
    ASSERT_TRUE(reader.read_buffered().has_value());
    auto closed = reader.end_array();
    EXPECT_EQ(closed ? std::string("(decoded)") : closed.error().display(), expected) << input;
  }
}

TEST(JsonReader, DecoderFailuresArePlacedWhereTheReaderStands) {
  JsonReader reader("{\n \"a\": 1 }");
  ASSERT_TRUE(reader.begin_object().has_value());
  ASSERT_TRUE(reader.next_key().has_value());
  ASSERT_TRUE(reader.skip_value().has_value());
  EXPECT_EQ(reader.offset(), 9u);
  EXPECT_EQ(reader.error_here("unrecognized thing").display(), "unrecognized thing at line 2 column 7");
  EXPECT_EQ(reader.error_here(missing_field("cmd")).display(), "missing field `cmd` at line 2 column 7");
  // A failure that already has a position keeps it.
  DecodeError placed{"elsewhere", TextPosition{4, 2}};
  EXPECT_EQ(reader.error_here(placed).display(), "elsewhere at line 4 column 2");
  // Reaching the end of the object consumes the space and the brace, moving the offset from 9 to
  // 11. A missing field reported now is therefore placed at the closing brace, column 9.
  ASSERT_EQ(reader.next_key().value(), std::nullopt);
  EXPECT_EQ(reader.error_here(missing_field("cmd")).display(), "missing field `cmd` at line 2 column 9");
}

TEST(JsonReader, ASpentReaderRepeatsItsFailure) {
  JsonReader reader("[1,]");
  ASSERT_TRUE(reader.begin_array().has_value());
  ASSERT_TRUE(reader.next_element().value());
  ASSERT_TRUE(reader.read_buffered().has_value());
  auto first = reader.next_element();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().display(), "trailing comma at line 1 column 4");
  // The first failure is stored and returned by later calls of any kind, without reading further.
  // A caller that notices only at `finish()` still gets the original cause and position.
  EXPECT_EQ(reader.finish().error(), first.error());
  EXPECT_EQ(reader.read_buffered().error(), first.error());
  EXPECT_EQ(reader.peek_value_start().error(), first.error());
}

TEST(JsonReader, SkippedValuesAreStillChecked) {
  // A member a decoder does not know is skipped, but its syntax still counts.
  JsonReader reader(R"({"unknown":{"x":[1,2,]},"cmd":"ok"})");
  ASSERT_TRUE(reader.begin_object().has_value());
  ASSERT_TRUE(reader.next_key().has_value());
  auto skipped = reader.skip_value();
  ASSERT_FALSE(skipped.has_value());
  // Column 22 is the inner `]` right after a comma, deep inside the skipped member. The skip fails
  // there, before `cmd` is reached.
  EXPECT_EQ(skipped.error().display(), "trailing comma at line 1 column 22");
}

// A cap on buffered values counts every value read whole, its texts and member names;
// values stepped over cost nothing.
TEST(JsonReader, BufferedValuesStopAtTheirCap) {
  const std::string long_text(200, 'x');
  // Nine bytes come before the first long text and eleven between the two, so the second text
  // fills bytes 221 to 420 and its closing quote is byte 421.
  const std::string line = R"({"skip":")" + long_text + R"(","keep":[")" + long_text + R"("]})";
  struct Case {
    std::size_t cap;
    std::string failure;  // empty: read in full
  };
  // The 200 bytes of kept text alone would fit in 256, so the failure at 421 shows that the values
  // holding it are charged as well. With a cap of 8 the array's own charge is already too much,
  // and the failure stands at 218, the colon just before its bracket.
  const Case cases[] = {
      {4096, ""},
      {256, "buffered values exceed the size limit at line 1 column 421"},
      {8, "buffered values exceed the size limit at line 1 column 218"},
  };
  for (const Case& c : cases) {
    JsonReader reader(line);
    // Set before anything is read, so the cap is in force for the skipped member too.
    reader.limit_buffered_bytes(c.cap);
    ASSERT_TRUE(reader.begin_object().has_value());
    ASSERT_TRUE(reader.next_key().has_value());
    // Succeeds even with a cap of 8, although the text stepped over is 200 bytes long.
    ASSERT_TRUE(reader.skip_value().has_value());
    ASSERT_TRUE(reader.next_key().has_value());
    auto kept = reader.read_buffered();
    if (c.failure.empty()) {
      ASSERT_TRUE(kept.has_value()) << kept.error().display();
      EXPECT_EQ(*kept->as_array()->front().as_string(), long_text);
    } else {
      ASSERT_FALSE(kept.has_value()) << c.cap;
      EXPECT_EQ(kept.error().display(), c.failure) << c.cap;
    }
  }
}

struct CatalogueCase {
  DecodeError error;
  std::string expected;
};

// `unknown_variant()` words its list by the number of names: none, one, two joined by "or", or
// "one of" with commas from three on. `display()` adds the "at line" part only when the error has
// a position.
TEST(JsonReaderFailureTexts, CatalogueTextsAndDisplay) {
  const std::string_view three[] = {"handshake", "awaiting_accept", "transferring"};
  const CatalogueCase cases[] = {
      {missing_field("cmd"), "missing field `cmd`"},
      {duplicate_field("mode"), "duplicate field `mode`"},
      {unknown_variant("x", {"only"}), "unknown variant `x`, expected `only`"},
      {unknown_variant("sent", {"send", "receive"}), "unknown variant `sent`, expected `send` or `receive`"},
      {unknown_variant("paused", three),
       "unknown variant `paused`, expected one of `handshake`, `awaiting_accept`, `transferring`"},
      {unknown_variant("x", std::span<const std::string_view>()), "unknown variant `x`, there are no variants"},
      {invalid_type("string \"true\"", "a boolean"), "invalid type: string \"true\", expected a boolean"},
      {invalid_value("integer `4294967296`", "u32"), "invalid value: integer `4294967296`, expected u32"},
      {invalid_length(0, "struct variant IpcRequest::SetVisibility with 1 element"),
       "invalid length 0, expected struct variant IpcRequest::SetVisibility with 1 element"},
      {DecodeError{"trailing characters", TextPosition{1, 17}}, "trailing characters at line 1 column 17"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error.display(), expected);
  // These helpers know nothing of the input, so they leave the position empty. That is what lets
  // `error_here()` fill it in later, while an error that is already placed keeps its own.
  EXPECT_FALSE(missing_field("cmd").position.has_value());
}

}  // namespace
}  // namespace orb::proto
