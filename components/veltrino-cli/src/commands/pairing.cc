#include "orb/cli/commands.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

#include "orb/cli/console.h"
#include "orb/i18n/i18n.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/json_writer.h"
#include "orb/proto/record_encode.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/unicode_whitespace.h"
#include "run_loop.h"
#include "tables.h"
#include "text_util.h"

namespace orb::cli {
namespace {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_connect;
using client::cli_ipc_read_response;
using client::cli_ipc_send_request;
using client::cli_ipc_write_request;
using client::DaemonConnection;
using client::Deadline;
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

// The reply of the kind a handler expects; an error reply is its message, any other
// kind the unexpected-reply error.
template <class Expected>
tl::expected<Expected, ClientError> expect(tl::expected<proto::IpcResponse, ClientError> reply) {
  if (!reply) return tl::unexpected(reply.error());
  if (auto* wanted = std::get_if<Expected>(&*reply)) return std::move(*wanted);
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  return tl::unexpected(cli_err_unexpected_response());
}

struct Session {
  DaemonConnection connection;
  Language language;
};

tl::expected<Session, ClientError> open_session() {
  auto connection = cli_ipc_connect();
  if (!connection) return tl::unexpected(connection.error());
  const Language language = cli_fetch_language(*connection);
  return Session{std::move(*connection), language};
}

proto::IpcRequest share_request(const proto::ShareRequest& share) {
  auto payload = proto::share_request_to_value(share);
  // Paths reach here made absolute from typed text; one without a UTF-8 form is sent
  // as its lossy text so the service refuses it by name.
  return request::Module{std::string(proto::kShareModuleName),
                         payload ? std::move(*payload) : proto::JsonValue()};
}

std::optional<proto::ShareResponse> share_response_of(const proto::IpcResponse& reply) {
  const auto* module = std::get_if<response::Module>(&reply);
  if (module == nullptr || module->module != proto::kShareModuleName) return std::nullopt;
  auto decoded = proto::share_response_from_value(module->payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<proto::ShareEvent> share_event_of(const proto::DaemonMessage& message) {
  const auto* event = std::get_if<proto::IpcEvent>(&message.data);
  if (event == nullptr) return std::nullopt;
  const auto* module = std::get_if<proto::ipc_event::Module>(event);
  if (module == nullptr || module->module != proto::kShareModuleName) return std::nullopt;
  auto decoded = proto::share_event_from_value(module->payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::int64_t now_unix_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

// ---- status and devices ----

Outcome run_status(bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  auto reply = cli_ipc_send_request(session->connection, request::GetSnapshot{});
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  cli_render_status(*reply, json, session->language);
  return 0;
}

Outcome run_devices(const command::Devices& devices, bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  if (devices.linked) {
    auto list = expect<response::DeviceList>(
        cli_ipc_send_request(session->connection, request::MyDevices{}));
    if (!list) return tl::unexpected(list.error());
    if (json) {
      std::string out;
      proto::encode_to_json(out, list->devices);
      print_line(out);
    } else {
      write_stdout(cli_linked_devices_text(list->devices, session->language));
    }
    return 0;
  }
  auto list =
      expect<response::Devices>(cli_ipc_send_request(session->connection, request::Devices{}));
  if (!list) return tl::unexpected(list.error());
  cli_print_devices(list->devices, json, session->language);
  return list->devices.empty() ? 2 : 0;
}

// ---- send ----

Outcome exit_with_error(std::string_view message, bool json, int status) {
  cli_print_error(message, json);
  return status;
}

Outcome send_wait(DaemonConnection& connection, const proto::Uuid& transfer_id, bool json,
                  bool verbose, Deadline deadline) {
  const Language language = cli_tr();
  while (true) {
    auto message = cli_ipc_read_response(connection, deadline);
    if (!message) return tl::unexpected(message.error());
    auto event = share_event_of(*message);
    if (!event) continue;
    if (auto* progress = std::get_if<proto::share_event::TransferProgressed>(&*event)) {
      cli_print_progress(progress->progress, json);
    } else if (auto* complete = std::get_if<proto::share_event::TransferComplete>(&*event)) {
      if (complete->transfer_id != transfer_id) continue;
      cli_print_complete(
          tr(language, "cli.send.complete", {MessageArg::text("path", complete->path.string())}),
          json);
      return 0;
    } else if (auto* failed = std::get_if<proto::share_event::TransferFailed>(&*event)) {
      if (failed->transfer_id != transfer_id) continue;
      if (!json) write_stderr("\n");
      cli_print_transfer_failure(failed->record, failed->diagnosis, json, language, verbose);
      return 1;
    } else if (auto* rejected = std::get_if<proto::share_event::TransferRejected>(&*event)) {
      if (rejected->transfer_id != transfer_id) continue;
      return exit_with_error(tr(language, "cli.send.rejectedByRecipient"), json, 3);
    }
  }
}

// The device whose name equals `to` ignoring case, else the first that contains it.
std::optional<proto::Uuid> match_device(const std::vector<proto::IpcDevice>& devices,
                                        std::string_view to) {
  const std::string wanted = unicode_lower(to);
  for (const auto& device : devices) {
    if (unicode_lower(device.display_name) == wanted) return device.id;
  }
  for (const auto& device : devices) {
    if (unicode_lower(device.display_name).find(wanted) != std::string::npos) return device.id;
  }
  return std::nullopt;
}

Outcome run_send(const command::Send& send, bool json, std::uint64_t timeout, bool verbose) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  auto& connection = session->connection;

  proto::Uuid device_id;
  if (send.pick_device) {
    auto reply = cli_ipc_send_request(connection, request::GetSnapshot{});
    if (!reply) return tl::unexpected(reply.error());
    if (auto* error = std::get_if<response::Error>(&*reply))
      return exit_with_error(error->message, json, 1);
    auto* snapshot = std::get_if<response::Snapshot>(&*reply);
    if (snapshot == nullptr)
      return exit_with_error(tr(language, "cli.err.unexpectedResponseFromDaemon"), json, 1);
    const auto& devices = snapshot->snapshot.devices;
    if (!::isatty(STDIN_FILENO)) {
      std::string out;
      proto::encode_to_json(out, devices);
      print_line(out);
      return 2;
    }
    if (devices.empty()) {
      print_line(tr(language, "cli.pick.noDevices"));
      return 2;
    }
    std::string list = "    " + pad_right(tr(language, "cli.col.name"), 20) + " " +
                       pad_right(tr(language, "cli.col.source"), 11) + " " +
                       tr(language, "cli.col.addresses") + "\n" + std::string(60, '-') + "\n";
    for (std::size_t i = 0; i < devices.size(); ++i)
      list += cli_format_two_part_line(i + 1, devices[i]) + "\n";
    write_stdout(list + tr(language, "cli.pick.prompt"));
    std::string line;
    if (!std::getline(std::cin, line) && std::cin.bad())
      return tl::unexpected(ClientError::io_text("failed to read standard input"));
    auto picked = cli_parse_pick(line, devices.size());
    if (!picked) return exit_with_error(picked.error(), json, 1);
    device_id = devices[*picked - 1].id;
  } else {
    const std::string& to = send.to.value_or(std::string());
    if (auto id = proto::uuid_parse(to)) {
      device_id = *id;
    } else {
      auto reply = cli_ipc_send_request(connection, request::Devices{});
      if (!reply) return tl::unexpected(reply.error());
      auto* list = std::get_if<response::Devices>(&*reply);
      if (list == nullptr) return exit_with_error(tr(language, "cli.send.listFailed"), json, 1);
      auto found = match_device(list->devices, to);
      if (!found) {
        return exit_with_error(tr(language, "cli.notFound",
                                  {MessageArg::text("label", tr(language, "cli.label.device")),
                                   MessageArg::text("target", to)}),
                               json, 2);
      }
      device_id = *found;
    }
  }

  proto::ShareRequest share;
  if (send.text) {
    auto staged = cli_clipboard_file(std::filesystem::temp_directory_path(), *send.text);
    if (!staged) return tl::unexpected(ClientError::io_text(staged.error()));
    share = proto::share_request::Send{*staged, device_id};
  } else {
    if (send.files.empty()) return exit_with_error(tr(language, "cli.send.noFilesOrText"), json, 1);
    std::vector<std::filesystem::path> absolute;
    for (const auto& path : send.files) {
      std::error_code error;
      const auto status = std::filesystem::status(path, error);
      if (error || !std::filesystem::exists(status)) {
        return exit_with_error(
            tr(language, "cli.send.pathNotFound", {MessageArg::text("path", path.string())}), json,
            1);
      }
      // The service resolves paths against its own working folder: ours goes with them.
      absolute.push_back(std::filesystem::absolute(path));
    }
    if (absolute.size() == 1 && std::filesystem::is_regular_file(absolute.front())) {
      share = proto::share_request::Send{absolute.front(), device_id};
    } else {
      share = proto::share_request::SendFiles{absolute, device_id};
    }
  }

  auto reply = cli_ipc_send_request(connection, share_request(share));
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return exit_with_error(error->message, json, 1);
  auto started = share_response_of(*reply);
  auto* transfer =
      started ? std::get_if<proto::share_response::TransferStarted>(&*started) : nullptr;
  if (transfer == nullptr)
    return exit_with_error(tr(language, "cli.err.unexpectedResponseFromDaemon"), json, 1);

  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::steady_clock::time_point::max() - now;
  Deadline deadline;
  if (std::chrono::seconds(timeout) < std::chrono::duration_cast<std::chrono::seconds>(limit)) {
    deadline = now + std::chrono::seconds(timeout);
  }
  return send_wait(connection, transfer->transfer_id, json, verbose, deadline);
}

// ---- receive, cancel, reject ----

bool lower_contains(std::string_view text, std::string_view part) {
  return unicode_lower(text).find(unicode_lower(part)) != std::string::npos;
}

std::optional<std::filesystem::path> save_path_for(
    const std::optional<std::filesystem::path>& save_dir, std::string_view offered_name) {
  if (!save_dir) return std::nullopt;
  const auto last = std::filesystem::path(std::string(offered_name)).filename();
  // "." and ".." would name the folder itself or its parent.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::filesystem::absolute(*save_dir) / last;
}

bool answer_is_yes(std::string_view answer) {
  for (std::string_view yes : {"y", "Y", "j", "J", "yes", "YES", "ja", "JA"}) {
    if (answer == yes) return true;
  }
  return false;
}

Outcome run_receive(const command::Receive& receive, bool json, bool verbose) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  auto& connection = session->connection;
  if (!json) {
    std::string header = tr(language, "cli.receive.waiting") + "\n";
    if (receive.accept_all)
      header += tr(language, "cli.receive.autoAll") + "\n";
    else if (receive.from)
      header +=
          tr(language, "cli.receive.autoFrom", {MessageArg::text("from", *receive.from)}) + "\n";
    write_stdout(header);
  }
  while (true) {
    auto message = cli_ipc_read_response(connection);
    if (!message) return tl::unexpected(message.error());
    auto event = share_event_of(*message);
    if (!event) continue;
    if (auto* incoming = std::get_if<proto::share_event::IncomingTransfer>(&*event)) {
      const auto& offer = incoming->offer;
      const std::string name = terminal_safe(cli_offer_display_name(offer.file_name));
      const std::string sender = terminal_safe(offer.sender_name);
      const std::string size = std::to_string(offer.file_size);
      bool accept = false;
      bool announce_reject = true;
      if (receive.accept_all) {
        accept = true;
      } else if (!receive.from && json) {
        announce_reject = false;
      } else if (!receive.from) {
        write_stdout(tr(language, "cli.receive.acceptPrompt",
                        {MessageArg::text("name", name), MessageArg::text("size", size),
                         MessageArg::text("sender", sender)}));
        std::string line;
        if (!std::getline(std::cin, line)) {
          if (std::cin.bad())
            return tl::unexpected(ClientError::io_text("failed to read standard input"));
          line.clear();
        }
        accept = answer_is_yes(proto::trim_unicode_whitespace(line));
      } else {
        const std::string& from = *receive.from;
        accept = unicode_lower(from).empty() || lower_contains(offer.sender_name, from) ||
                 proto::uuid_to_string(offer.sender_device_id).starts_with(from);
      }
      proto::ShareRequest answer;
      if (accept) {
        if (!json) {
          print_line(tr(language, "cli.receive.accepting",
                        {MessageArg::text("name", name), MessageArg::text("size", size),
                         MessageArg::text("sender", sender)}));
        }
        answer = proto::share_request::Accept{incoming->transfer_id,
                                              save_path_for(receive.save_dir, offer.file_name)};
      } else {
        if (!json && announce_reject) {
          print_line(tr(language, "cli.receive.rejecting",
                        {MessageArg::text("name", name), MessageArg::text("sender", sender)}));
        }
        answer = proto::share_request::Reject{incoming->transfer_id};
      }
      auto reply = cli_ipc_send_request(connection, share_request(answer));
      if (!reply) return tl::unexpected(reply.error());
      if (auto* error = std::get_if<response::Error>(&*reply))
        cli_print_error(error->message, json);
    } else if (auto* progress = std::get_if<proto::share_event::TransferProgressed>(&*event)) {
      cli_print_progress(progress->progress, json);
    } else if (auto* complete = std::get_if<proto::share_event::TransferComplete>(&*event)) {
      cli_print_complete(
          tr(language, "cli.receive.received",
             {MessageArg::text(
                 "path", json ? complete->path.string() : terminal_safe(complete->path.string()))}),
          json);
      return 0;
    } else if (auto* failed = std::get_if<proto::share_event::TransferFailed>(&*event)) {
      if (!json) write_stderr("\n");
      cli_print_transfer_failure(failed->record, failed->diagnosis, json, language, verbose);
      return 1;
    }
  }
}

Outcome print_ok(const proto::IpcResponse& reply, std::string_view key, Language language,
                 bool json) {
  const bool ok = std::holds_alternative<response::Ok>(reply) || [&] {
    auto share = share_response_of(reply);
    return share && std::holds_alternative<proto::share_response::TransferStarted>(*share);
  }();
  if (ok) {
    print_line(json ? std::string(R"({"status":"ok"})") : tr(language, key));
    return 0;
  }
  if (auto* error = std::get_if<response::Error>(&reply))
    return tl::unexpected(ClientError::message(error->message));
  return tl::unexpected(cli_err_unexpected_response());
}

Outcome run_transfer_command(std::string_view text, bool cancel, bool json) {
  auto id = cli_parse_transfer_id(text);
  if (!id) return tl::unexpected(id.error());
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  proto::ShareRequest share = cancel
                                  ? proto::ShareRequest(proto::share_request::CancelTransfer{*id})
                                  : proto::ShareRequest(proto::share_request::Reject{*id});
  auto reply = cli_ipc_send_request(session->connection, share_request(share));
  if (!reply) return tl::unexpected(reply.error());
  return print_ok(*reply, cancel ? "cli.transfer.cancelled" : "cli.transfer.rejected",
                  session->language, json);
}

// ---- pair ----

Outcome run_pair(const command::Pair& pair, bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  auto& connection = session->connection;
  auto reply = pair.pin ? cli_ipc_send_request(connection, request::PinJoin{*pair.pin})
                        : cli_ipc_send_request(connection, request::PinCreate{});
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  if (!pair.pin) {
    auto* created = std::get_if<response::PinCreated>(&*reply);
    if (created == nullptr) return tl::unexpected(cli_err_unexpected_response());
    if (json) {
      print_line(R"({"pin":)" + json_text(created->pin) + R"(,"status":"waiting"})");
    } else {
      write_stdout(tr(language, "cli.pair.pin", {MessageArg::text("pin", created->pin)}) + "\n" +
                   tr(language, "cli.pair.share") + "\n" + tr(language, "cli.pair.waiting") + "\n");
    }
  } else if (!std::holds_alternative<response::PinPairing>(*reply)) {
    return tl::unexpected(cli_err_unexpected_response());
  }
  while (true) {
    auto message = cli_ipc_read_response(connection);
    if (!message) return tl::unexpected(message.error());
    if (auto* reply_message = std::get_if<proto::IpcResponse>(&message->data)) {
      if (auto* error = std::get_if<response::Error>(reply_message))
        return tl::unexpected(ClientError::message(error->message));
      continue;
    }
    const auto& event = std::get<proto::IpcEvent>(message->data);
    if (auto* sas = std::get_if<proto::ipc_event::PinSasReady>(&event)) {
      if (json) {
        std::string out = R"({"sas":[)";
        for (std::size_t i = 0; i < sas->words.size(); ++i)
          out += (i ? "," : "") + json_text(sas->words[i]);
        print_line(out + "]}");
      } else {
        std::string words;
        for (std::size_t i = 0; i < sas->words.size(); ++i)
          words += (i ? " " : "") + terminal_safe(sas->words[i]);
        print_line(tr(language, "cli.pair.compare", {MessageArg::text("words", words)}));
        write_stdout(tr(language, "cli.pair.sasPrompt"));
      }
      std::string line;
      bool matches = false;
      if (!std::getline(std::cin, line) && line.empty()) {
        if (std::cin.bad())
          return tl::unexpected(ClientError::io_text("failed to read standard input"));
        if (!json) print_line(tr(language, "cli.pair.sasNoAnswer"));
      } else {
        std::string answer(proto::trim_unicode_whitespace(line));
        for (char& c : answer)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        matches = answer == "y" || answer == "yes";
      }
      if (!matches && !json) print_line(tr(language, "cli.pair.sasRefused"));
      if (auto written = cli_ipc_write_request(
              connection, request::PinConfirmSas{sas->peer_device_id, matches});
          !written) {
        return tl::unexpected(written.error());
      }
    } else if (auto* result = std::get_if<proto::ipc_event::PinPairingResult>(&event)) {
      if (result->error) {
        return tl::unexpected(ClientError::message(
            tr(language, "cli.pair.notConfirmed", {MessageArg::text("error", *result->error)})));
      }
      if (!result->peer.paired) {
        return tl::unexpected(ClientError::message(
            tr(language, "cli.pair.notConfirmed",
               {MessageArg::text("error", tr(language, "cli.pair.sasRefused"))})));
      }
      if (json) {
        std::string out;
        proto::ipc_device_to_json(out, result->peer);
        print_line(out);
      } else {
        print_line(tr(language, "cli.pair.paired",
                      {MessageArg::text("name", terminal_safe(result->peer.display_name)),
                       MessageArg::text("id", proto::uuid_to_string(result->peer.id))}));
      }
      return 0;
    }
  }
}

// ---- config and visibility ----

Outcome run_config(const command::Config& config, bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  if (auto* get = std::get_if<config_action::Get>(&config.action)) {
    auto value = expect<response::SettingValue>(
        cli_ipc_send_request(session->connection, request::GetSetting{get->key}));
    if (!value) return tl::unexpected(value.error());
    if (json) {
      print_line(R"({"key":)" + json_text(value->key) + R"(,"value":)" +
                 (value->value ? json_text(*value->value) : "null") + "}");
    } else if (value->value) {
      print_line(value->key + " = " + *value->value);
    } else {
      print_line(tr(language, "cli.config.notSet", {MessageArg::text("key", value->key)}));
    }
    return 0;
  }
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

Outcome run_visibility(const command::Visibility& visibility, bool json) {
  const Language before = cli_tr();
  const std::string& mode = visibility.mode;
  if (mode != "everyone" && mode != "contacts_only" && mode != "none") {
    return tl::unexpected(ClientError::message(
        tr(before, "cli.visibility.invalidMode", {MessageArg::text("mode", mode)})));
  }
  if (visibility.temporary && mode != "everyone") {
    return tl::unexpected(ClientError::message(tr(before, "cli.visibility.temporaryOnlyEveryone")));
  }
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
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

// ---- history, diag, push ----

Outcome run_history(const command::History& history, bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  if (history.clear) {
    auto ok = expect<response::Ok>(cli_ipc_send_request(
        session->connection, share_request(proto::share_request::ClearTransferHistory{})));
    if (!ok) return tl::unexpected(ok.error());
    print_line(json ? std::string(R"({"status":"ok"})") : tr(language, "cli.history.cleared"));
    return 0;
  }
  auto reply = cli_ipc_send_request(session->connection,
                                    share_request(proto::share_request::TransferHistory{}));
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  auto share = share_response_of(*reply);
  auto* result =
      share ? std::get_if<proto::share_response::TransferHistoryResult>(&*share) : nullptr;
  if (result == nullptr) return tl::unexpected(cli_err_unexpected_response());
  if (json) {
    write_stdout(cli_history_json(result->transfers));
  } else if (result->transfers.empty()) {
    print_line(tr(language, "cli.history.none"));
  } else {
    std::string out;
    for (const auto& entry : result->transfers)
      out += cli_print_history(entry, language) + "\n";
    write_stdout(out);
  }
  return 0;
}

Outcome run_diag(const command::Diag& diag, bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  auto report = expect<response::DiagReport>(
      cli_ipc_send_request(session->connection, request::BuildDiagReport{diag.note}));
  if (!report) return tl::unexpected(report.error());
  print_line(json ? R"({"report_id":)" + json_text(report->report_id) + "}"
                  : tr(session->language, "cli.diag.sent") + " " + report->report_id);
  return 0;
}

Outcome run_push(const command::Push& push, bool json) {
  const auto& registration = std::get<push_action::Register>(push.action);
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  auto ok = expect<response::Ok>(cli_ipc_send_request(
      session->connection, request::RegisterPushToken{registration.token, registration.platform}));
  if (!ok) return tl::unexpected(ok.error());
  print_line(json ? R"({"platform":)" + json_text(registration.platform) + R"(,"status":"ok"})"
                  : tr(session->language, "cli.push.registered",
                       {MessageArg::text("platform", registration.platform)}));
  return 0;
}

// ---- account ----

Outcome sign_in(const std::string& email, bool json, bool create) {
  auto password = cli_read_password("cli.auth.passwordPrompt");
  if (!password) return tl::unexpected(password.error());
  auto wipe = [](std::string& secret) { explicit_bzero(secret.data(), secret.size()); };
  if (create) {
    auto confirm = cli_read_password("cli.auth.confirmPasswordPrompt");
    if (!confirm) {
      wipe(*password);
      return tl::unexpected(confirm.error());
    }
    const bool same = *confirm == *password;
    wipe(*confirm);
    if (!same) {
      wipe(*password);
      return tl::unexpected(ClientError::message(tr(cli_tr(), "cli.auth.passwordMismatch")));
    }
  }
  auto session = open_session();
  if (!session) {
    wipe(*password);
    return tl::unexpected(session.error());
  }
  // Filled in place, so no temporary copy of the password is left behind.
  proto::IpcRequest request;
  if (create) {
    auto& sign_up = request.emplace<request::AuthRegister>();
    sign_up.email = email;
    sign_up.password = *password;
  } else {
    auto& sign_in = request.emplace<request::AuthLogin>();
    sign_in.email = email;
    sign_in.password = *password;
  }
  wipe(*password);
  auto reply = cli_ipc_send_request(session->connection, request);
  std::visit(
      [&](auto& r) {
        if constexpr (requires { r.password; }) wipe(r.password);
      },
      request);
  auto result = expect<response::AuthResult>(std::move(reply));
  if (!result) return tl::unexpected(result.error());
  print_line(json
                 ? R"({"email":)" + json_text(result->email) + "}"
                 : tr(session->language, create ? "cli.auth.accountCreated" : "cli.auth.signedInAs",
                      {MessageArg::text("email", result->email)}));
  return 0;
}

Outcome run_logout(bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  auto ok = expect<response::Ok>(cli_ipc_send_request(session->connection, request::AuthLogout{}));
  if (!ok) return tl::unexpected(ok.error());
  print_line(json ? std::string(R"({"status":"ok"})")
                  : tr(session->language, "cli.auth.signedOut"));
  return 0;
}

Outcome run_whoami(bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  auto status = expect<response::AuthStatusResult>(
      cli_ipc_send_request(session->connection, request::AuthStatus{}));
  if (!status) return tl::unexpected(status.error());
  if (json) {
    print_line(R"({"email":)" + (status->email ? json_text(*status->email) : "null") +
               R"(,"signed_in":)" + (status->signed_in ? "true" : "false") + "}");
  } else if (status->signed_in) {
    print_line(tr(session->language, "cli.auth.signedInAs",
                  {MessageArg::text("email", status->email.value_or(""))}));
  } else {
    print_line(tr(session->language, "cli.auth.notSignedIn"));
  }
  return 0;
}

// ---- contacts ----

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

tl::expected<proto::Uuid, ClientError> cli_contact_resolve(Session& session,
                                                           std::string_view email) {
  auto list = expect<response::ContactList>(
      cli_ipc_send_request(session.connection, request::ContactsList{}));
  if (!list) return tl::unexpected(list.error());
  const std::string_view trimmed = proto::trim_unicode_whitespace(email);
  for (const auto& contact : list->contacts) {
    if (ascii_equal_ignoring_case(contact.email, trimmed)) return contact.user_id;
  }
  return tl::unexpected(
      ClientError::message(tr(session.language, "cli.contacts.notAContact",
                              {MessageArg::text("email", std::string(trimmed))})));
}

Outcome run_contacts(const command::Contacts& contacts, bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  auto ok_line = [&](std::string_view key) -> Outcome {
    print_line(json ? std::string(R"({"status":"ok"})") : tr(language, key));
    return 0;
  };
  if (std::holds_alternative<contacts_action::List>(contacts.action)) {
    auto list = expect<response::ContactList>(
        cli_ipc_send_request(session->connection, request::ContactsList{}));
    if (!list) return tl::unexpected(list.error());
    write_stdout(cli_contacts_text(list->contacts, json, language));
    return 0;
  }
  if (auto* search = std::get_if<contacts_action::Search>(&contacts.action)) {
    auto found = expect<response::ContactSearchResult>(
        cli_ipc_send_request(session->connection, request::ContactsSearch{search->email}));
    if (!found) return tl::unexpected(found.error());
    if (json) {
      print_line(R"({"email":)" + (found->email ? json_text(*found->email) : "null") +
                 R"(,"found":)" + (found->user_id ? "true" : "false") + "}");
      return 0;
    }
    if (!found->user_id || !found->email) {
      print_line(tr(language, "cli.contacts.noUserFound"));
      return 2;
    }
    write_stdout(*found->email + "\n\n" +
                 tr(language, "cli.contacts.addWith", {MessageArg::text("email", *found->email)}) +
                 "\n");
    return 0;
  }
  if (auto* add = std::get_if<contacts_action::Add>(&contacts.action)) {
    auto found = expect<response::ContactSearchResult>(cli_ipc_send_request(
        session->connection,
        request::ContactsSearch{std::string(proto::trim_unicode_whitespace(add->email))}));
    if (!found) return tl::unexpected(found.error());
    if (!found->user_id)
      return tl::unexpected(ClientError::message(tr(language, "cli.contacts.noUserFound")));
    auto ok = expect<response::Ok>(
        cli_ipc_send_request(session->connection, request::ContactsAdd{*found->user_id}));
    if (!ok) return tl::unexpected(ok.error());
    return ok_line("cli.contacts.added");
  }
  if (auto* remove = std::get_if<contacts_action::Remove>(&contacts.action)) {
    auto id = cli_contact_resolve(*session, remove->email);
    if (!id) return tl::unexpected(id.error());
    auto ok = expect<response::Ok>(
        cli_ipc_send_request(session->connection, request::ContactsRemove{*id}));
    if (!ok) return tl::unexpected(ok.error());
    return ok_line("cli.contacts.removed");
  }
  const auto& trust = std::get<contacts_action::Trust>(contacts.action);
  auto id = cli_contact_resolve(*session, trust.email);
  if (!id) return tl::unexpected(id.error());
  auto ok = expect<response::Ok>(
      cli_ipc_send_request(session->connection, request::ContactsSetTrust{*id, !trust.off}));
  if (!ok) return tl::unexpected(ok.error());
  return ok_line(trust.off ? "cli.contacts.untrusted" : "cli.contacts.trusted");
}

// ---- paired ----

struct PairedMatch {
  proto::Uuid device_id;
  std::string display_name;
};

std::vector<PairedMatch> list_find_by_text(const std::vector<proto::IpcPairedDevice>& devices,
                                           std::string_view id) {
  const std::string wanted = unicode_lower(id);
  for (const auto& device : devices) {
    if (unicode_lower(device.display_name) == wanted)
      return {{device.device_id, device.display_name}};
  }
  std::vector<PairedMatch> matches;
  for (const auto& device : devices) {
    if (unicode_lower(device.display_name).find(wanted) != std::string::npos) {
      matches.push_back({device.device_id, device.display_name});
    }
  }
  return matches;
}

// The device id, or the status the process ends with after the printed reason.
tl::expected<std::variant<proto::Uuid, int>, ClientError> cli_paired_resolve(Session& session,
                                                                             std::string_view id,
                                                                             bool json) {
  if (auto parsed = proto::uuid_parse(id)) return *parsed;
  auto list = expect<response::PairedDevices>(
      cli_ipc_send_request(session.connection, request::PairedList{}));
  if (!list) return tl::unexpected(list.error());
  auto matches = list_find_by_text(list->devices, id);
  if (matches.size() == 1) return matches.front().device_id;
  if (matches.empty()) {
    cli_print_error(tr(session.language, "cli.notFound",
                       {MessageArg::text("label", tr(session.language, "cli.label.pairedDevice")),
                        MessageArg::text("target", std::string(id))}),
                    json);
    return 2;
  }
  if (!::isatty(STDIN_FILENO)) {
    std::string listing;
    for (std::size_t i = 0; i < matches.size(); ++i)
      listing += (i ? ", " : "") + matches[i].display_name;
    cli_print_error(
        tr(session.language, "cli.paired.ambiguous",
           {MessageArg::text("target", std::string(id)), MessageArg::text("listing", listing)}),
        json);
    return 2;
  }
  std::vector<PickCandidate> candidates;
  for (const auto& match : matches)
    candidates.push_back({match.device_id, match.display_name});
  auto picked = cli_pick_device(candidates);
  if (!picked) return 1;
  return *picked;
}

Outcome run_paired(const command::Paired& paired, bool json) {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  if (!paired.action || std::holds_alternative<paired_action::List>(*paired.action)) {
    auto list = expect<response::PairedDevices>(
        cli_ipc_send_request(session->connection, request::PairedList{}));
    if (!list) return tl::unexpected(list.error());
    if (json) {
      std::string out;
      proto::encode_to_json(out, list->devices);
      print_line(out);
    } else {
      write_stdout(cli_paired_table_text(list->devices, now_unix_seconds(), language));
    }
    return 0;
  }
  const std::string& id = std::visit(
      [](const auto& a) -> const std::string& {
        if constexpr (requires { a.id; })
          return a.id;
        else {
          static const std::string none;
          return none;
        }
      },
      *paired.action);
  auto resolved = cli_paired_resolve(*session, id, json);
  if (!resolved) return tl::unexpected(resolved.error());
  if (auto* status = std::get_if<int>(&*resolved)) return *status;
  const proto::Uuid device_id = std::get<proto::Uuid>(*resolved);
  if (std::holds_alternative<paired_action::Remove>(*paired.action)) {
    auto ok = expect<response::Ok>(
        cli_ipc_send_request(session->connection, request::PairedRemove{device_id}));
    if (!ok) return tl::unexpected(ok.error());
    print_line(json ? std::string(R"({"status":"ok"})") : tr(language, "cli.paired.removed"));
    return 0;
  }
  const bool on = std::get<paired_action::AutoAccept>(*paired.action).state == OnOff::On;
  auto ok = expect<response::Ok>(
      cli_ipc_send_request(session->connection, request::PairedSetAutoAccept{device_id, on}));
  if (!ok) return tl::unexpected(ok.error());
  print_line(json ? std::string(R"({"auto_accept":)") + (on ? "true" : "false") +
                        R"(,"status":"ok"})"
                  : tr(language, on ? "cli.paired.autoAcceptOn" : "cli.paired.autoAcceptOff"));
  return 0;
}

}  // namespace

Language cli_fetch_language(DaemonConnection& connection) {
  std::optional<std::string> setting;
  if (auto reply = cli_ipc_send_request(connection, request::GetSetting{"language"})) {
    if (auto* value = std::get_if<response::SettingValue>(&*reply)) setting = value->value;
  }
  auto locale = cli_locale_from_env();
  const Language chosen =
      i18n::select_language(setting ? std::optional<std::string_view>(*setting) : std::nullopt,
                            locale ? std::optional<std::string_view>(*locale) : std::nullopt);
  cli_set_output_language(chosen);
  return chosen;
}

tl::expected<proto::Uuid, ClientError> cli_parse_transfer_id(std::string_view text) {
  auto id = proto::uuid_parse(text);
  if (id) return *id;
  return tl::unexpected(ClientError::protocol(
      tr(cli_tr(), "cli.err.invalidTransferId", {MessageArg::text("error", id.error())})));
}

Outcome cli_dispatch(const Cli& cli, bool json) {
  return std::visit(
      [&](const auto& command) -> Outcome {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, command::Status>)
          return run_status(json);
        else if constexpr (std::is_same_v<T, command::Devices>)
          return run_devices(command, json);
        else if constexpr (std::is_same_v<T, command::Send>)
          return run_send(command, json, cli.timeout, cli.verbose);
        else if constexpr (std::is_same_v<T, command::Receive>)
          return run_receive(command, json, cli.verbose);
        else if constexpr (std::is_same_v<T, command::Cancel>)
          return run_transfer_command(command.transfer_id, true, json);
        else if constexpr (std::is_same_v<T, command::Reject>)
          return run_transfer_command(command.transfer_id, false, json);
        else if constexpr (std::is_same_v<T, command::Pair>)
          return run_pair(command, json);
        else if constexpr (std::is_same_v<T, command::Config>)
          return run_config(command, json);
        else if constexpr (std::is_same_v<T, command::Interactive>)
          return tui::tui_run();
        else if constexpr (std::is_same_v<T, command::Login>)
          return sign_in(command.email, json, false);
        else if constexpr (std::is_same_v<T, command::Register>)
          return sign_in(command.email, json, true);
        else if constexpr (std::is_same_v<T, command::Logout>)
          return run_logout(json);
        else if constexpr (std::is_same_v<T, command::Whoami>)
          return run_whoami(json);
        else if constexpr (std::is_same_v<T, command::Contacts>)
          return run_contacts(command, json);
        else if constexpr (std::is_same_v<T, command::Visibility>)
          return run_visibility(command, json);
        else if constexpr (std::is_same_v<T, command::History>)
          return run_history(command, json);
        else if constexpr (std::is_same_v<T, command::Diag>)
          return run_diag(command, json);
        else if constexpr (std::is_same_v<T, command::Push>)
          return run_push(command, json);
        else
          return run_paired(command, json);
      },
      cli.command);
}

}  // namespace orb::cli
