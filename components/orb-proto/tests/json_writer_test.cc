#include "orb/proto/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "orb/proto/utf8.h"

namespace orb::proto {
namespace {

std::string written(const JsonValue& value) {
  return json_value_to_string(value);
}

TEST(JsonWriter, ValueTreesAreWrittenSortedByByteOrder) {
  JsonValue::Object inner{{"d", 2}, {"c", 3}};
  JsonValue::Object tree{{"b", 1}, {"a", inner}, {"B", true}, {"\xc3\xa9", nullptr}, {"_", "x"}};
  EXPECT_EQ(written(tree), R"({"B":true,"_":"x","a":{"c":3,"d":2},"b":1,"é":null})");
  EXPECT_EQ(written(JsonValue::Array{3, "x", JsonValue::Array{}, JsonValue::Object{}}),
            R"([3,"x",[],{}])");
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  const std::pair<JsonValue, std::string> cases[] = {
      {JsonValue(0), "0"},
      {JsonValue(-1), "-1"},
      {JsonValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {JsonValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {JsonValue(1.5), "1.5"},
      {JsonValue(2.0), "2.0"},
      {JsonValue(-0.25), "-0.25"},
      {JsonValue(1e21), "1e21"},
      {JsonValue(1.5e-7), "1.5e-7"},
      {JsonValue(1e-300), "1e-300"},
      {JsonValue(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(written(value), text);
  // A non-negative signed number is the same value as the unsigned one.
  EXPECT_EQ(JsonValue(std::int64_t{5}), JsonValue(std::uint64_t{5}));
}

TEST(JsonWriter, FloatsArePlainInsideTheDecimalRangeAndExponentOutside) {
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e100, "1e100"},
      {1e-5, "0.00001"},
      {-1.25e-5, "-0.0000125"},
      {1e-6, "1e-6"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    json_append_float(out, value);
    EXPECT_EQ(out, text) << value;
    EXPECT_EQ(written(JsonValue(value)), text);
  }
}

TEST(JsonWriter, FloatTextReadsBackToTheSameValue) {
  for (double value :
       {0.1, 1.0 / 3.0, 2.5e-300, 123456789.125, 4.9e-324, 1e16 - 2, 1e-5 * 0.999, -7.0e22}) {
    std::string out;
    json_append_float(out, value);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
  }
}

TEST(JsonWriter, CommasArePlacedByTheWriter) {
  std::string out;
  JsonWriter writer(out);
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.uint(1);
  writer.begin_object();
  writer.end_object();
  writer.null();
  writer.end_array();
  writer.key("b");
  writer.sint(-2);
  writer.end_object();
  EXPECT_EQ(out, R"({"a":[1,{},null],"b":-2})");
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  const std::string R = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff", R},
      {"\x80\x80", R + R},                  // lone continuations
      {"\xc0\x80", R + R},                  // overlong lead is never valid
      {"\xe0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},          // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xe2\x82", R},                      // truncated at the end: one maximal subpart
      {"\xe2\x82x", R + "x"},
      {"\xf0\x9f\x98", R},
      {"a\xf0\x9f\x98"
       "b",
       "a" + R + "b"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(utf8_lossy(input), expected);
    EXPECT_EQ(utf8_is_valid(input), input == expected);
    std::string json;
    json_append_string(json, input);
    EXPECT_EQ(json, "\"" + expected + "\"");
  }
}

TEST(JsonWriter, ControlCharactersAreEscapedAndNothingElse) {
  std::string all;
  for (int c = 0; c < 0x20; ++c)
    all.push_back(static_cast<char>(c));
  all += "\"\\/\x7f";
  std::string json;
  json_append_string(json, all);
  EXPECT_EQ(json,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\x7f\"");
}

}  // namespace
}  // namespace orb::proto
