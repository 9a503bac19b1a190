/*
 * Sends files or a text to one device and waits until that transfer ends. The steps depend on each
 * other: settle the device id, build the share request, start the transfer, then follow its events
 * by the id the service returned. The device comes from a picker, a UUID or a name. Failures are
 * either returned as a ClientError or printed here with an exit status of their own.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <variant>
#include <vector>

#include "commands/handlers.h"
#include "commands/session.h"
#include "orb/cli/console.h"
#include "text_util.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_read_response;
using client::cli_ipc_send_request;
using client::DaemonConnection;
using client::Deadline;
using i18n::MessageArg;

namespace {

// Prints the message itself and returns a plain status, so the caller can choose the code; 1, 2
// and 3 are in use in this command.
Outcome exit_with_error(std::string_view message, bool json, int status) {
  cli_print_error(message, json);
  return status;
}

// The transfer an event is about; an incoming text is about none.
std::optional<proto::Uuid> share_event_transfer_id(const proto::ShareEvent& event) {
  return std::visit(
      [](const auto& item) -> std::optional<proto::Uuid> {
        // Decided at compile time for each event type, so an event type added later takes part as
        // soon as it has a `transfer_id` field.
        if constexpr (requires { item.transfer_id; })
          return item.transfer_id;
        else
          return std::nullopt;
      },
      event);
}

// Reads until the transfer ends: 0 when complete, 1 when failed, 3 when the recipient rejected it,
// or the read's error. The deadline is one fixed point in time, so progress does not extend it.
Outcome send_wait(DaemonConnection& connection, const proto::Uuid& transfer_id, bool json,
                  bool verbose, Deadline deadline) {
  const Language language = cli_tr();
  while (true) {
    auto message = cli_ipc_read_response(connection, deadline);
    if (!message) return tl::unexpected(message.error());
    // Messages that are not share events give nothing here and are skipped. An event without a
    // transfer id compares unequal to any id, so it is skipped too.
    auto event = share_event_of(*message);
    // Other transfers of the service are not this command's to show.
    if (!event || share_event_transfer_id(*event) != transfer_id) continue;
    if (auto* progress = std::get_if<proto::share_event::TransferProgressed>(&*event)) {
      cli_print_progress(progress->progress, json);
    } else if (auto* complete = std::get_if<proto::share_event::TransferComplete>(&*event)) {
      cli_print_complete(
          tr(language, "cli.send.complete", {MessageArg::text("path", complete->path.string())}),
          json);
      return 0;
    } else if (auto* failed = std::get_if<proto::share_event::TransferFailed>(&*event)) {
      // Moves to a fresh line on standard error before the failure text; JSON output gets no such
      // blank.
      if (!json) write_stderr("\n");
      cli_print_transfer_failure(failed->record, failed->diagnosis, json, language, verbose);
      return 1;
    } else if (std::holds_alternative<proto::share_event::TransferRejected>(*event)) {
      return exit_with_error(tr(language, "cli.send.rejectedByRecipient"), json, 3);
    }
  }
}

// The device whose name equals `to` ignoring case, else the first that contains it.
std::optional<proto::Uuid> match_device(const std::vector<proto::IpcDevice>& devices,
                                        std::string_view to) {
  // Two passes, so an equal name wins wherever it stands in the list: for "mac" with "Mac mini"
  // before "Mac", the second device is chosen. Several partial matches are not reported as
  // ambiguous; the first one is used.
  const std::string wanted = unicode_lower(to);
  for (const auto& device : devices) {
    if (unicode_lower(device.display_name) == wanted) return device.id;
  }
  for (const auto& device : devices) {
    if (unicode_lower(device.display_name).find(wanted) != std::string::npos) return device.id;
  }
  return std::nullopt;
}

}  // namespace

Outcome run_send(const ConnectOptions& connect, const command::Send& send, bool json,
                 std::uint64_t timeout, bool verbose) {
  auto session = open_session(connect);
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
    // The picker needs a terminal. Without one the devices are printed as JSON, whatever `json`
    // says, and status 2 shows that nothing was sent.
    if (!::isatty(STDIN_FILENO)) {
      print_json_line(devices);
      return 2;
    }
    if (devices.empty()) {
      print_line(tr(language, "cli.pick.noDevices"));
      return 2;
    }
    // The four leading spaces leave room for the row number. With columns of 20 and 11 and a space
    // after each, the addresses start after 37 characters.
    std::string list = "    " + pad_right(tr(language, "cli.col.name"), 20) + " " +
                       pad_right(tr(language, "cli.col.source"), 11) + " " +
                       tr(language, "cli.col.addresses") + "\n" + std::string(60, '-') + "\n";
    for (std::size_t i = 0; i < devices.size(); ++i)
      list += cli_format_two_part_line(i + 1, devices[i]) + "\n";
    write_stdout(list + tr(language, "cli.pick.prompt"));
    std::string line;
    // Only a broken stream is an error here. Plain end of input leaves the line empty and lets the
    // parser below judge it.
    if (!std::getline(std::cin, line) && std::cin.bad())
      return tl::unexpected(ClientError::io_text("failed to read standard input"));
    auto picked = cli_parse_pick(line, devices.size());
    if (!picked) return exit_with_error(picked.error(), json, 1);
    // Rows are numbered from 1, so picking 3 selects `devices[2]`.
    device_id = devices[*picked - 1].id;
  } else {
    // Binding the temporary to a const reference keeps it alive to the end of this block.
    const std::string& to = send.to.value_or(std::string());
    // A UUID is taken as it is, without checking that the service currently sees that device.
    if (auto id = proto::uuid_parse(to)) {
      device_id = *id;
    } else {
      auto reply = cli_ipc_send_request(connection, request::Devices{});
      if (!reply) return tl::unexpected(reply.error());
      auto* list = std::get_if<response::Devices>(&*reply);
      // Any reply other than a device list, an error reply included, ends with the same message.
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
  // A text is first written to a file under the temporary folder and then sent like any single
  // file. When a text is given, the files are not looked at.
  if (send.text) {
    auto staged = cli_clipboard_file(std::filesystem::temp_directory_path(), *send.text);
    if (!staged) return tl::unexpected(ClientError::io_text(staged.error()));
    share = proto::share_request::Send{*staged, device_id};
  } else {
    if (send.files.empty()) return exit_with_error(tr(language, "cli.send.noFilesOrText"), json, 1);
    std::vector<std::filesystem::path> absolute;
    for (const auto& path : send.files) {
      std::error_code error;
      // The error_code form reports a failed lookup without throwing. All paths are checked before
      // anything is sent, so one missing path stops the whole command.
      const auto status = std::filesystem::status(path, error);
      if (error || !std::filesystem::exists(status)) {
        return exit_with_error(
            tr(language, "cli.send.pathNotFound", {MessageArg::text("path", path.string())}), json,
            1);
      }
      // The service resolves paths against its own working folder: ours goes with them.
      absolute.push_back(std::filesystem::absolute(path));
    }
    // Only a lone regular file uses the single-file request; a lone folder goes through the list
    // form, as several paths do.
    if (absolute.size() == 1 && std::filesystem::is_regular_file(absolute.front())) {
      share = proto::share_request::Send{absolute.front(), device_id};
    } else {
      share = proto::share_request::SendFiles{absolute, device_id};
    }
  }

  auto reply = cli_ipc_send_request(connection, share_request_to_module_request(share));
  if (!reply) return tl::unexpected(reply.error());
  if (auto* error = std::get_if<response::Error>(&*reply))
    return exit_with_error(error->message, json, 1);
  auto started = share_response_from_module_response(*reply);
  // A reply that does not convert and one of another kind both end up as a null pointer, handled
  // once below.
  auto* transfer =
      started ? std::get_if<proto::share_response::TransferStarted>(&*started) : nullptr;
  if (transfer == nullptr)
    return exit_with_error(tr(language, "cli.err.unexpectedResponseFromDaemon"), json, 1);

  const auto now = std::chrono::steady_clock::now();
  // The time left before the clock's maximum. Adding more than this to `now` would overflow, so
  // the timeout is compared with it first. With a 64-bit nanosecond clock, 30 seconds gives `now`
  // + 30 s, while 10,000,000,000 seconds exceeds the roughly 9.2 billion the clock can hold and
  // leaves the deadline unset.
  const auto limit = std::chrono::steady_clock::time_point::max() - now;
  Deadline deadline;
  if (std::chrono::seconds(timeout) < std::chrono::duration_cast<std::chrono::seconds>(limit)) {
    deadline = now + std::chrono::seconds(timeout);
  }
  // The time counts from here, after the transfer has started, so picking a device does not use it
  // up.
  return send_wait(connection, transfer->transfer_id, json, verbose, deadline);
}

}  // namespace orb::cli
