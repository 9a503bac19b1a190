// Writers of the IPC requests, replies, events and the envelope.
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/record_encode.h"

namespace orb::proto {

void ipc_request_to_json(std::string& out, const IpcRequest& request) {
  encode_to_json(out, request);
}

void ipc_response_to_json(std::string& out, const IpcResponse& response) {
  encode_to_json(out, response);
}

void ipc_event_to_json(std::string& out, const IpcEvent& event) {
  encode_to_json(out, event);
}

JsonValue ipc_response_to_value(const IpcResponse& response) {
  return encode_to_value(response);
}

IpcResponse ipc_error_response(std::string message) {
  return ipc_response::Error{std::move(message), std::nullopt, std::nullopt};
}

namespace {

template <class Data>
void envelope_to_json(std::string& out, std::string_view kind, const Data& data) {
  JsonWriter writer(out);
  writer.begin_object();
  writer.key("kind");
  writer.string(kind);
  writer.key("data");
  json_put(writer, data);
  writer.end_object();
}

template <class Data>
std::string envelope_line(std::string_view kind, const Data& data) {
  std::string line;
  line.reserve(128);
  envelope_to_json(line, kind, data);
  line.push_back('\n');
  return line;
}

}  // namespace

void daemon_message_to_json(std::string& out, const DaemonMessage& message) {
  std::visit(
      [&](const auto& data) {
        envelope_to_json(
            out, message.kind() == DaemonMessage::Kind::Response ? "response" : "event", data);
      },
      message.data);
}

std::string daemon_message_line(const DaemonMessage& message) {
  return std::visit(
      [&](const auto& data) {
        return envelope_line(message.kind() == DaemonMessage::Kind::Response ? "response" : "event",
                             data);
      },
      message.data);
}

std::string daemon_response_line(const IpcResponse& response) {
  return envelope_line("response", response);
}

std::string daemon_event_line(const IpcEvent& event) {
  return envelope_line("event", event);
}

}  // namespace orb::proto
