// The argument readers' texts, exactly as the page shows them.
#include "orb/gui/commands/command_args.h"

#include <gtest/gtest.h>

namespace orb::gui::commands {
namespace {

// Fills in only the command name and the arguments and leaves every other field at its default, so
// a test that needs a bytes payload sets it afterwards. The name matters even though nothing is
// dispatched here, because the readers put it into their failure texts.
windows::CommandCall call_with(std::string command, nlohmann::json args) {
  windows::CommandCall call;
  call.command = std::move(command);
  call.args = std::move(args);
  return call;
}

// The "ok " prefix keeps a value that was read apart from a failure text in one comparable string.
// An empty value gives "ok ", so it can't pass for a failure.
std::string failure_or(const ArgResult<std::string>& result) { return result ? "ok " + *result : result.error(); }

TEST(CommandArgs, TextReaderNamesTheKeyTheCommandAndWhatWasFound) {
  struct Row {
    const char* args;
    const char* expected;
  };
  // An empty string counts as a value, while null is a wrong type and not a missing key. Arguments
  // that are an array, such as [1,2], have no keys and so fail just like {}. The two integer rows
  // reach both ends: -7 needs a signed number, and 18446744073709551615 is 2^64 - 1, which fits
  // only an unsigned 64-bit one and must not come out negative.
  const Row rows[] = {
      {R"({"filePath":"/tmp/a b"})", "ok /tmp/a b"},
      {R"({"filePath":""})", "ok "},
      {R"({})", "invalid args `filePath` for command `send_file`: command send_file missing required key filePath"},
      {R"([1,2])", "invalid args `filePath` for command `send_file`: command send_file missing required key filePath"},
      {R"({"filePath":null})", "invalid args `filePath` for command `send_file`: invalid type: null, expected a string"},
      {R"({"filePath":true})",
       "invalid args `filePath` for command `send_file`: invalid type: boolean `true`, expected a string"},
      {R"({"filePath":-7})",
       "invalid args `filePath` for command `send_file`: invalid type: integer `-7`, expected a string"},
      {R"({"filePath":18446744073709551615})",
       "invalid args `filePath` for command `send_file`: invalid type: integer `18446744073709551615`, expected a "
       "string"},
      {R"({"filePath":1.5})",
       "invalid args `filePath` for command `send_file`: invalid type: floating point `1.5`, expected a string"},
      {R"({"filePath":["a"]})", "invalid args `filePath` for command `send_file`: invalid type: sequence, expected a string"},
      {R"({"filePath":{"a":1}})", "invalid args `filePath` for command `send_file`: invalid type: map, expected a string"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure_or(arg_text(call_with("send_file", nlohmann::json::parse(row.args)), "filePath")), row.expected)
        << row.args;
  }
}

TEST(CommandArgs, ABytesPayloadIsNamedForEveryKind) {
  windows::CommandCall call = call_with("send_text", nlohmann::json::object());
  // The arguments stay an empty object, so the payload has to be noticed before the key is looked
  // up. Otherwise the optional reader would succeed with none, as it does for a missing key, and
  // the others would report the key as missing.
  call.bytes = std::string("\x01\x02");
  const std::string expected =
      "invalid args `text` for command `send_text`: command send_text expected a value for key text but the IPC "
      "call used a bytes payload";
  EXPECT_EQ(arg_text(call, "text").error(), expected);
  EXPECT_EQ(arg_optional_text(call, "text").error(), expected);
  EXPECT_EQ(arg_text_list(call, "text").error(), expected);
  EXPECT_EQ(arg_bool(call, "text").error(), expected);
  EXPECT_EQ(arg_uuid(call, "text").error(), expected);
}

TEST(CommandArgs, AStringFoundIsQuotedAndEscapedAsJson) {
  // The raw JSON decodes to six characters: a, a quote, b, a backslash, c and a newline. The
  // failure text must escape them again, so the newline shows as \n and the message stays on one
  // line.
  auto call = call_with("set_autostart", nlohmann::json::parse(R"({"enabled":"a\"b\\c\n"})"));
  EXPECT_EQ(arg_bool(call, "enabled").error(),
            "invalid args `enabled` for command `set_autostart`: invalid type: string \"a\\\"b\\\\c\\n\", expected a "
            "boolean");
}

TEST(CommandArgs, OptionalTextTakesMissingAndNullAsNone) {
  auto missing = arg_optional_text(call_with("accept_transfer", nlohmann::json::object()), "savePath");
  // Two layers are checked: the result says that reading succeeded, and the optional inside it
  // says that no text was given.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto null = arg_optional_text(call_with("accept_transfer", {{"savePath", nullptr}}), "savePath");
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
  // An empty text is still a given value, so the inner optional is set and holds "".
  auto empty = arg_optional_text(call_with("accept_transfer", {{"savePath", ""}}), "savePath");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  EXPECT_EQ(arg_optional_text(call_with("accept_transfer", {{"savePath", 3}}), "savePath").error(),
            "invalid args `savePath` for command `accept_transfer`: invalid type: integer `3`, expected a string");
}

TEST(CommandArgs, AListOfTextsRejectsItsFirstNonString) {
  // The empty second element must survive, since the reader doesn't filter what it lists.
  auto good = arg_text_list(call_with("send_files", nlohmann::json::parse(R"({"filePaths":["a",""]})")), "filePaths");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<std::string>{"a", ""}));
  auto empty = arg_text_list(call_with("send_files", nlohmann::json::parse(R"({"filePaths":[]})")), "filePaths");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One bad element fails the whole list, and the text names the 2 because it comes before the
  // null.
  EXPECT_EQ(arg_text_list(call_with("send_files", nlohmann::json::parse(R"({"filePaths":["a",2,null]})")),
                          "filePaths")
                .error(),
            "invalid args `filePaths` for command `send_files`: invalid type: integer `2`, expected a string");
  // A lone string isn't taken as a list of one.
  EXPECT_EQ(arg_text_list(call_with("send_files", nlohmann::json::parse(R"({"filePaths":"a"})")), "filePaths").error(),
            "invalid args `filePaths` for command `send_files`: invalid type: string \"a\", expected a sequence");
}

