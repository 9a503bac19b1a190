// The settings requests.
#include "requests/settings_requests.h"

#include "orb/log/log.h"
#include "orb/mesh/discovery/discovery_service.h"
#include "orb/proto/ipc_response.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_settings.h"
#include "orb/runtime/session_refresh.h"
#include "orb/runtime/visibility.h"
#include "orb/telemetry/report/report_settings.h"
#include "requests/visibility_requests.h"

namespace orb::daemon {
namespace {

// Whether the text holds only Unicode white space (or nothing).
bool is_blank(std::string_view text) {
  return runtime::trim_unicode_white_space(text).empty();
}

// The refusal of a value its reader would silently ignore; none for a value it takes.
// auto_send_diagnostics stays free-form: anything but "false" means consent.
std::optional<std::string> refusal_of_setting(std::string_view key, std::string_view value) {
  // Validity is decided by the runtime's own conversion to seconds, so an accepted value is one
  // that it can turn into a deadline.
  if (key == "transfer_timeout" && !runtime::transfer_timeout_deadline_secs(value)) {
    return "invalid transfer_timeout: " + std::string(value) +
           " (expected a whole number of seconds above 0)";
  }
  // The limit counts bytes, not characters: in UTF-8 an "é" uses two of them.
  if (key == "display_name" && value.size() > mesh::kMaxAnnouncedNameBytes) {
    return "invalid display_name: " + std::to_string(value.size()) + " bytes (at most " +
           std::to_string(mesh::kMaxAnnouncedNameBytes) + ")";
  }
  // The comparison is exact, so "True" and "1" are refused.
  if (key == "slatebox_enabled" && value != "true" && value != "false") {
    return "invalid slatebox_enabled: " + std::string(value) + R"( (expected "true" or "false"))";
  }
  return std::nullopt;
}

}  // namespace

Reply ipc_get_setting(request::GetSetting request, const IpcContext& context) {
  auto& key = request.key;
  auto value = context.runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_setting(store, key);
  });
  if (!value)
    co_return proto::ipc_error_response("failed to get setting: " + value.error().display());
  // A key that was never set is not an error: the optional value is passed on empty.
  co_return proto::ipc_response::SettingValue{std::move(key), std::move(*value)};
}

// Works in a fixed order: settle the key, refuse bad values, store, then apply to the running
// service. An error reply from the checks or the store therefore leaves the live state untouched.
Reply ipc_set_setting(request::SetSetting request, const IpcContext& context) {
  const auto& runtime = context.runtime;
  auto& key = request.key;
  auto& value = request.value;
  // Renamed before the checks, so that the blank test, the stored key and the live update all see
  // "save_dir".
  if (key == "save-path") key = "save_dir";
  if (key == "visibility") {
    // Named first: g++ 12 destroys an aggregate temporary inside a co_await twice.
    request::SetVisibility visibility{std::move(value)};
    // Visibility is handed over whole to its own request, and nothing is stored under that key
    // here.
    co_return co_await ipc_set_visibility(std::move(visibility), context);
  }
  // Only the test trims: "  " is refused, while a path with spaces around it is stored as given.
  if (key == "save_dir" && is_blank(value))
    co_return proto::ipc_error_response("save directory cannot be empty");
  if (auto refusal = refusal_of_setting(key, value)) co_return proto::ipc_error_response(*refusal);

  // The store callback cannot co_return a reply, so it leaves the failed step and its text in
  // these locals.
  enum class Failed { None, Setting, DisplayName };
  Failed failed = Failed::None;
  std::string failure;
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    if (auto stored = identity::identity_store_set_setting(store, key, value); !stored) {
      failed = Failed::Setting;
      failure = stored.error().display();
      return;
    }
    // Only display_name has a second place in the store; other keys are done after the first
    // write.
    if (key != "display_name") return;
    if (auto renamed = identity::identity_store_set_display_name(store, value); !renamed) {
      log::error(kHandlerLogTarget, "failed to update display name in identity store",
                 {{"error", renamed.error().display()}});
      failed = Failed::DisplayName;
      failure = renamed.error().display();
    }
  });
  if (failed == Failed::Setting)
    co_return proto::ipc_error_response("failed to set setting: " + failure);
  if (failed == Failed::DisplayName)
    co_return proto::ipc_error_response("failed to save display name: " + failure);

  // Keys without a branch here, such as transfer_timeout, are only stored.
  if (key == "save_dir") {
    auto dir = co_await runtime->save_dir.write();
    *dir = std::filesystem::path(value);
  } else if (key == "display_name") {
    {
      // The inner braces release the name's lock before the reconnect, which must find the new
      // name in place.
      auto name = co_await runtime->display_name.write();
      *name = value;
    }
    co_await runtime::refresh_then_reconnect(runtime);
  } else if (key == "auto_send_diagnostics") {
    // Anything but the exact text "false" switches this on, even "0" or an empty value;
    // ble_discovery below follows the same rule.
    telemetry::telemetry_set_reporting_enabled(value != "false");
  } else if (key == "ble_discovery") {
    runtime->ble_discovery_enabled.send(value != "false");
  } else if (key == "everyone_is_temporary") {
    // Receives only the runtime, not the new value, so the setting must already be stored.
    co_await runtime::reapply_everyone_if_current(runtime);
  }
  co_return proto::ipc_response::Ok{};
}

}  // namespace orb::daemon
