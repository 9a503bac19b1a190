// The paired-device and settings requests on a started runtime with a real identity.db:
// the round trip of a setting and its survival across a restart, the special keys and
// their run-time effects, and the paired-device branches with their error texts.
#include "requests/settings_requests.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/runtime/telemetry_standin.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using testing::RuntimeFixture;

class SettingsRequestsTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  proto::IpcResponse set(std::string key, std::string value) {
    return run(ipc_set_setting(runtime, std::move(key), std::move(value)));
  }
  // The stored value as get_setting answers it.
  std::optional<std::string> get(std::string key) {
    const auto reply = run(ipc_get_setting(runtime, key));
    const auto* value = std::get_if<proto::ipc_response::SettingValue>(&reply);
    EXPECT_NE(value, nullptr);
    if (!value) return std::nullopt;
    EXPECT_EQ(value->key, key);
    return value->value;
  }
  static std::string error_of(const proto::IpcResponse& reply) {
    const auto* error = std::get_if<proto::ipc_response::Error>(&reply);
    if (!error) return "(no error)";
    EXPECT_FALSE(error->record.has_value());
    return error->message;
  }
  static bool is_ok(const proto::IpcResponse& reply) {
    return std::holds_alternative<proto::ipc_response::Ok>(reply);
  }
};

TEST_F(SettingsRequestsTest, ASettingIsStoredExactlyAndSurvivesARestart) {
  EXPECT_EQ(get("language"), std::nullopt);
  EXPECT_TRUE(is_ok(set("language", " de ")));
  EXPECT_EQ(get("language"), " de ");
  EXPECT_EQ(get("Language"), std::nullopt);
  stop_runtime();
  ASSERT_TRUE(start_runtime());
  EXPECT_EQ(get("language"), " de ");
}

TEST_F(SettingsRequestsTest, SavePathIsStoredAsSaveDirAndReplacesTheSaveFolder) {
  EXPECT_EQ(get("save_dir"), std::nullopt);  // no default applied on reading
  EXPECT_TRUE(is_ok(set("save-path", "/srv/incoming ")));
  EXPECT_EQ(get("save_dir"), "/srv/incoming ");
  EXPECT_EQ(get("save-path"), std::nullopt);
  EXPECT_EQ(*run(runtime->save_dir.read()), std::filesystem::path("/srv/incoming "));
}

TEST_F(SettingsRequestsTest, ABlankSaveDirIsRefusedAndChangesNothing) {
  const auto before = *run(runtime->save_dir.read());
  for (const std::string blank : {"", "   ", "\t\n", "\u3000", "\u00a0 "}) {
    for (const std::string key : {"save_dir", "save-path"}) {
      EXPECT_EQ(error_of(set(key, blank)), "save directory cannot be empty");
    }
  }
  EXPECT_EQ(get("save_dir"), std::nullopt);
  EXPECT_EQ(*run(runtime->save_dir.read()), before);
}

TEST_F(SettingsRequestsTest, ValuesTheShareReadersWouldIgnoreAreRefusedAndNotStored) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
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
  const struct {
    std::string value;
    bool on;
  } cases[] = {{"false", false}, {"False", true}, {"0", true},
               {"", true},       {"true", true},  {"false ", true}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.value);
    EXPECT_TRUE(is_ok(set("ble_discovery", entry.value)));
    EXPECT_EQ(runtime->ble_discovery_enabled.value(), entry.on);
    EXPECT_TRUE(is_ok(set("auto_send_diagnostics", entry.value)));
    EXPECT_EQ(telemetry_reporting_enabled(), entry.on);
    EXPECT_EQ(get("ble_discovery"), entry.value);
  }
  telemetry_set_reporting_enabled(true);
}