TEST(CommandArgs, UuidArgumentsAndIdTexts) {
  const std::string id = "6f1b2c3d-0000-4000-8000-0000000000ff";
  struct Row {
    std::string text;
    std::string parsed;  // the canonical form, or the failure detail
  };
  // Hex digits are read in either case and come out in lower case, with hyphens, without them
  // (8+4+4+4+12 = 32 digits), in braces or after urn:uuid:. That prefix itself must be lower case,
  // and a leading space isn't trimmed. "abc" and "xyz" are equally short, but only the first fails
  // by length: a bad character is reported ahead of a wrong length, with its position counted from
  // 0.
  const Row rows[] = {
      {id, id},
      {"6F1B2C3D-0000-4000-8000-0000000000FF", id},
      {"6f1b2c3d000040008000" "0000000000ff", id},
      {"{" + id + "}", id},
      {"urn:uuid:" + id, id},
      {"", "invalid length: found 0"},
      {"abc", "invalid length: found 3"},
      {"xyz", "invalid character: found `x` at 0"},
      {" " + id, "invalid character: found ` ` at 0"},
      {"URN:UUID:" + id, "invalid character: found `U` at 0"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_id_text(row.text);
    // A row holds only the detail of the failure. The bare parser and the argument reader each put
    // their own words before it, so both are checked against the same row.
    EXPECT_EQ(parsed ? proto::uuid_to_string(*parsed) : parsed.error(),
              row.parsed == id ? id : "invalid UUID: " + row.parsed)
        << row.text;
    auto read = arg_uuid(call_with("confirm_pin_sas", {{"deviceId", row.text}}), "deviceId");
    EXPECT_EQ(read ? proto::uuid_to_string(*read) : read.error(),
              row.parsed == id ? id
                               : "invalid args `deviceId` for command `confirm_pin_sas`: UUID parsing failed: " +
                                     row.parsed)
        << row.text;
  }
  // A value that isn't a string fails on its type before any parsing, so the text has no "UUID
  // parsing failed" part.
  EXPECT_EQ(arg_uuid(call_with("confirm_pin_sas", {{"deviceId", 5}}), "deviceId").error(),
            "invalid args `deviceId` for command `confirm_pin_sas`: invalid type: integer `5`, expected a formatted "
            "UUID string");
}

}  // namespace
}  // namespace orb::gui::commands
