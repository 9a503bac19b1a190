#include <type_traits>
#include <variant>

#include "commands/handlers.h"
#include "orb/cli/commands.h"
#include "run_loop.h"

namespace orb::cli {

Outcome cli_dispatch(const Cli& cli, bool json) {
  return std::visit(
      [&](const auto& command) -> Outcome {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, command::Status>)
          return run_status(json);
        else if constexpr (std::is_same_v<T, command::Devices>)
          return run_devices(command, json);
        else if constexpr (std::is_same_v<T, command::Send>)
          return run_send(command, json, cli.timeout, cli.verbose);
        else if constexpr (std::is_same_v<T, command::Receive>)
          return run_receive(command, json, cli.verbose);
        else if constexpr (std::is_same_v<T, command::Cancel>)
          return run_transfer_command(command.transfer_id, true, json);
        else if constexpr (std::is_same_v<T, command::Reject>)
          return run_transfer_command(command.transfer_id, false, json);
        else if constexpr (std::is_same_v<T, command::Pair>)
          return run_pair(command, json);
        else if constexpr (std::is_same_v<T, command::Config>)
          return run_config(command, json);
        else if constexpr (std::is_same_v<T, command::Interactive>)
          return tui::tui_run();
        else if constexpr (std::is_same_v<T, command::Login>)
          return sign_in(command.email, json, false);
        else if constexpr (std::is_same_v<T, command::Register>)
          return sign_in(command.email, json, true);
        else if constexpr (std::is_same_v<T, command::Logout>)
          return run_logout(json);
        else if constexpr (std::is_same_v<T, command::Whoami>)
          return run_whoami(json);
        else if constexpr (std::is_same_v<T, command::Contacts>)
          return run_contacts(command, json);
        else if constexpr (std::is_same_v<T, command::Visibility>)
          return run_visibility(command, json);
        else if constexpr (std::is_same_v<T, command::History>)
          return run_history(command, json);
        else if constexpr (std::is_same_v<T, command::Diag>)
          return run_diag(command, json);
        else if constexpr (std::is_same_v<T, command::Push>)
          return run_push(command, json);
        else
          return run_paired(command, json);
      },
      cli.command);
}

}  // namespace orb::cli