TEST_F(SettingsRequestsTest, ADisplayNameRenamesTheDeviceAndIsKeptAcrossARestart) {
  log::ScopedCapture capture;
  EXPECT_TRUE(is_ok(set("display_name", "Kitchen laptop")));
  EXPECT_EQ(*run(runtime->display_name.read()), "Kitchen laptop");
  EXPECT_EQ(runtime->discovery->display_name(), "Kitchen laptop");
  // The reconnect that carries the new name ran (and failed: no signaling here).
  EXPECT_EQ(capture.find("failed to reconnect signaling").size(), 1u);
  stop_runtime();
  ASSERT_TRUE(start_runtime());
  EXPECT_EQ(runtime->identity.display_name, "Kitchen laptop");
  EXPECT_TRUE(is_ok(set("display_name", "")));
  EXPECT_EQ(*run(runtime->display_name.read()), "");
}

TEST_F(SettingsRequestsTest, VisibilityIsHandledAsSetVisibilityAndNotStoredHere) {
  EXPECT_EQ(error_of(set("visibility", "Everyone")),
            "invalid visibility mode: Everyone (expected everyone, contacts_only, or none)");
  EXPECT_EQ(get("visibility"), std::nullopt);
  EXPECT_TRUE(is_ok(set("visibility", "none")));
  EXPECT_EQ(*run(runtime->visibility_mode.lock()), "none");
  EXPECT_EQ(get("visibility"), "none");
}

TEST_F(SettingsRequestsTest, TheTemporarySwitchTakesEffectAtOnceWhileVisibleToEveryone) {
  EXPECT_TRUE(is_ok(set("everyone_is_temporary", "true")));
  const auto started = runtime->visibility_burst.value();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->revert_to, "contacts_only");
  EXPECT_TRUE(is_ok(set("everyone_is_temporary", "false")));
  EXPECT_EQ(runtime->visibility_burst.value(), std::nullopt);
  EXPECT_EQ(get("everyone_is_temporary"), "false");
}

TEST_F(SettingsRequestsTest, PairedDevicesAreListedChangedAndRemoved) {
  const std::string kept = "6f1c2a9e-3b7d-4c1e-9a55-0d2f6b8e4a11";
  const std::string other = "0b5e7c3a-9d2f-4e61-8c47-1a3b5d7f9e20";
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, kept,
                                                              std::vector<std::uint8_t>(32, 1)));
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, other,
                                                              std::vector<std::uint8_t>(32, 2)));
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, "not-a-uuid",
                                                              std::vector<std::uint8_t>(32, 3)));
  });
  log::ScopedCapture capture;
  auto listed = run(ipc_paired_list(runtime));
  auto* devices = std::get_if<proto::ipc_response::PairedDevices>(&listed);
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->devices.size(), 2u);
  EXPECT_EQ(capture.find("skipping paired device row with invalid device_id").size(), 1u);

  const auto kept_id = *proto::uuid_parse(kept);
  EXPECT_TRUE(is_ok(run(ipc_paired_set_auto_accept(runtime, kept_id, true))));
  EXPECT_EQ(error_of(run(ipc_paired_set_auto_accept(runtime, proto::Uuid{{9}}, true))),
            "failed to update paired device: identity not found");

  EXPECT_TRUE(is_ok(run(ipc_paired_remove(runtime, *proto::uuid_parse(other)))));
  EXPECT_TRUE(is_ok(run(ipc_paired_remove(runtime, proto::Uuid{{9}}))));  // not paired: still ok
  EXPECT_EQ(capture.find("no live signaling client; pairing will be asserted on next registration")
                .size(),
            2u);

  listed = run(ipc_paired_list(runtime));
  devices = std::get_if<proto::ipc_response::PairedDevices>(&listed);
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->devices.size(), 1u);
  EXPECT_EQ(devices->devices[0].device_id, kept_id);
  EXPECT_TRUE(devices->devices[0].auto_accept);
  EXPECT_EQ(devices->devices[0].public_key, base64_standard(std::vector<std::uint8_t>(32, 1)));
  EXPECT_EQ(devices->devices[0].display_name, "");
}

}  // namespace
}  // namespace orb::runtime
