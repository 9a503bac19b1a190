// The top of the decoders: a request line becomes an IpcRequest, an envelope
// line a DaemonMessage, a module's answer (a JSON value) an IpcResponse, and a
// share payload a ShareRequest. Each yields the whole typed value or one
// failure whose text reaches users ("invalid request: {text}"), so the texts
// are part of the interface. Failures found while the text itself is read carry
// " at line L column C"; a request's command members are read after its text
// and their failures carry none.
#pragma once

#include <string_view>

#include "orb/proto/daemon_message.h"
#include "orb/proto/decode_error.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/json_value.h"
#include "orb/proto/share_messages.h"

namespace orb::proto {

// One line without its line end; nothing but whitespace may follow the value.
Decoded<IpcRequest> ipc_request_from_json(std::string_view line);
Decoded<DaemonMessage> daemon_message_from_json(std::string_view line);

// No failure from a value tree has a position.
Decoded<IpcResponse> ipc_response_from_value(const JsonValue& value);
Decoded<ShareRequest> share_request_from_value(const JsonValue& value);
// A client's reading of the share module's replies and events.
Decoded<ShareResponse> share_response_from_value(const JsonValue& value);
Decoded<ShareEvent> share_event_from_value(const JsonValue& value);

}  // namespace orb::proto
