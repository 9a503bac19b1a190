// Where a page's call goes: a "plugin:NAME|COMMAND" string is checked against the
// permission table and handed to the plugin NAME; any other name is one of the program's
// own commands and goes, unchecked, to the program's dispatcher. Every call is answered:
// a refusal, "not found" for what nobody serves, or whatever the handler answers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "orb/gui/windows/command_call.h"

namespace orb::gui::windows {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Takes the call and returns true when the plugin serves `command` (then it owes the
  // answer); returns false and leaves the call alone otherwise.
  virtual bool handle(std::string_view command, CommandCall& call) = 0;
};

class CommandRouter {
 public:
  // Whether the program's dispatcher took the call; one it did not take is answered
  // "not found".
  using AppCommands = std::function<bool(CommandCall&)>;

  void add_plugin(std::string name, Plugin& plugin) { plugins_[std::move(name)] = &plugin; }
  void set_app_commands(AppCommands commands) { app_commands_ = std::move(commands); }

  void route(CommandCall call);

 private:
  std::map<std::string, Plugin*, std::less<>> plugins_;
  AppCommands app_commands_;
};

}  // namespace orb::gui::windows
