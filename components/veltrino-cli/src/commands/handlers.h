// The entry of each subcommand family, each family in its own file beside this one, for
// the dispatch that picks one by the parsed command. Each returns what `cli_dispatch`
// returns: the exit status, or the ClientError the common exit prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orb/cli/cli_args.h"
#include "orb/cli/commands.h"

namespace orb::cli {

// status.cc: the service's state, and the diagnostics report sent for it.
Outcome run_status(const ConnectOptions& connect, bool json);
Outcome run_diag(const ConnectOptions& connect, const command::Diag& diag, bool json);

// devices.cc: the devices nearby, or those linked to the account.
Outcome run_devices(const ConnectOptions& connect, const command::Devices& devices, bool json);

// send.cc: a send to one device, waiting for its end.
Outcome run_send(const ConnectOptions& connect, const command::Send& send, bool json,
                 std::uint64_t timeout, bool verbose);

// transfers.cc: receiving offers, cancelling or rejecting one transfer, the history.
Outcome run_receive(const ConnectOptions& connect, const command::Receive& receive, bool json,
                    bool verbose);
Outcome run_transfer_command(const ConnectOptions& connect, std::string_view text, bool cancel,
                             bool json);
Outcome run_history(const ConnectOptions& connect, const command::History& history, bool json);

// pairing.cc: pairing by PIN, and the paired devices.
Outcome run_pair(const ConnectOptions& connect, const command::Pair& pair, bool json);
Outcome run_paired(const ConnectOptions& connect, const command::Paired& paired, bool json);

// settings.cc: the service's settings and the visibility.
Outcome run_config(const ConnectOptions& connect, const command::Config& config, bool json);
Outcome run_visibility(const ConnectOptions& connect, const command::Visibility& visibility,
                       bool json);

// account.cc: signing in or up, out, the account's status and the push registration.
Outcome sign_in(const ConnectOptions& connect, const std::string& email, bool json, bool create);
Outcome run_logout(const ConnectOptions& connect, bool json);
Outcome run_whoami(const ConnectOptions& connect, bool json);
Outcome run_push(const ConnectOptions& connect, const command::Push& push, bool json);

// contacts.cc: the account's contacts.
Outcome run_contacts(const ConnectOptions& connect, const command::Contacts& contacts, bool json);

}  // namespace orb::cli
