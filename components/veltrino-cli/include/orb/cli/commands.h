// One handler per subcommand. Each opens its own connection (starting the service
// when needed, as the connection options its start read allow), takes the output language from the
// service's "language" setting, sends its requests and prints the result. A handler returns the
// exit status it ends with (0, or 2 and 3 where a lookup found nothing or the recipient refused) or
// the ClientError the common exit prints before it ends the process with 1.
#pragma once

#include <tl/expected.hpp>

#include "orb/cli/cli_args.h"
#include "orb/cli/output.h"
#include "orb/client/client_error.h"
#include "orb/client/daemon_connection.h"

namespace orb::cli {

using Outcome = tl::expected<int, ClientError>;
using client::ConnectOptions;

Language cli_fetch_language(client::DaemonConnection& connection);
tl::expected<proto::Uuid, ClientError> cli_parse_transfer_id(std::string_view text);

Outcome cli_dispatch(const Cli& cli, bool json, const ConnectOptions& connect);

}  // namespace orb::cli
