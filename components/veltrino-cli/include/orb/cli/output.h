// The command line's output: the language of its texts (set once per process from the
// service's setting, the locale the start read from the environment until then), the human and JSON
// forms of errors, status, device lists, progress, completions and transfer failures, and the
// stream each goes to. Renderers build their text as a value; the print functions
// write each line to its stream in one write.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/client/client_error.h"
#include "orb/i18n/language.h"
#include "orb/proto/failure_record.h"
#include "orb/proto/ipc_records.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/paths.h"
#include "orb/proto/transfer_records.h"

namespace orb::cli {

using client::ClientError;
using i18n::Language;

// The first of LC_ALL, LC_MESSAGES and LANG that is set, not empty, not "C" or "POSIX"
// and valid UTF-8; none when no variable qualifies.
std::optional<std::string> cli_locale_from(const proto::EnvironmentLookup& lookup);
// The process-wide locale the start read, before anything is rendered; none until then.
void cli_set_environment_locale(std::optional<std::string> locale);
std::optional<std::string> cli_environment_locale();
// The process-wide output language, or the locale's while it is unset.
Language cli_tr();
// Sets it unless it is set already; returns the language in force.
Language cli_set_output_language(Language language);

std::string cli_render_client_error(const ClientError& error);
ClientError cli_err_unexpected_response();
std::string cli_translate_params(Language language, std::string_view key,
                                 const std::map<std::string, std::string>& params);

// Each returns the whole text with its line ends.
std::string cli_error_text(std::string_view message, bool json);
std::string cli_devices_text(const std::vector<proto::IpcDevice>& devices, bool json,
                             Language language);
std::string cli_status_text(const proto::IpcResponse& reply, bool json, Language language);
std::string cli_uptime_text(std::uint64_t seconds);
// Human: "\r..." with no line end (for standard error); JSON: one line (standard output).
std::string cli_progress_text(const proto::TransferProgress& progress, bool json);
// A human progress line padded with blanks to `drawn`, the width of the line it
// overwrites (a shorter one would leave that line's tail on the terminal); `drawn`
// becomes this line's width.
std::string cli_progress_redraw(std::string line, std::size_t& drawn);
std::string cli_transfer_failure_text(const proto::FailureRecord& record,
                                      const proto::Diagnosis& diagnosis, bool json,
                                      Language language, bool verbose);
std::optional<std::string> cli_print_failure_actions(const proto::Diagnosis& diagnosis,
                                                     Language language);

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

void cli_print_error(std::string_view message, bool json);
void cli_print_devices(const std::vector<proto::IpcDevice>& devices, bool json, Language language);
void cli_render_status(const proto::IpcResponse& reply, bool json, Language language);
void cli_print_progress(const proto::TransferProgress& progress, bool json);
void cli_print_complete(std::string_view message, bool json);
void cli_print_transfer_failure(const proto::FailureRecord& record,
                                const proto::Diagnosis& diagnosis, bool json, Language language,
                                bool verbose);

}  // namespace orb::cli
