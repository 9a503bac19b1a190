/*
 * Decides the output language and turns errors, devices, status, progress and failures into text
 * or JSON. Building and printing are kept apart: the text functions return strings, and the print
 * functions pass them to the two standard streams. One mutex guards both streams and the width of
 * the progress line, so that a redraw knows what the last one left on screen. The language comes
 * from the environment until it is set once, after which it stays for the process.
 */
#include "orb/cli/output.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "orb/i18n/i18n.h"
#include "orb/proto/json_writer.h"
#include "orb/proto/record_encode.h"
#include "orb/proto/utf8.h"
#include "text_util.h"

namespace orb::cli {
namespace {

using i18n::MessageArg;

// 0 unset, else the language + 1; written once.
std::atomic<int> g_output_language{0};

// The width of the progress line on standard error; 0 once a line end closed it.
std::size_t g_progress_width = 0;

std::string rule(std::size_t width) {
  return std::string(width, '-');
}

// Gives the tag of the alternative the action holds, so each alternative needs a kTag. The tag
// also forms part of the translation key for the action's label.
std::string action_type(const proto::Action& action) {
  return std::visit([](const auto& a) { return std::string(std::decay_t<decltype(a)>::kTag); },
                    action);
}

std::string quoted_escaped(std::string_view text) {
  std::string out;
  proto::json_append_string(out, text);
  return out;
}

// A failed state carries its message in quotes, as in Failed("disk full"); other states are just
// their name.
std::string state_text(const proto::TransferState& state) {
  if (state.kind == proto::TransferState::Kind::Failed) {
    return "Failed(" + quoted_escaped(state.failed_message) + ")";
  }
  return std::string(proto::transfer_state_name(state.kind));
}

// Created on first use, so it is ready whenever the first write happens. Standard output and
// standard error share it.
std::mutex& stream_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex g_locale_mutex;
std::optional<std::string> g_environment_locale;

}  // namespace

// The first usable variable wins, in the order listed. One that is empty, "C", "POSIX" or not
// valid UTF-8 is passed over, so LC_ALL=C with LANG=de_DE.UTF-8 gives "de_DE.UTF-8".
std::optional<std::string> cli_locale_from(const proto::EnvironmentLookup& lookup) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = lookup(name);
    if (!value) continue;
    const std::string_view text = *value;
    if (text.empty() || text == "C" || text == "POSIX" || !proto::utf8_is_valid(text)) continue;
    return std::string(text);
  }
  return std::nullopt;
}

void cli_set_environment_locale(std::optional<std::string> locale) {
  const std::lock_guard lock(g_locale_mutex);
  g_environment_locale = std::move(locale);
}

// Returns a copy made under the lock, so a later change cannot affect the caller's value.
std::optional<std::string> cli_environment_locale() {
  const std::lock_guard lock(g_locale_mutex);
  return g_environment_locale;
}

// Before a language is set, it is worked out from the environment on each call and not stored, so
// an early error text does not block the later choice.
Language cli_tr() {
  const int set = g_output_language.load();
  if (set != 0) return static_cast<Language>(set - 1);
  const auto locale = cli_environment_locale();
  return i18n::select_language(std::nullopt,
                               locale ? std::optional<std::string_view>(*locale) : std::nullopt);
}

Language cli_set_output_language(Language language) {
  int expected = 0;
  // Succeeds only while the value is still 0. Adding 1 keeps a language numbered 0 apart from
  // unset. A second call changes nothing, and the return value is the language in force, not
  // necessarily the one passed in.
  g_output_language.compare_exchange_strong(expected, static_cast<int>(language) + 1);
  return cli_tr();
}

std::string cli_render_client_error(const ClientError& error) {
  const Language language = cli_tr();
  switch (error.kind) {
    case ClientError::Kind::DaemonNotRunning:
      return i18n::i18n_text(language, "cli.err.daemonNotRunning");
    case ClientError::Kind::Io:
      return i18n::i18n_translate(language, "cli.err.io", {MessageArg::text("error", error.text)});
    case ClientError::Kind::Protocol:
      return i18n::i18n_translate(language, "cli.err.protocol",
                                  {MessageArg::text("error", error.text)});
    // The text is already a finished message, so it gets no translation or frame.
    case ClientError::Kind::Message:
      return error.text;
    case ClientError::Kind::TimedOut:
      return i18n::i18n_text(language, "cli.err.timeout");
  }
  // Reached only when kind holds none of the listed values.
  return error.text;
}

