/*
 * Routes the parsed command to its handler and hands back that handler's result unchanged. The
 * command is a variant, so the choice is made by a visitor whose branches are resolved at compile
 * time for each alternative. Some handlers serve two commands, told apart by a boolean argument.
 */
#include <type_traits>
#include <variant>

#include "commands/handlers.h"
#include "orb/cli/commands.h"
#include "run_loop.h"

namespace orb::cli {

// Only sending receives the timeout, and only sending and receiving the verbose flag. The
// interactive command takes just the connection options, so `json` has no effect on it here.
Outcome cli_dispatch(const Cli& cli, bool json, const ConnectOptions& connect) {
  // std::visit needs the same return type for every alternative, which the explicit `Outcome`
  // ensures.
  return std::visit(
      [&](const auto& command) -> Outcome {
        using T = std::decay_t<decltype(command)>;
        // `if constexpr` discards the branches not taken, which is what lets a branch read
        // `command.transfer_id` or `command.email` though other commands lack the field. The last
        // `else` takes paired devices by elimination, so a new command needs its own branch before
        // it.
        if constexpr (std::is_same_v<T, command::Status>)
          return run_status(connect, json);
        else if constexpr (std::is_same_v<T, command::Devices>)
          return run_devices(connect, command, json);
        else if constexpr (std::is_same_v<T, command::Send>)
          return run_send(connect, command, json, cli.timeout, cli.verbose);
        else if constexpr (std::is_same_v<T, command::Receive>)
          return run_receive(connect, command, json, cli.verbose);
        else if constexpr (std::is_same_v<T, command::Cancel>)
          return run_transfer_command(connect, command.transfer_id, true, json);
        else if constexpr (std::is_same_v<T, command::Reject>)
          return run_transfer_command(connect, command.transfer_id, false, json);
        else if constexpr (std::is_same_v<T, command::Pair>)
          return run_pair(connect, command, json);
        else if constexpr (std::is_same_v<T, command::Config>)
          return run_config(connect, command, json);
        else if constexpr (std::is_same_v<T, command::Interactive>)
          return tui::tui_run(connect);
        else if constexpr (std::is_same_v<T, command::Login>)
          return sign_in(connect, command.email, json, false);
        else if constexpr (std::is_same_v<T, command::Register>)
          return sign_in(connect, command.email, json, true);
        else if constexpr (std::is_same_v<T, command::Logout>)
          return run_logout(connect, json);
        else if constexpr (std::is_same_v<T, command::Whoami>)
          return run_whoami(connect, json);
        else if constexpr (std::is_same_v<T, command::Contacts>)
          return run_contacts(connect, command, json);
        else if constexpr (std::is_same_v<T, command::Visibility>)
          return run_visibility(connect, command, json);
        else if constexpr (std::is_same_v<T, command::History>)
          return run_history(connect, command, json);
        else if constexpr (std::is_same_v<T, command::Diag>)
          return run_diag(connect, command, json);
        else if constexpr (std::is_same_v<T, command::Push>)
          return run_push(connect, command, json);
        else
          return run_paired(connect, command, json);
      },
      cli.command);
}

}  // namespace orb::cli
