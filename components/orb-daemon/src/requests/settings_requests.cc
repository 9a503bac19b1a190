// Paired-device and settings requests.
#include "requests/settings_requests.h"

#include "orb/log/log.h"
#include "orb/proto/ipc_response.h"
#include "orb/runtime/device_identity_loading.h"
#include "orb/runtime/paired_devices.h"
#include "orb/runtime/pairing_push.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_settings.h"
#include "orb/runtime/session_refresh.h"
#include "orb/runtime/telemetry_standin.h"
#include "orb/runtime/visibility.h"
#include "requests/visibility_requests.h"

namespace orb::runtime {
namespace {

constexpr std::string_view kHandlerLogTarget = "orb_daemon::ipc::handler";

// Whether the text holds only Unicode white space (or nothing).
bool is_blank(std::string_view text) {
  return trim_unicode_white_space(text).empty();
}

// The refusal of a value its reader would silently ignore; none for a value it takes.
// auto_send_diagnostics stays free-form: anything but "false" means consent.
std::optional<std::string> refusal_of_setting(std::string_view key, std::string_view value) {
  if (key == "transfer_timeout" && !transfer_timeout_deadline_secs(value)) {
    return "invalid transfer_timeout: " + std::string(value) +
           " (expected a whole number of seconds above 0)";
  }
  if (key == "slatebox_enabled" && value != "true" && value != "false") {
    return "invalid slatebox_enabled: " + std::string(value) + R"( (expected "true" or "false"))";
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<proto::IpcResponse> ipc_paired_list(std::shared_ptr<Runtime> runtime) {
  auto rows = runtime_list_paired_devices(*runtime);
  if (!rows)
    co_return proto::ipc_error_response("failed to list paired devices: " + rows.error().display());
  proto::ipc_response::PairedDevices reply;
  for (const auto& row : *rows) {
    if (auto device = ipc_paired_device_from_row(row)) reply.devices.push_back(std::move(*device));
  }
  co_return reply;
}

boost::asio::awaitable<proto::IpcResponse> ipc_paired_remove(std::shared_ptr<Runtime> runtime,
                                                             proto::Uuid device_id) {
  const auto id_text = proto::uuid_to_string(device_id);
  auto paired =
      runtime->with_identity_store([&](identity::IdentityStore& store)
                                       -> tl::expected<PairedDeviceMap, identity::IdentityError> {
        auto removed = identity::identity_store_remove_paired_device(store, id_text);
        if (!removed) return tl::make_unexpected(std::move(removed.error()));
        return paired_devices_map(store);
      });
  if (!paired)
    co_return proto::ipc_error_response("failed to remove paired device: " +
                                        paired.error().display());
  co_await push_pairing_update(runtime, std::move(*paired));
  co_return proto::ipc_response::Ok{};
}

boost::asio::awaitable<proto::IpcResponse> ipc_paired_set_auto_accept(
    std::shared_ptr<Runtime> runtime, proto::Uuid device_id, bool auto_accept) {
  auto updated = runtime_set_paired_auto_accept(*runtime, device_id, auto_accept);
  if (!updated)
    co_return proto::ipc_error_response("failed to update paired device: " +
                                        updated.error().display());
  co_return proto::ipc_response::Ok{};
}

boost::asio::awaitable<proto::IpcResponse> ipc_get_setting(std::shared_ptr<Runtime> runtime,
                                                           std::string key) {
  auto value = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_setting(store, key);
  });
  if (!value)
    co_return proto::ipc_error_response("failed to get setting: " + value.error().display());
  co_return proto::ipc_response::SettingValue{std::move(key), std::move(*value)};
}

boost::asio::awaitable<proto::IpcResponse> ipc_set_setting(std::shared_ptr<Runtime> runtime,
                                                           std::string key, std::string value) {
  if (key == "save-path") key = "save_dir";
  if (key == "visibility") co_return co_await daemon::ipc_set_visibility(runtime, std::move(value));
  if (key == "save_dir" && is_blank(value))
    co_return proto::ipc_error_response("save directory cannot be empty");
  if (auto refusal = refusal_of_setting(key, value)) co_return proto::ipc_error_response(*refusal);

  enum class Failed { None, Setting, DisplayName };
  Failed failed = Failed::None;
  std::string failure;
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    if (auto stored = identity::identity_store_set_setting(store, key, value); !stored) {
      failed = Failed::Setting;
      failure = stored.error().display();
      return;
    }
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

  if (key == "save_dir") {
    auto dir = co_await runtime->save_dir.write();
    *dir = std::filesystem::path(value);
  } else if (key == "display_name") {
    {
      auto name = co_await runtime->display_name.write();
      *name = value;
    }
    co_await refresh_then_reconnect(runtime);
  } else if (key == "auto_send_diagnostics") {
    telemetry_set_reporting_enabled(value != "false");
  } else if (key == "ble_discovery") {
    runtime->ble_discovery_enabled.send(value != "false");
  } else if (key == "everyone_is_temporary") {
    co_await reapply_everyone_if_current(runtime);
  }
  co_return proto::ipc_response::Ok{};
}

}  // namespace orb::runtime
