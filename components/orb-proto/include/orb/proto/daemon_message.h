// The service-to-client envelope: {"kind":"response"|"event","data":...}, one
// per line. A reply answers the connection's oldest unanswered request; events
// are written between replies whenever they occur.
#pragma once

#include <string>
#include <variant>

#include "orb/proto/ipc_event.h"
#include "orb/proto/ipc_response.h"

namespace orb::proto {

struct DaemonMessage {
  enum class Kind : std::uint8_t { Response, Event };
  std::variant<IpcResponse, IpcEvent> data;

  Kind kind() const { return data.index() == 0 ? Kind::Response : Kind::Event; }
  bool operator==(const DaemonMessage&) const = default;
};

void daemon_message_to_json(std::string& out, const DaemonMessage& message);

// The whole line as the service writes it: the envelope and one line feed.
std::string daemon_message_line(const DaemonMessage& message);
// The same line for a reply or an event, without first moving it into an envelope.
std::string daemon_response_line(const IpcResponse& response);
std::string daemon_event_line(const IpcEvent& event);

}  // namespace orb::proto
