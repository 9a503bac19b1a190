/*
 * Pairs with another device by PIN and manages the devices already paired. Pairing is a
 * conversation: after the first reply the handler stays in a loop that reads events and replies
 * from one connection, asks the user to compare words, sends the answer and waits for the result.
 * Managing is plain request and reply, preceded by turning the text the user typed into a device
 * id.
 */
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <variant>
#include <vector>

#include "commands/handlers.h"
#include "commands/session.h"
#include "orb/cli/console.h"
#include "orb/proto/unicode_whitespace.h"
#include "tables.h"
#include "text_util.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_read_response;
using client::Deadline;
using client::cli_ipc_send_request;
using client::cli_ipc_write_request;
using i18n::MessageArg;

namespace {

std::int64_t now_unix_seconds() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A system clock set before 1970 gives a negative count, which is raised to 0.
  return now < 0 ? 0 : now;
}

// Owns a copy of the name, so a match stays valid after the device list it came from is gone.
struct PairedMatch {
  proto::Uuid device_id;
  std::string display_name;
};

// Looks for an equal name first, ignoring case, and only then for names containing the text. With
// devices "Desk" and "Desk Lamp", the text "desk" gives just the first, while "des" gives both.
// Without the first pass, a device whose name is part of another's could not be named
// unambiguously. Among equal names the first in the list wins.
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
  // Text that parses as a UUID is used as it is, without asking the service whether such a device
  // is paired.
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
  // Without a terminal there is nobody to ask, so an ambiguous text is refused with status 2 and
  // the candidates are listed, as in "Desk, Desk Lamp".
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
  // No choice made ends with status 1, distinct from the 2 of an unknown or ambiguous text.
  if (!picked) return 1;
  return *picked;
}

// How long the result of a pairing may lag behind the refusal of its answer.
constexpr std::chrono::seconds kResultAfterRefusal{5};

}  // namespace

