/*
 * Checks BufferedValue, which keeps JSON as it was written, and its conversions to and from
 * JsonValue, whose objects hold sorted, unique names. Text enters through parse_buffered and
 * values through constructors; results are compared as whole values, as kinds or as text. Going to
 * a JsonValue drops earlier duplicates and the written order, so only a trip that starts from a
 * JsonValue is expected to come back equal.
 */
#include "orb/proto/buffered_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "orb/proto/json_reader.h"

namespace orb::proto {
namespace {

struct DescribeCase {
  BufferedValue value;
  std::string expected;
};

TEST(BufferedValue, DescribeFoundNamesTheOffendingValue) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Floats always show that they are floats: 7.0 keeps its ".0", and very large or small ones
  // switch to an exponent, so 1e15 is written out but 1e21 is not. The string with a zero byte is
  // given its length, 15, because a plain literal would end at that byte.
  const DescribeCase cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {-1, "integer `-1`"},
      {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
      {std::numeric_limits<std::int64_t>::min(), "integer `-9223372036854775808`"},
      {7.0, "floating point `7.0`"},
      {1e3, "floating point `1000.0`"},
      {0.5, "floating point `0.5`"},
      {-2.25, "floating point `-2.25`"},
      {0.1, "floating point `0.1`"},
      {1e15, "floating point `1000000000000000.0`"},
      {1e21, "floating point `1e21`"},
      {1e23, "floating point `1e23`"},
      {1e100, "floating point `1e100`"},
      {1.5e-7, "floating point `1.5e-7`"},
      {1e-5, "floating point `0.00001`"},
      {123456.789, "floating point `123456.789`"},
      {-0.0, "floating point `-0.0`"},
      {0.0, "floating point `0.0`"},
      {5e-324, "floating point `5e-324`"},
      {std::numeric_limits<double>::quiet_NaN(), "floating point `NaN`"},
      {kInf, "floating point `inf`"},
      {-kInf, "floating point `-inf`"},
      {"true", "string \"true\""},
      {"a\"b", "string \"a\\\"b\""},
      {"back\\slash\nline\x01", "string \"back\\\\slash\\nline\\u{1}\""},
      {std::string("tab\tcr\rnul\0esc\x1b", 15), "string \"tab\\tcr\\rnul\\0esc\\u{1b}\""},
      {"", "string \"\""},
      {"\xc3\xa9", "string \"\xc3\xa9\""},
      {BufferedValue::Array{}, "sequence"},
      {BufferedValue::Array{1, 2}, "sequence"},
      {BufferedValue::Object{}, "map"},
      {BufferedValue::Object{{"a", 1}}, "map"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(describe_found(value), expected);
    // Converting must not change the description, even for NaN and the infinities, which JSON text
    // cannot express.
    EXPECT_EQ(describe_found(buffered_to_json_value(value)), expected);
  }
}

TEST(BufferedValue, FloatTextRoundTrips) {
  // Includes the largest finite double and the smallest subnormal, where a lost digit or a range
  // error would show.
  for (double value : {0.1, 1.0 / 3.0, 2.5e-300, 1.7976931348623157e308, 123456789.125, 4.9e-324}) {
    const std::string text = float_display_text(value);
    auto read = parse_buffered(text);
    ASSERT_TRUE(read.has_value()) << text;
    // The text must read back as a floating point value, not as an integer of the same size.
    ASSERT_NE(read->as_double(), nullptr) << text;
    EXPECT_EQ(*read->as_double(), value) << text;
  }
}

TEST(BufferedValue, SignedIntegersAreSortedBySign) {
  // The sign decides the kind, not the C++ type: zero and above become kUint, and only negatives
  // are kInt. Without this, the same number built from two integer types would compare unequal.
  EXPECT_EQ(BufferedValue(std::int64_t{5}).kind(), BufferedValue::Kind::kUint);
  EXPECT_EQ(BufferedValue(std::int64_t{5}), BufferedValue(std::uint64_t{5}));
  EXPECT_EQ(BufferedValue(-5).kind(), BufferedValue::Kind::kInt);
  EXPECT_EQ(BufferedValue(0).kind(), BufferedValue::Kind::kUint);
}

TEST(BufferedValue, ToValueTreeSortsNamesAndTheLaterDuplicateWins) {
  // Duplicates are settled at each level: the outer a drops 2 for the object, and inside it d
  // drops 1 for null.
  const BufferedValue buffered(BufferedValue::Object{
      {"b", 1},
      {"a", 2},
      {"a",
       BufferedValue::Object{{"d", 1}, {"c", BufferedValue::Array{"x", -1, 0.5}}, {"d", nullptr}}},
  });
  const JsonValue expected(JsonValue::Object{
      {"a", JsonValue::Object{{"c", JsonValue::Array{"x", -1, 0.5}}, {"d", nullptr}}},
      {"b", 1},
  });
  EXPECT_EQ(buffered_to_json_value(buffered), expected);
  // A copy is moved from, so the original stays intact and the rvalue call can be held to the same
  // result.
  BufferedValue moved = buffered;
  EXPECT_EQ(buffered_to_json_value(std::move(moved)), expected);
  EXPECT_EQ(json_value_to_string(expected), R"({"a":{"c":["x",-1,0.5],"d":null},"b":1})");
}

TEST(BufferedValue, FromValueTreeKeepsEveryKind) {
  const JsonValue tree(JsonValue::Object{
      {"n", nullptr},
      {"t", true},
      {"u", std::uint64_t{7}},
      {"i", std::int64_t{-7}},
      {"d", 7.5},
      {"s", "text"},
      {"a", JsonValue::Array{JsonValue::Object{}, JsonValue::Array{}}},
  });
  const BufferedValue buffered = buffered_from_json_value(tree);
  // Names come out in the map's order.
  const BufferedValue expected(BufferedValue::Object{
      {"a", BufferedValue::Array{BufferedValue::Object{}, BufferedValue::Array{}}},
      {"d", 7.5},
      {"i", -7},
      {"n", nullptr},
      {"s", "text"},
      {"t", true},
      {"u", 7},
  });
  EXPECT_EQ(buffered, expected);
  // Nothing is lost on the way back, since a tree has no duplicate names to drop.
  EXPECT_EQ(buffered_to_json_value(buffered), tree);
}

TEST(BufferedValue, ReadFromTextKeepsDuplicatesAndOrder) {
  // A module payload {"b":1,"a":2,"a":3} stays as written until it becomes a
  // value tree, which holds {"a":3,"b":1}.
  auto buffered = parse_buffered(R"({"b":1,"a":2,"a":3})");
  ASSERT_TRUE(buffered.has_value());
  const auto* members = buffered->as_object();
  ASSERT_NE(members, nullptr);
  // Guards the indexing below, which checks position as well as content: both a members must
  // survive, in written order.
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0], (BufferedValue::Member{"b", 1}));
  EXPECT_EQ((*members)[1], (BufferedValue::Member{"a", 2}));
  EXPECT_EQ((*members)[2], (BufferedValue::Member{"a", 3}));
  EXPECT_EQ(json_value_to_string(buffered_to_json_value(*buffered)), R"({"a":3,"b":1})");
}

}  // namespace
}  // namespace orb::proto
