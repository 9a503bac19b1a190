// The "kind" argument: exact names, the one-member object form, and the texts of refusals.
#include "orb/gui/commands/fm_kind_arg.h"

#include <gtest/gtest.h>

#include "support/recording_reply.h"

namespace orb::gui::commands {
namespace {

using file_manager::FileManagerKind;

// The tail that the unknown-name refusals share. It is compared character for character, so
// adding, renaming or reordering a kind in the parser's list changes this text too.
constexpr const char* kExpected = "expected one of `nautilus`, `dolphin`, `thunar`, `finder`, `explorer`";

// Each row compares the whole result, so a refusal passes only with its exact text, and a match in
// the wrong letter case is still a refusal.
TEST(FmKindArg, ReadsTheFiveNamesExactlyAndRefusesTheRest) {
  struct Row {
    const char* args;
    tl::expected<FileManagerKind, std::string> read;
  };
  const std::string prefix = "invalid args `kind` for command `fm_integration_remove`: ";
  // In the object form the member count is checked first: zero members give "invalid length 0" and
  // two give "invalid length 2". A single member must then hold null, so {"dolphin":null} reads as
  // Dolphin while {"explorer":1} is refused for its value. An array as the whole argument counts
  // as having no `kind`, the same as an empty object.
  const Row rows[] = {
      {R"({"kind":"explorer"})", FileManagerKind::Explorer},
      {R"({"kind":"nautilus"})", FileManagerKind::Nautilus},
      {R"({"kind":"thunar"})", FileManagerKind::Thunar},
      {R"({"kind":{"dolphin":null}})", FileManagerKind::Dolphin},
      {R"({"kind":"Explorer"})", tl::unexpected(prefix + "unknown variant `Explorer`, " + kExpected)},
      {R"({"kind":""})", tl::unexpected(prefix + "unknown variant ``, " + kExpected)},
      {R"({"kind":"caja"})", tl::unexpected(prefix + "unknown variant `caja`, " + kExpected)},
      {R"({"kind":{"explorer":1}})", tl::unexpected(prefix + "invalid type: integer `1`, expected unit variant")},
      {R"({"kind":{}})", tl::unexpected(prefix + "invalid length 0, expected map with a single key")},
      {R"({"kind":{"explorer":null,"finder":null}})",
       tl::unexpected(prefix + "invalid length 2, expected map with a single key")},
      {R"({"kind":null})", tl::unexpected(prefix + "invalid type: null, expected string or map")},
      {R"({"kind":4})", tl::unexpected(prefix + "invalid type: integer `4`, expected string or map")},
      {R"({})", tl::unexpected(prefix + "command fm_integration_remove missing required key kind")},
      {R"([])", tl::unexpected(prefix + "command fm_integration_remove missing required key kind")},
  };
  for (const Row& row : rows) {
    auto record = std::make_shared<gui::test::ReplyRecord>();
    auto call = gui::test::recorded_call("fm_integration_remove", "main", record, nlohmann::json::parse(row.args));
    EXPECT_EQ(parse_file_manager_kind_arg(call), row.read) << row.args;
  }
  auto record = std::make_shared<gui::test::ReplyRecord>();
  auto bytes = gui::test::recorded_call("fm_integration_install", "main", record);
  // A call with a raw bytes payload has no keys to look up, so it gets its own refusal. The text
  // names the command taken from the call, here the install one.
  bytes.bytes = std::string("x");
  EXPECT_EQ(parse_file_manager_kind_arg(bytes).error(),
            "invalid args `kind` for command `fm_integration_install`: command fm_integration_install expected a "
            "value for key kind but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace orb::gui::commands
