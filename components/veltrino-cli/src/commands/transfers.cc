/*
 * Waits for incoming transfers and answers them, rejects or cancels a transfer by its id, and
 * shows or clears the transfer history. Share requests are wrapped into module requests before
 * they are sent, and share events and replies are unwrapped from the module form on the way back.
 * The receive command keeps its one connection for both reading events and sending answers, while
 * the other commands send one request and finish.
 */
#include <filesystem>
#include <iostream>
#include <optional>

#include "commands/handlers.h"
#include "commands/session.h"
#include "orb/proto/unicode_whitespace.h"
#include "tables.h"
#include "text_util.h"

namespace orb::cli {

namespace response = proto::ipc_response;
using client::cli_ipc_read_response;
using client::cli_ipc_send_request;
using i18n::MessageArg;

namespace {

// Ignores case by lowering both sides; an empty part is found in any text.
bool lower_contains(std::string_view text, std::string_view part) {
  return unicode_lower(text).find(unicode_lower(part)) != std::string::npos;
}

// Keeps only the last component of the offered name, so "a/b.txt" and "../b.txt" both become
// "b.txt" inside save_dir. Gives no path when no folder was chosen or when nothing usable is left,
// as with "a/"; the offer can still be accepted, just without a path.
std::optional<std::filesystem::path> save_path_for(
    const std::optional<std::filesystem::path>& save_dir, std::string_view offered_name) {
  if (!save_dir) return std::nullopt;
  const auto last = std::filesystem::path(std::string(offered_name)).filename();
  // "." and ".." would name the folder itself or its parent.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  // The path travels to the service in the Accept request, and a relative one would depend on that
  // process's working directory.
  return std::filesystem::absolute(*save_dir) / last;
}

// Compares with the listed spellings exactly, so the caller trims the answer first. Anything else,
// an empty answer included, counts as no.
bool answer_is_yes(std::string_view answer) {
  for (std::string_view yes : {"y", "Y", "j", "J", "yes", "YES", "ja", "JA"}) {
    if (answer == yes) return true;
  }
  return false;
}

// Two replies count as success: a plain Ok, and a share reply that says a transfer has started.
// The share form is decoded only when the first test fails.
Outcome print_ok(const proto::IpcResponse& reply, std::string_view key, Language language,
                 bool json) {
  const bool ok = std::holds_alternative<response::Ok>(reply) || [&] {
    auto share = share_response_from_module_response(reply);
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

}  // namespace

// Uses the language from cli_tr because run_transfer_command parses the id before it has a
// session.
tl::expected<proto::Uuid, ClientError> cli_parse_transfer_id(std::string_view text) {
  auto id = proto::uuid_parse(text);
  if (id) return *id;
  return tl::unexpected(ClientError::protocol(
      tr(cli_tr(), "cli.err.invalidTransferId", {MessageArg::text("error", id.error())})));
}

// Handles messages until a transfer ends: 0 for the first one that completes, 1 for the first that
// fails. Rejecting an offer does not end the wait. A failed read or send returns its ClientError.
Outcome run_receive(const ConnectOptions& connect, const command::Receive& receive, bool json,
                    bool verbose) {
  auto session = open_session(connect);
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
      // The terminal-safe forms are for display only; the sender match and the save path work on
      // the offer's own fields.
      const std::string name = terminal_safe(cli_offer_display_name(offer.file_name));
      const std::string sender = terminal_safe(offer.sender_name);
      const std::string size = std::to_string(offer.file_size);
      bool accept = false;
      bool announce_reject = true;
      if (receive.accept_all) {
        accept = true;
      } else if (!receive.from && json) {
        // JSON output has no prompt, so without accept_all or a sender to match, accept stays
        // false and the offer is rejected.
        announce_reject = false;
      } else if (!receive.from) {
        write_stdout(tr(language, "cli.receive.acceptPrompt",
                        {MessageArg::text("name", name), MessageArg::text("size", size),
                         MessageArg::text("sender", sender)}));
        std::string line;
        // End of input is no error: it leaves an empty answer, which rejects the offer. A last "y"
        // without a line end still accepts, because getline succeeds when it has read at least one
        // character.
        if (!std::getline(std::cin, line)) {
          if (std::cin.bad())
            return tl::unexpected(ClientError::io_text("failed to read standard input"));
          line.clear();
        }
        accept = answer_is_yes(proto::trim_unicode_whitespace(line));
      } else {
        const std::string& from = *receive.from;
        // Accepts on any of three matches: an empty text, a part of the sender's name in any case,
        // or the start of the device id. The id comparison is case-sensitive, so the prefix has to
        // be written the way uuid_to_string writes it.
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
      auto reply = cli_ipc_send_request(connection, share_request_to_module_request(answer));
      if (!reply) return tl::unexpected(reply.error());
      // An error reply concerns this one answer, so it is printed and the wait goes on; only a
      // failed exchange ends the command.
      if (auto* error = std::get_if<response::Error>(&*reply))
        cli_print_error(error->message, json);
    } else if (auto* progress = std::get_if<proto::share_event::TransferProgressed>(&*event)) {
      cli_print_progress(progress->progress, json);
    } else if (auto* complete = std::get_if<proto::share_event::TransferComplete>(&*event)) {
      // JSON gets the path unchanged, since cli_print_complete escapes it there; the terminal gets
      // the safe form.
      cli_print_complete(
          tr(language, "cli.receive.received",
             {MessageArg::text(
                 "path", json ? complete->path.string() : terminal_safe(complete->path.string()))}),
          json);
      return 0;
    } else if (auto* failed = std::get_if<proto::share_event::TransferFailed>(&*event)) {
      // The progress line is left open after each redraw, so it has to be ended before the failure
      // text starts.
      if (!json) write_stderr("\n");
      cli_print_transfer_failure(failed->record, failed->diagnosis, json, language, verbose);
      return 1;
    }
  }
}

// Parses the id first, so a malformed one fails without connecting. The cancel flag picks both the
// request and the matching confirmation text.
Outcome run_transfer_command(const ConnectOptions& connect, std::string_view text, bool cancel,
                             bool json) {
  auto id = cli_parse_transfer_id(text);
  if (!id) return tl::unexpected(id.error());
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  proto::ShareRequest share = cancel
                                  ? proto::ShareRequest(proto::share_request::CancelTransfer{*id})
                                  : proto::ShareRequest(proto::share_request::Reject{*id});
  auto reply = cli_ipc_send_request(session->connection, share_request_to_module_request(share));
  if (!reply) return tl::unexpected(reply.error());
  return print_ok(*reply, cancel ? "cli.transfer.cancelled" : "cli.transfer.rejected",
                  session->language, json);
}

Outcome run_history(const ConnectOptions& connect, const command::History& history, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  if (history.clear) {
    auto ok = expect<response::Ok>(cli_ipc_send_request(
        session->connection,
        share_request_to_module_request(proto::share_request::ClearTransferHistory{})));
    if (!ok) return tl::unexpected(ok.error());
    print_line(json ? std::string(R"({"status":"ok"})") : tr(language, "cli.history.cleared"));
    return 0;
  }
  auto reply = cli_ipc_send_request(
      session->connection,
      share_request_to_module_request(proto::share_request::TransferHistory{}));
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tl::unexpected(ClientError::message(error->message));
  // Must outlive the result pointer below, which points into it. An undecodable reply and a share
  // reply of another kind both end as the unexpected-reply error.
  auto share = share_response_from_module_response(*reply);
  auto* result =
      share ? std::get_if<proto::share_response::TransferHistoryResult>(&*share) : nullptr;
  if (result == nullptr) return tl::unexpected(cli_err_unexpected_response());
  if (json) {
    write_stdout(cli_history_json(result->transfers));
  } else if (result->transfers.empty()) {
    print_line(tr(language, "cli.history.none"));
  } else {
    // Collected first and written with one call, so other output cannot land between the entries.
    std::string out;
    for (const auto& entry : result->transfers)
      out += cli_print_history(entry, language) + "\n";
    write_stdout(out);
  }
  return 0;
}

}  // namespace orb::cli
