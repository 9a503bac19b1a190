// The program's own commands, as the page names them: 48 names, two of them answered at
// once on the calling thread (`take_pending_send_files`, `update_status`), every other one
// handed whole to its handler as a task of its own. A name outside the table, or one
// whose handler is not registered yet, is not taken, and the shell answers "not found".
// Arguments are never logged: they carry paths, texts and passwords.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orb/gui/commands/pending_send.h"
#include "orb/gui/windows/command_call.h"

namespace orb::gui::app {

// The 48 names the dispatcher accepts.
std::span<const std::string_view> dispatcher_command_names();

class CommandDispatcher {
 public:
  using Handler = std::function<void(windows::CommandCall)>;
  // Runs a handler's task off the calling thread (the async runtime).
  using Spawn = std::function<void(std::function<void()>)>;
  // The downloaded update waiting to install, as {"version": …}; none without one.
  using UpdateState = std::function<std::optional<nlohmann::json>()>;

  CommandDispatcher(PendingSend& pending_send, Spawn spawn)
      : pending_send_(pending_send), spawn_(std::move(spawn)) {}

  // A handler for one of the table's names; names outside the table are ignored.
  void register_handler(std::string_view name, Handler handler);
  // Without one, update_status answers null.
  void set_update_state(UpdateState state) { update_state_ = std::move(state); }

  // Whether the call was taken; one not taken is left as it came.
  bool dispatch(windows::CommandCall& call);

 private:
  PendingSend& pending_send_;
  Spawn spawn_;
  UpdateState update_state_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace orb::gui::app
