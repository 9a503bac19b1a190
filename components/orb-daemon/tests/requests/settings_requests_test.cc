// The settings requests on a started runtime with a real identity.db: the round trip of
// a setting and its survival across a restart, and the special keys with their refusals
// and run-time effects.
#include "requests/settings_requests.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/telemetry/report/report_settings.h"
#include "request_fixture.h"

namespace orb::daemon {
namespace {

using testing::RequestFixture;

// Goes through the same handlers as a client's request and reads back through get_setting, so a
// test sees what a client would. The context is built for each call and therefore still fits after
// a restart.
class SettingsRequestsTest : public RequestFixture {
 protected:
  proto::IpcResponse set(std::string key, std::string value) {
    return run(ipc_set_setting(request::SetSetting{std::move(key), std::move(value)}, context()));
  }
  // The stored value as get_setting answers it.
  std::optional<std::string> get(std::string key) {
    // The key is copied into the request, not moved, because the reply is compared with it below.
    // An empty optional stands for a key that was never stored, which is different from a stored
    // empty string.
    const auto reply = run(ipc_get_setting(request::GetSetting{key}, context()));
    const auto* value = std::get_if<proto::ipc_response::SettingValue>(&reply);
    EXPECT_NE(value, nullptr);
    if (!value) return std::nullopt;
    EXPECT_EQ(value->key, key);
    return value->value;
  }
};

TEST_F(SettingsRequestsTest, ASettingIsStoredExactlyAndSurvivesARestart) {
  EXPECT_EQ(get("language"), std::nullopt);
  // The spaces around the value are part of the test: nothing may trim them. The lookup under
  // "Language" shows that keys are case-sensitive.
  EXPECT_TRUE(is_ok(set("language", " de ")));
  EXPECT_EQ(get("language"), " de ");
  EXPECT_EQ(get("Language"), std::nullopt);
  stop_runtime();
  ASSERT_TRUE(start_runtime());
  EXPECT_EQ(get("language"), " de ");
}

TEST_F(SettingsRequestsTest, SavePathIsStoredAsSaveDirAndReplacesTheSaveFolder) {
  EXPECT_EQ(get("save_dir"), std::nullopt);  // no default applied on reading
  // The key with the dash is an alias: the value lands under save_dir and nothing is stored under
  // the alias. The trailing space is kept in the setting and in the path the runtime uses.
  EXPECT_TRUE(is_ok(set("save-path", "/srv/incoming ")));
  EXPECT_EQ(get("save_dir"), "/srv/incoming ");
  EXPECT_EQ(get("save-path"), std::nullopt);
  EXPECT_EQ(*run(runtime->save_dir.read()), std::filesystem::path("/srv/incoming "));
}

TEST_F(SettingsRequestsTest, ABlankSaveDirIsRefusedAndChangesNothing) {
  const auto before = *run(runtime->save_dir.read());
  // Blank goes beyond ASCII: the last two are an ideographic space and a no-break space followed
  // by a plain one, and both are refused like an empty text.
  for (const std::string blank : {"", "   ", "\t\n", "\u3000", "\u00a0 "}) {
    for (const std::string key : {"save_dir", "save-path"}) {
      EXPECT_EQ(error_of(set(key, blank)), "save directory cannot be empty");
    }
  }
  EXPECT_EQ(get("save_dir"), std::nullopt);
  EXPECT_EQ(*run(runtime->save_dir.read()), before);
}

// The string constructor that takes a count repeats a single char, but é is two bytes in UTF-8, so
// whole pieces of text are appended instead.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

TEST_F(SettingsRequestsTest, ValuesTheShareReadersWouldIgnoreAreRefusedAndNotStored) {
  // The largest timeout accepted is 18446744073709551495, which is 120 below the largest 64-bit
  // number; one more is refused. For names the bytes count, not the letters: 124 times é plus "nn"
  // is 248 + 2 = 250 and passes, 125 times é plus "n" is 250 + 1 = 251 and does not.
  const struct {
    std::string key;
    std::string value;
    std::string refusal;  // empty: stored
  } cases[] = {
      {"transfer_timeout", "30", ""},
      {"transfer_timeout", " 45 ", ""},
      {"transfer_timeout", "+10", ""},
      {"transfer_timeout", "18446744073709551495", ""},
      {"transfer_timeout", "0",
       "invalid transfer_timeout: 0 (expected a whole number of seconds above 0)"},
      {"transfer_timeout", "-5",
       "invalid transfer_timeout: -5 (expected a whole number of seconds above 0)"},
      {"transfer_timeout", "1e3",
       "invalid transfer_timeout: 1e3 (expected a whole number of seconds above 0)"},
      {"transfer_timeout", "2m",
       "invalid transfer_timeout: 2m (expected a whole number of seconds above 0)"},
      {"transfer_timeout", "18446744073709551496",
       "invalid transfer_timeout: 18446744073709551496 (expected a whole number of seconds above "
       "0)"},
      {"slatebox_enabled", "true", ""},
      {"slatebox_enabled", "false", ""},
      {"slatebox_enabled", "TRUE",
       R"(invalid slatebox_enabled: TRUE (expected "true" or "false"))"},
      {"slatebox_enabled", " true",
       R"(invalid slatebox_enabled:  true (expected "true" or "false"))"},
      {"slatebox_enabled", "True",
       R"(invalid slatebox_enabled: True (expected "true" or "false"))"},
      // Free-form by design: anything but "false" is consent.
      {"auto_send_diagnostics", "nope", ""},
      // As long as the announcement's TXT entry carries, counted in bytes.
      {"display_name", std::string(250, 'n'), ""},
      {"display_name", repeated("\u00e9", 124) + "nn", ""},
      {"display_name", std::string(251, 'n'), "invalid display_name: 251 bytes (at most 250)"},
      {"display_name", repeated("\u00e9", 125) + "n",
       "invalid display_name: 251 bytes (at most 250)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // The cases build on each other, so a refused value is compared with what was there before,
    // not with nothing. When "0" is refused, for example, the 18446744073709551495 of the case
    // before it must still be stored.
    const auto before = get(c.key);
    const auto reply = set(c.key, c.value);
    if (c.refusal.empty()) {
      EXPECT_TRUE(is_ok(reply));
      EXPECT_EQ(get(c.key), c.value);
    } else {
      EXPECT_EQ(error_of(reply), c.refusal);
      EXPECT_EQ(get(c.key), before);
    }
  }
}

TEST_F(SettingsRequestsTest, SwitchesTurnOffOnlyOnExactlyFalse) {
  // The same values go to both switches. An empty text, "0" and "false " with its trailing space
  // all leave a switch on, as the comparison is exact.
  const struct {
    std::string value;
    bool on;
  } cases[] = {{"false", false}, {"False", true}, {"0", true},
               {"", true},       {"true", true},  {"false ", true}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.value);
    EXPECT_TRUE(is_ok(set("ble_discovery", entry.value)));
    // Looks at the value in the running service, so the switch has to work without a restart; the
    // text as it was given is checked separately below.
    EXPECT_EQ(runtime->ble_discovery_enabled.value(), entry.on);
    EXPECT_TRUE(is_ok(set("auto_send_diagnostics", entry.value)));
    EXPECT_EQ(telemetry::telemetry_reporting_enabled(), entry.on);
    EXPECT_EQ(get("ble_discovery"), entry.value);
  }
  // The reporting switch is reached without the runtime, so it is not part of what the fixture
  // builds anew. It is left on for the tests that follow.
  telemetry::telemetry_set_reporting_enabled(true);
}

TEST_F(SettingsRequestsTest, ADisplayNameRenamesTheDeviceAndIsKeptAcrossARestart) {
  log::ScopedCapture capture;
  EXPECT_TRUE(is_ok(set("display_name", "Kitchen laptop")));
  // The new name has to reach both the runtime's own copy and discovery, not just the store.
  EXPECT_EQ(*run(runtime->display_name.read()), "Kitchen laptop");
  EXPECT_EQ(runtime->discovery->display_name(), "Kitchen laptop");
  // The reconnect that carries the new name ran (and failed: no signaling here).
  EXPECT_EQ(capture.find("failed to reconnect signaling").size(), 1u);
  stop_runtime();
  ASSERT_TRUE(start_runtime());
  // After the restart the name comes from the store as part of the identity. An empty name is then
  // accepted, unlike an empty save folder.
  EXPECT_EQ(runtime->identity.display_name, "Kitchen laptop");
  EXPECT_TRUE(is_ok(set("display_name", "")));
  EXPECT_EQ(*run(runtime->display_name.read()), "");
}

TEST_F(SettingsRequestsTest, VisibilityIsHandledAsSetVisibilityAndNotStoredHere) {
  EXPECT_EQ(error_of(set("visibility", "Everyone")),
            "invalid visibility mode: Everyone (expected everyone, contacts_only, or none)");
  // The refused mode leaves no trace. After the valid one below, the same key does read "none", so
  // the setting is stored on the way through the visibility change.
  EXPECT_EQ(get("visibility"), std::nullopt);
  EXPECT_TRUE(is_ok(set("visibility", "none")));
  EXPECT_EQ(*run(runtime->visibility_mode.lock()), "none");
  EXPECT_EQ(get("visibility"), "none");
}

TEST_F(SettingsRequestsTest, TheTemporarySwitchTakesEffectAtOnceWhileVisibleToEveryone) {
  // Visibility is not set first: a new runtime is visible to everyone, so turning the switch on
  // starts the burst at once. Turning it off drops the burst.
  EXPECT_TRUE(is_ok(set("everyone_is_temporary", "true")));
  const auto started = runtime->visibility_burst.value();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->revert_to, "contacts_only");
  EXPECT_TRUE(is_ok(set("everyone_is_temporary", "false")));
  EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
  EXPECT_EQ(get("everyone_is_temporary"), "false");
}

}  // namespace
}  // namespace orb::daemon
