// What the command line reads from and writes to the user's terminal beyond its
// output streams: the password typed without echo, prompts on the terminal itself,
// the numbered device pick, and the staged file a text is sent as.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/cli/output.h"
#include "orb/proto/ipc_records.h"
#include "orb/proto/uuid.h"

namespace orb::cli {

// One line from /dev/tty with echo off (line editing and Ctrl+C stay on), also when
// standard input is redirected; "\n" goes to standard output afterwards. The terminal's
// settings come back on every path, also when a signal ends the process mid-read. The
// error is the system's description ("unexpected end of file" when input ends first).
tl::expected<std::string, std::string> read_hidden_line();
// Writes the text to /dev/tty.
tl::expected<void, std::string> cli_console_prompt(std::string_view text);
// The prompt, then the hidden line; a failure is "cli.auth.passwordReadFailed".
tl::expected<std::string, ClientError> cli_read_password(std::string_view prompt_key);

struct PickCandidate {
  proto::Uuid device_id;
  std::string display_name;
};

// The 1-based selection, or the error text in the output language.
tl::expected<std::size_t, std::string> cli_parse_pick(std::string_view line, std::size_t count);
std::optional<proto::Uuid> cli_pick_device(const std::vector<PickCandidate>& candidates);
std::string cli_format_two_part_line(std::size_t number, const proto::IpcDevice& device);

// A new folder (mode 0700) named by a fresh UUID inside `base` (created with any
// missing parents), holding ".veltrino-clipboard" (mode 0600, created exclusively,
// never through a link) with the bytes; its path, or the system's error.
tl::expected<std::filesystem::path, std::string> cli_clipboard_file(
    const std::filesystem::path& base, std::string_view bytes);

}  // namespace orb::cli
