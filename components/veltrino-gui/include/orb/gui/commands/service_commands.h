// The page's commands that forward one request to the service and shape its reply:
// the state snapshot, the three sends, the three decisions on one transfer, the history
// three, the diagnostic report, the setting
// and visibility commands, and those of paired devices, contacts, own devices and the
// account (sign-in, status, registration, logout), contact search and PIN pairing. Each runs as a task of its own and answers once; a
// handler that throws answers "command {name} failed: {what}".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/link/ipc_request_path.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/share_messages.h"

namespace orb::gui::commands {

// Success as JSON text, or the rejection value.
using Outcome = tl::expected<std::string, nlohmann::json>;

// The share reply inside a "module" reply of module "share"; none for every other reply.
std::optional<proto::ShareResponse> share_response_of(const proto::IpcResponse& reply);
// The request "module" with module "share" and the request as its payload.
tl::expected<proto::IpcRequest, std::string> share_request_to_ipc_request(const proto::ShareRequest& request);

// The reply mappings, each after a failed exchange has been ruled out.
// "snapshot": the snapshot written again as a record.
Outcome snapshot_outcome(const proto::IpcResponse& reply);
// share "transfer_started": its id as a JSON string.
Outcome transfer_started_outcome(const proto::IpcResponse& reply);
// "ok", or share "transfer_started" whatever its id: null.
Outcome decision_outcome(const proto::IpcResponse& reply);
// "ok" alone: null.
Outcome plain_ok_outcome(const proto::IpcResponse& reply);
// "setting_value": its value as a JSON string or null.
Outcome setting_value_outcome(const proto::IpcResponse& reply);

// What a set_setting does to the crash-report consent once the service said "ok":
// none for every key but "auto_send_diagnostics", off only for exactly "false".
std::optional<bool> consent_decision(const std::string& key, const std::string& value);

// Registers the handlers; their tasks run on `executor`, their requests take `requests`.
// `store_consent` is the consent switch's store.
void register_service_commands(app::CommandDispatcher& dispatcher, link::IpcRequestPath& requests,
                               boost::asio::any_io_executor executor, std::function<void(bool)> store_consent);

}  // namespace orb::gui::commands