// With a PIN this side joins a pairing; without one it creates a pairing and shows the PIN. From
// the loop on, both sides behave alike. Status 0 is returned only for a result that carries no
// error and a paired peer.
Outcome run_pair(const ConnectOptions& connect, const command::Pair& pair, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  auto& connection = session->connection;
  auto reply = pair.pin ? cli_ipc_send_request(connection, request::PinJoin{*pair.pin})
                        : cli_ipc_send_request(connection, request::PinCreate{});
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  // The PIN has to be shown before the loop starts, because the other device needs it to join.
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
  // The service writes events and replies separately, so the pairing's result may come
  // after the refusal of an answer the pairing no longer waited for (it had ended). Such
  // a refusal is held while the result is waited for, a few seconds at most.
  bool answer_sent = false;
  std::optional<ClientError> answer_refused;
  // No time is set at first, since people may take long to enter a PIN; only a refused answer sets
  // one.
  Deadline deadline;
  while (true) {
    auto message = cli_ipc_read_response(connection, deadline);
    // Once a refusal is held, it is reported in place of the read's own error, because it says
    // more about why no result came.
    if (!message) return tl::unexpected(answer_refused ? *answer_refused : message.error());
    if (auto* reply_message = std::get_if<proto::IpcResponse>(&message->data)) {
      if (auto* error = std::get_if<response::Error>(reply_message)) {
        // An error before any answer was sent cannot be the refusal of one, and a second error
        // adds nothing to wait for, so both end the command at once.
        if (!answer_sent || answer_refused) return tl::unexpected(ClientError::message(error->message));
        answer_refused = ClientError::message(error->message);
        deadline = std::chrono::steady_clock::now() + kResultAfterRefusal;
      }
      // Other replies need no action: the outcome arrives as an event.
      continue;
    }
    const auto& event = std::get<proto::IpcEvent>(message->data);
    if (auto* sas = std::get_if<proto::ipc_event::PinSasReady>(&event)) {
      // JSON output carries the words, as in {"sas":["one","two"]}, and no prompt, but the answer
      // is still read from standard input below.
      if (json) {
        std::string out = R"({"sas":[)";
        for (std::size_t i = 0; i < sas->words.size(); ++i)
          out += (i ? "," : "") + json_text(sas->words[i]);
        print_line(out + "]}");
      } else {
        std::string words;
        // The words pass through `terminal_safe` because they go to the terminal as text.
        for (std::size_t i = 0; i < sas->words.size(); ++i)
          words += (i ? " " : "") + terminal_safe(sas->words[i]);
        print_line(tr(language, "cli.pair.compare", {MessageArg::text("words", words)}));
        write_stdout(tr(language, "cli.pair.sasPrompt"));
      }
      std::string line;
      bool matches = false;
      // End of input with nothing typed counts as a refusal and is still sent below. A last line
      // without a newline, such as "y" at end of input, is a normal answer. A broken stream ends
      // the command with no answer sent.
      if (!std::getline(std::cin, line) && line.empty()) {
        if (std::cin.bad())
          return tl::unexpected(ClientError::io_text("failed to read standard input"));
        if (!json) print_line(tr(language, "cli.pair.sasNoAnswer"));
      } else {
        // Only "y" and "yes" accept, after trimming and ASCII lowercasing: " YES " passes, while
        // "yeah" or an empty line refuses.
        std::string answer(proto::trim_unicode_whitespace(line));
        for (char& c : answer)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        matches = answer == "y" || answer == "yes";
      }
      if (!matches && !json) print_line(tr(language, "cli.pair.sasRefused"));
      // The answer is only written here; its reply is picked up by the loop, where it may arrive
      // before or after the result event.
      if (auto written = cli_ipc_write_request(
              connection, request::PinConfirmSas{sas->peer_device_id, matches});
          !written) {
        return tl::unexpected(written.error());
      }
      answer_sent = true;
    } else if (auto* result = std::get_if<proto::ipc_event::PinPairingResult>(&event)) {
      if (result->error) {
        return tl::unexpected(ClientError::message(
            tr(language, "cli.pair.notConfirmed", {MessageArg::text("error", *result->error)})));
      }
      // A result can come without an error and still leave the peer unpaired; that is reported as
      // a refusal.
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

// No action means list. The other actions first resolve the typed text to a device id, then send
// one change request.
Outcome run_paired(const ConnectOptions& connect, const command::Paired& paired, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  if (!paired.action || std::holds_alternative<paired_action::List>(*paired.action)) {
    auto list = expect<response::PairedDevices>(
        cli_ipc_send_request(session->connection, request::PairedList{}));
    if (!list) return tl::unexpected(list.error());
    if (json) {
      print_json_line(list->devices);
    } else {
      write_stdout(cli_paired_table_text(list->devices, now_unix_seconds(), language));
    }
    return 0;
  }
  // The result is a reference into `paired.action`, which outlives this function's use of it. The
  // visitor must compile for every action, List included, though List has already returned.
  const std::string& id = std::visit(
      [](const auto& a) -> const std::string& {
        if constexpr (requires { a.id; })
          return a.id;
        else {
          // Static, because the lambda returns a reference that must outlive its call.
          static const std::string none;
          return none;
        }
      },
      *paired.action);
  auto resolved = cli_paired_resolve(*session, id, json);
  if (!resolved) return tl::unexpected(resolved.error());
  // A status means the reason has already been printed, so it is returned as it is; returning a
  // ClientError would print a second message.
  if (auto* status = std::get_if<int>(&*resolved)) return *status;
  const proto::Uuid device_id = std::get<proto::Uuid>(*resolved);
  if (std::holds_alternative<paired_action::Remove>(*paired.action)) {
    auto ok = expect<response::Ok>(
        cli_ipc_send_request(session->connection, request::PairedRemove{device_id}));
    if (!ok) return tl::unexpected(ok.error());
    print_line(json ? std::string(R"({"status":"ok"})") : tr(language, "cli.paired.removed"));
    return 0;
  }
  // List and Remove are done by now, so only the auto-accept action can be left.
  const bool on = std::get<paired_action::AutoAccept>(*paired.action).state == OnOff::On;
  auto ok = expect<response::Ok>(
      cli_ipc_send_request(session->connection, request::PairedSetAutoAccept{device_id, on}));
  if (!ok) return tl::unexpected(ok.error());
  print_line(json ? std::string(R"({"auto_accept":)") + (on ? "true" : "false") +
                        R"(,"status":"ok"})"
                  : tr(language, on ? "cli.paired.autoAcceptOn" : "cli.paired.autoAcceptOff"));
  return 0;
}

}  // namespace orb::cli
