// What the subcommand handlers share: a session with the service (its connection and
// the output language taken from it), the reply of the kind a handler expects, the share
// event a message from the service carries, and the translated texts and lines a
// handler prints. A session that cannot be opened and an error reply reach the handler
// as the ClientError the common exit prints.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "orb/cli/commands.h"
#include "orb/cli/output.h"
#include "orb/client/daemon_connection.h"
#include "orb/i18n/message_arg.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/record_encode.h"
#include "orb/proto/share_messages.h"
#include "share_envelope.h"

namespace orb::cli {

// A JSON string: the text quoted and escaped.
std::string json_text(std::string_view text);

std::string tr(Language language, std::string_view key);
std::string tr(Language language, std::string_view key,
               std::initializer_list<i18n::MessageArg> args);

// The text and a line end on standard output, in one write.
void print_line(std::string_view text);

// The value's JSON form as one line on standard output.
template <class Value>
void print_json_line(const Value& value) {
  std::string out;
  proto::encode_to_json(out, value);
  print_line(out);
}

// The reply of the kind a handler expects; an error reply is its message, any other
// kind the unexpected-reply error.
template <class Expected>
tl::expected<Expected, ClientError> expect(tl::expected<proto::IpcResponse, ClientError> reply) {
  if (!reply) return tl::unexpected(reply.error());
  if (auto* wanted = std::get_if<Expected>(&*reply)) return std::move(*wanted);
  if (auto* error = std::get_if<proto::ipc_response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  return tl::unexpected(cli_err_unexpected_response());
}

struct Session {
  client::DaemonConnection connection;
  Language language;
};

// Connects (starting the service when needed) and takes the output language from it.
tl::expected<Session, ClientError> open_session(const ConnectOptions& connect);

// The share event a message from the service carries; none for a reply or another event.
std::optional<proto::ShareEvent> share_event_of(const proto::DaemonMessage& message);

}  // namespace orb::cli