ClientError cli_err_unexpected_response() {
  return ClientError::protocol(i18n::i18n_text(cli_tr(), "cli.err.unexpectedResponse"));
}

std::string cli_translate_params(Language language, std::string_view key,
                                 const std::map<std::string, std::string>& params) {
  // Each parameter's name becomes the argument name the translated text refers to.
  std::vector<MessageArg> arguments;
  for (const auto& [name, value] : params)
    arguments.push_back(MessageArg::text(name, value));
  return i18n::i18n_translate(language, key, arguments);
}

std::string cli_error_text(std::string_view message, bool json) {
  if (json) {
    std::string out = "{\"error\":";
    proto::json_append_string(out, message);
    return out + "}\n";
  }
  return i18n::i18n_translate(cli_tr(), "cli.errorPrefix",
                              {MessageArg::text("message", std::string(message))}) +
         "\n";
}

std::string cli_devices_text(const std::vector<proto::IpcDevice>& devices, bool json,
                             Language language) {
  if (json) {
    std::string out;
    proto::encode_to_json(out, devices);
    return out + "\n";
  }
  // Only the readable form has a text for no devices; the JSON form encodes the empty list.
  if (devices.empty()) return i18n::i18n_text(language, "cli.devices.none") + "\n";
  std::string out = pad_right(i18n::i18n_text(language, "cli.col.name"), 20) + " " +
                    i18n::i18n_text(language, "cli.col.addresses") + "\n" + rule(60) + "\n";
  for (const auto& device : devices) {
    std::string addresses;
    for (std::size_t i = 0; i < device.addresses.size(); ++i) {
      if (i) addresses += ", ";
      addresses += device.addresses[i];
    }
    out +=
        pad_right(terminal_safe(device.display_name), 20) + " " + terminal_safe(addresses) + "\n";
  }
  return out;
}

