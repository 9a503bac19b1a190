/*
 * Reads or writes one setting of the service, or changes the visibility of the device. Both
 * handlers open a session, send their requests one after another over its connection and let
 * expect turn an error or an unexpected reply into the returned ClientError. Output comes only
 * after the last reply has arrived, so a failed run prints no result. With json set the result is
 * one object on a line, otherwise a translated text.
 */
#include <cstdint>
#include <optional>

#include "commands/handlers.h"
#include "commands/session.h"
#include "tables.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_send_request;
using i18n::MessageArg;

Outcome run_config(const ConnectOptions& connect, const command::Config& config, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  if (auto* get = std::get_if<config_action::Get>(&config.action)) {
    auto value = expect<response::SettingValue>(
        cli_ipc_send_request(session->connection, request::GetSetting{get->key}));
    if (!value) return tl::unexpected(value.error());
    if (json) {
      // A setting without a value prints an unquoted null, which a reader can tell apart from a
      // setting whose text is "null".
      print_line(R"({"key":)" + json_text(value->key) + R"(,"value":)" +
                 (value->value ? json_text(*value->value) : "null") + "}");
    } else if (value->value) {
      print_line(value->key + " = " + *value->value);
    } else {
      print_line(tr(language, "cli.config.notSet", {MessageArg::text("key", value->key)}));
    }
    return 0;
  }
  // std::get throws when the action holds another alternative, so a new kind of action needs its
  // own branch before this line.
  const auto& set = std::get<config_action::Set>(config.action);
  auto ok = expect<response::Ok>(
      cli_ipc_send_request(session->connection, request::SetSetting{set.key, set.value}));
  if (!ok) return tl::unexpected(ok.error());
  if (json) {
    print_line(R"({"key":)" + json_text(set.key) + R"(,"status":"ok","value":)" +
               json_text(set.value) + "}");
  } else {
    print_line(tr(language, "cli.config.set",
                  {MessageArg::text("key", set.key), MessageArg::text("value", set.value)}));
  }
  return 0;
}

Outcome run_visibility(const ConnectOptions& connect, const command::Visibility& visibility,
                       bool json) {
  // No session is open yet, so the language comes from cli_tr. Both argument checks run before
  // connecting, so a bad mode is refused without starting the service.
  const Language before = cli_tr();
  const std::string& mode = visibility.mode;
  if (mode != "everyone" && mode != "contacts_only" && mode != "none") {
    return tl::unexpected(ClientError::message(
        tr(before, "cli.visibility.invalidMode", {MessageArg::text("mode", mode)})));
  }
  if (visibility.temporary && mode != "everyone") {
    return tl::unexpected(ClientError::message(tr(before, "cli.visibility.temporaryOnlyEveryone")));
  }
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  // Asked before SetVisibility, so a refusal leaves the visibility as it was. The setting has to
  // be exactly "true"; a missing value or any other text is refused.
  if (visibility.temporary) {
    auto setting = expect<response::SettingValue>(
        cli_ipc_send_request(session->connection, request::GetSetting{"everyone_is_temporary"}));
    if (!setting) return tl::unexpected(setting.error());
    if (setting->value != std::optional<std::string>("true")) {
      return tl::unexpected(
          ClientError::message(tr(language, "cli.visibility.temporaryRequiresSetting")));
    }
  }
  auto ok =
      expect<response::Ok>(cli_ipc_send_request(session->connection, request::SetVisibility{mode}));
  if (!ok) return tl::unexpected(ok.error());
  // The remaining time is known to the service only, so it is read from a snapshot taken after the
  // change. It stays empty for a change that is not temporary, which prints as null in JSON.
  std::optional<std::uint64_t> expiry;
  if (visibility.temporary) {
    auto snapshot = expect<response::Snapshot>(
        cli_ipc_send_request(session->connection, request::GetSnapshot{}));
    if (!snapshot) return tl::unexpected(snapshot.error());
    expiry = snapshot->snapshot.visibility_expires_in_secs;
  }
  if (json) {
    print_line(R"({"expires_in_secs":)" + (expiry ? std::to_string(*expiry) : std::string("null")) +
               R"(,"status":"ok","visibility":)" + json_text(mode) + "}");
  } else if (expiry) {
    print_line(tr(language, "cli.visibility.setTemporary",
                  {MessageArg::text("countdown", cli_countdown_text(*expiry))}));
  } else {
    print_line(tr(language, "cli.visibility.set", {MessageArg::text("mode", mode)}));
  }
  return 0;
}

}  // namespace orb::cli
