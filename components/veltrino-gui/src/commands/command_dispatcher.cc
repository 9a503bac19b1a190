/*
 * Routes a page's command to its answer. `dispatch` refuses names outside the fixed list, answers
 * two commands itself and hands the others, through `spawn_`, to the handler registered under the
 * name. A handler has to be registered before its command arrives; until then the command counts
 * as unhandled.
 */
#include "orb/gui/commands/command_dispatcher.h"

#include <algorithm>
#include <array>
#include <memory>

namespace orb::gui::app {
namespace {

// The declared size goes with the list: a spare slot would show up as an empty name in
// `dispatcher_command_names`.
constexpr std::array<std::string_view, 48> kNames = {
    "fm_integration_install_package", "fm_integration_remove", "fm_integration_relabel",
    "fm_integration_install", "fm_integration_status", "show_test_popup", "set_popup_placement",
    "get_popup_placement", "popup_payload", "login", "confirm_pin_sas", "join_pin", "generate_pin",
    "reject_transfer", "accept_transfer", "send_text", "send_files", "send_file", "get_snapshot",
    "update_install", "quit_app", "set_autostart", "get_autostart", "reveal_in_folder",
    "send_diag_report", "set_setting", "get_setting", "set_visibility", "set_pairing_auto_accept",
    "remove_pairing", "get_paired_devices", "set_contact_trust", "remove_contact", "add_contact",
    "get_contacts", "remove_my_device", "get_my_devices", "auth_status", "logout",
    "register_account", "search_contact", "cancel_transfer", "clear_transfer_history",
    "get_transfer_failure", "get_transfer_history", "update_status", "take_pending_send_files",
    "open_path",
};

bool known(std::string_view name) {
  // The bounds are the shortest and longest names, `login` with 5 and
  // `fm_integration_install_package` with 30; a new name outside them is not found until they are
  // widened.
  if (name.size() < 5 || name.size() > 30) return false;
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace

std::span<const std::string_view> dispatcher_command_names() { return kNames; }

void CommandDispatcher::register_handler(std::string_view name, Handler handler) {
  // An unlisted name is dropped without notice; a second handler for a name replaces the first.
  if (known(name)) handlers_[std::string(name)] = std::move(handler);
}

bool CommandDispatcher::dispatch(windows::CommandCall& call) {
  if (!known(call.command)) return false;
  // This command and `update_status` are answered before the lookup, so a handler registered for
  // them never runs.
  if (call.command == "take_pending_send_files") {
    call.reply.ok(pending_send_.take());
    return true;
  }
  if (call.command == "update_status") {
    std::optional<nlohmann::json> state = update_state_ ? update_state_() : std::nullopt;
    call.reply.ok(state ? *state : nlohmann::json(nullptr));
    return true;
  }
  auto handler = handlers_.find(call.command);
  // The lookup comes before the move, so on false the caller still holds an intact call and its
  // reply.
  if (handler == handlers_.end()) return false;
  // std::function needs a copyable callable; the call itself is move-only.
  auto owned = std::make_shared<windows::CommandCall>(std::move(call));
  spawn_([run = handler->second, owned] { run(std::move(*owned)); });
  return true;
}

}  // namespace orb::gui::app