// Leaves out leading units that are zero but keeps the later ones: 3725 gives "1h 2m 5s", 3600
// gives "1h 0m 0s" and 65 gives "1m 5s".
std::string cli_uptime_text(std::uint64_t seconds) {
  const auto h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (seconds >= 3600)
    return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
  if (seconds >= 60) return std::to_string(m) + "m " + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// JSON encodes whatever reply is given. The readable form needs a snapshot and is empty for any
// other reply, in which case cli_render_status prints nothing.
std::string cli_status_text(const proto::IpcResponse& reply, bool json, Language language) {
  if (json) {
    std::string out;
    proto::ipc_response_to_json(out, reply);
    return out + "\n";
  }
  const auto* snapshot_reply = std::get_if<proto::ipc_response::Snapshot>(&reply);
  if (snapshot_reply == nullptr) return {};
  const auto& snapshot = snapshot_reply->snapshot;
  auto line = [&](std::string_view key, std::string_view value) {
    return pad_right(i18n::i18n_text(language, key), 15) + std::string(value) + "\n";
  };
  std::string out = line("status.device", terminal_safe(snapshot.display_name));
  out += i18n::i18n_translate(
             language, "status.devices",
             {MessageArg::number("count", static_cast<std::int64_t>(snapshot.devices.size()))}) +
         "\n";
  // From here on, values the snapshot leaves empty or unset drop their whole line instead of
  // showing a blank.
  if (!snapshot.connectivity.empty()) out += line("status.connectivity", snapshot.connectivity);
  if (!snapshot.visibility.empty()) out += line("status.visibility", snapshot.visibility);
  if (snapshot.announce_failure) {
    out += i18n::i18n_translate(language, "status.announceFailed",
                                {MessageArg::text("error", terminal_safe(*snapshot.announce_failure))}) +
           "\n";
  }
  if (snapshot.network_ssid) out += line("status.wifi", terminal_safe(*snapshot.network_ssid));
  out += line("status.uptime", cli_uptime_text(snapshot.health.uptime_secs));
  if (snapshot.health.memory_rss_bytes) {
    // Bytes are divided by 1048576, so 52428800 becomes 50 before formatting.
    out += line(
        "status.memory",
        one_decimal(static_cast<double>(*snapshot.health.memory_rss_bytes) / 1048576.0) + " MB");
  }
  if (!snapshot.health.subsystems.empty()) {
    out += "\n" + i18n::i18n_text(language, "status.subsystems") + "\n";
    out += "  " + pad_right(i18n::i18n_text(language, "status.col.name"), 20) + " " +
           pad_right(i18n::i18n_text(language, "status.col.state"), 12) + " " +
           pad_left(i18n::i18n_text(language, "status.col.lastBeat"), 12) + " " +
           pad_left(i18n::i18n_text(language, "status.col.restarts"), 10) + "\n";
    for (const auto& subsystem : snapshot.health.subsystems) {
      // The beat age is padded to 10 and followed by "ms", which makes the 12 columns of its
      // heading. Change the two together.
      out += "  " + pad_right(subsystem.name, 20) + " " + pad_right(subsystem.state, 12) + " " +
             pad_left(std::to_string(subsystem.last_beat_age_ms), 10) + "ms " +
             pad_left(std::to_string(subsystem.restarts), 10);
      if (subsystem.diagnosis) {
        out += " — " + cli_translate_params(language, subsystem.diagnosis->title_key,
                                            subsystem.diagnosis->params);
      }
      out += "\n";
    }
  }
  return out;
}

// The readable form starts with a carriage return and has no line end, so the next one draws over
// it. Percent uses confirmed bytes and the estimate uses transferred bytes: with 1000 in total,
// 250 confirmed, 400 transferred and a speed of 100, it shows 25 percent and 6s.
std::string cli_progress_text(const proto::TransferProgress& progress, bool json) {
  if (json) {
    std::string out;
    proto::encode_to_json(out, progress);
    return out + "\n";
  }
  const Language language = cli_tr();
  // An empty transfer shows 0 percent instead of dividing by zero.
  const double percent = progress.total_bytes == 0
                             ? 0.0
                             : static_cast<double>(progress.bytes_confirmed) /
                                   static_cast<double>(progress.total_bytes) * 100.0;
  const double speed = static_cast<double>(progress.speed_bps) / 1048576.0;
  std::string estimate;
  // Guards the division against a zero speed and the unsigned subtraction against wrapping. The
  // estimate is cut to whole seconds.
  if (progress.speed_bps != 0 && progress.total_bytes > progress.bytes_transferred) {
    estimate =
        " " + i18n::i18n_text(language, "common.eta") + " " +
        std::to_string((progress.total_bytes - progress.bytes_transferred) / progress.speed_bps) +
        "s";
  }
  return "\r" + one_decimal(percent) + "% (" + std::to_string(progress.bytes_confirmed) + "/" +
         std::to_string(progress.total_bytes) + " " + i18n::i18n_text(language, "common.bytes") +
         ") " + one_decimal(speed) + " MB/s" + estimate + " " + state_text(progress.state) + "    ";
}

// Gives advice from the first action alone, or none when the diagnosis has no actions.
std::optional<std::string> cli_print_failure_actions(const proto::Diagnosis& diagnosis,
                                                     Language language) {
  if (diagnosis.actions.empty()) return std::nullopt;
  const std::string type = action_type(diagnosis.actions.front());
  const std::string label = i18n::i18n_text(language, "action." + type + ".label");
  // These labels are shown as they stand, while other actions are placed inside a "try this" text,
  // except for sending logs, which has its own hint.
  if (type == "check_other_device_awake" || type == "check_same_network" ||
      type == "turn_on_bluetooth") {
    return label;
  }
  if (type == "send_logs") return i18n::i18n_text(language, "cli.failure.sendLogsHint");
  return i18n::i18n_translate(language, "cli.failure.tryAction",
                              {MessageArg::text("action", label)});
}

std::string cli_transfer_failure_text(const proto::FailureRecord& record,
                                      const proto::Diagnosis& diagnosis, bool json,
                                      Language language, bool verbose) {
  if (json) {
    std::string out = "{\"diagnosis\":";
    proto::diagnosis_to_json(out, diagnosis);
    out += ",\"record\":";
    proto::failure_record_to_json(out, record);
    return out + "}\n";
  }
  std::string out = "error: " + std::string(proto::error_code_as_str(record.code)) + " — " +
                    cli_translate_params(language, diagnosis.title_key, diagnosis.params) + "\n" +
                    cli_translate_params(language, diagnosis.body_key, diagnosis.params);
  if (auto advice = cli_print_failure_actions(diagnosis, language)) out += "\n" + *advice;
  // The chain is technical detail, so it appears only on request and only when there is one.
  if (verbose && !record.chain.empty()) {
    out += "\n" + i18n::i18n_text(language, "cli.failure.chainHeader");
    for (std::size_t i = 0; i < record.chain.size(); ++i) {
      // Each entry is indented two spaces more than the one before: 2 for the first, 4 for the
      // second, 6 for the third.
      out += "\n" + std::string(2 * (i + 1), ' ') + record.chain[i];
    }
  }
  return out + "\n";
}

// The lock keeps one text whole when several threads print. The flush makes a prompt without a
// line end appear before the program waits for input.
void write_stdout(std::string_view text) {
  std::lock_guard lock(stream_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::lock_guard lock(stream_mutex());
  // A line end closes the progress line, so the next redraw has nothing old to cover.
  if (text.find('\n') != std::string_view::npos) g_progress_width = 0;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void cli_print_error(std::string_view message, bool json) {
  write_stderr(cli_error_text(message, json));
}

void cli_print_devices(const std::vector<proto::IpcDevice>& devices, bool json, Language language) {
  write_stdout(cli_devices_text(devices, json, language));
}

void cli_render_status(const proto::IpcResponse& reply, bool json, Language language) {
  auto text = cli_status_text(reply, json, language);
  if (!text.empty()) write_stdout(text);
}

// Pads a line with spaces until it covers the widest one drawn so far. With drawn at 30 and a line
// of 24 characters, 6 spaces are added and drawn stays 30; a line of 35 gets none and raises drawn
// to 35.
std::string cli_progress_redraw(std::string line, std::size_t& drawn) {
  std::size_t width = 0;
  for (const char c : line) {
    // Characters, not bytes: a UTF-8 continuation byte adds none; the carriage return
    // takes no column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') ++width;
  }
  if (width < drawn) line.append(drawn - width, ' ');
  drawn = std::max(width, drawn);
  return line;
}

void cli_print_progress(const proto::TransferProgress& progress, bool json) {
  auto text = cli_progress_text(progress, json);
  if (json) {
    write_stdout(text);
    return;
  }
  // Locks here instead of calling write_stderr, because the width has to be read and updated
  // together with the write. The mutex is not recursive, so calling write_stderr while holding it
  // would deadlock.
  std::lock_guard lock(stream_mutex());
  text = cli_progress_redraw(std::move(text), g_progress_width);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void cli_print_complete(std::string_view message, bool json) {
  if (json) {
    std::string out = "{\"message\":";
    proto::json_append_string(out, message);
    write_stdout(out + ",\"status\":\"complete\"}\n");
    return;
  }
  // Ends the open progress line on standard error and resets its width, so the message on standard
  // output starts on a fresh line.
  write_stderr("\n");
  write_stdout(std::string(message) + "\n");
}

void cli_print_transfer_failure(const proto::FailureRecord& record,
                                const proto::Diagnosis& diagnosis, bool json, Language language,
                                bool verbose) {
  // The failure goes to standard error in its JSON form too, unlike progress and completion, whose
  // JSON goes to standard output.
  write_stderr(cli_transfer_failure_text(record, diagnosis, json, language, verbose));
}

}  // namespace orb::cli
