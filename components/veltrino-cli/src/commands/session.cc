/*
 * Lets the command handlers reach the service and print in the right language. A handler calls
 * open_session first, which connects and then asks the service for its language over that same
 * connection. The Session it returns carries both into the handler's later requests and
 * translations.
 */
#include "commands/session.h"

#include "orb/i18n/i18n.h"
#include "orb/proto/json_writer.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using i18n::MessageArg;

std::string json_text(std::string_view text) {
  std::string out;
  proto::json_append_string(out, text);
  return out;
}

std::string tr(Language language, std::string_view key) {
  return i18n::i18n_text(language, key);
}
std::string tr(Language language, std::string_view key, std::initializer_list<MessageArg> args) {
  return i18n::i18n_translate(language, key, args);
}

void print_line(std::string_view text) {
  write_stdout(std::string(text) + "\n");
}

tl::expected<Session, ClientError> open_session(const ConnectOptions& connect) {
  auto connection = client::cli_ipc_connect(connect);
  if (!connection) return tl::unexpected(connection.error());
  const Language language = cli_fetch_language(*connection);
  return Session{std::move(*connection), language};
}

std::optional<proto::ShareEvent> share_event_of(const proto::DaemonMessage& message) {
  const auto* event = std::get_if<proto::IpcEvent>(&message.data);
  if (event == nullptr) return std::nullopt;
  return share_event_from_module_event(*event);
}

Language cli_fetch_language(client::DaemonConnection& connection) {
  // Stays empty when the request fails, the reply is of another kind or the setting has no value.
  // None of these fails the session; the choice then rests on the environment locale alone.
  std::optional<std::string> setting;
  if (auto reply = client::cli_ipc_send_request(connection, request::GetSetting{"language"})) {
    if (auto* value = std::get_if<response::SettingValue>(&*reply)) setting = value->value;
  }
  const auto locale = cli_environment_locale();
  const Language chosen =
      i18n::select_language(setting ? std::optional<std::string_view>(*setting) : std::nullopt,
                            locale ? std::optional<std::string_view>(*locale) : std::nullopt);
  // Fixes the language for the whole process as well, so texts that go through cli_tr, such as
  // rendered errors, follow the first session's choice.
  cli_set_output_language(chosen);
  return chosen;
}

}  // namespace orb::cli
