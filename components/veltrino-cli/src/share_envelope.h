// The share module's requests, replies and events as the service carries them: inside
// the IPC request, reply and event "module" of the module named "share". The command
// line's handlers and the terminal UI both reach the share module through these. A reply
// or an event of another kind or module, or a payload that does not decode, is none: the
// caller takes it as not the one it waits for.
#pragma once

#include <optional>

#include "orb/proto/ipc_event.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/share_messages.h"

namespace orb::cli {

// A request naming a path without a UTF-8 form has no payload and goes with a null one,
// which the service answers as an invalid share request.
proto::IpcRequest share_request_to_module_request(const proto::ShareRequest& share);
std::optional<proto::ShareResponse> share_response_from_module_response(
    const proto::IpcResponse& reply);
std::optional<proto::ShareEvent> share_event_from_module_event(const proto::IpcEvent& event);

}  // namespace orb::cli
