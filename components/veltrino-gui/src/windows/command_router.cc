/*
 * Passes plugin commands through the access list and on to the named plugin, and other commands to
 * the application's handler. A handler that returns false must leave the reply in place, because
 * the router then answers with it.
 */
#include "orb/gui/windows/command_router.h"

#include "orb/gui/windows/acl.h"

namespace orb::gui::windows {

void CommandRouter::route(CommandCall call) {
  const std::string_view command = call.command;
  constexpr std::string_view kPluginPrefix = "plugin:";
  if (command.substr(0, kPluginPrefix.size()) == kPluginPrefix) {
    if (!acl_allows(command, call.window_label, call.local_origin)) {
      call.reply.err(acl_refusal_text(command));
      return;
    }
    // The table holds only well-formed strings, so the bar is there.
    const std::size_t bar = command.find('|');
    // For "plugin:window|close" the bar is at 13 and the prefix is 7 long, so 6 characters give
    // "window" and the rest "close".
    const std::string_view plugin_name = command.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
    const std::string command_name(command.substr(bar + 1));
    auto plugin = plugins_.find(plugin_name);
    if (plugin == plugins_.end() || !plugin->second->handle(command_name, call)) {
      call.reply.err(command_not_found_text(command_name));
    }
    return;
  }
  if (!app_commands_ || !app_commands_(call)) {
    call.reply.err(command_not_found_text(call.command));
  }
}

}  // namespace orb::gui::windows
