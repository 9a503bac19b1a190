// Starting the service when a client finds none: orb-daemon beside the running
// executable, else the first on PATH, started in a session of its own (so a Ctrl+C at
// the terminal that ran the command never reaches it) with standard input, output and
// error on /dev/null and no other descriptor of ours. The socket is then probed up to
// 25 times, 200 ms apart; a service that stays silent is left running.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <tl/expected.hpp>
#include <vector>

#include "orb/client/daemon_connection.h"

namespace orb::client {

inline constexpr std::string_view kNoAutospawnVariable = "VELTRINO_NO_AUTOSPAWN";

// The program to start: the sibling of `own_executable` when it exists, else the
// first executable "orb-daemon" in the folders of `path_variable`.
std::optional<std::filesystem::path> locate_daemon(
    const std::optional<std::filesystem::path>& own_executable,
    std::optional<std::string_view> path_variable);

// This program's own file, links resolved; none when /proc cannot say.
std::optional<std::filesystem::path> own_executable();

// Starts `program` with `args` in a session of its own, standard input, output and error
// on /dev/null and no other descriptor of ours, with our environment. The child's pid,
// or the errno of the failed start. The caller reaps the child (or lets it be reaped).
tl::expected<pid_t, int> spawn_detached(const std::filesystem::path& program,
                                        const std::vector<std::string>& args = {});

// True when a service this call started answered on the socket; false at once when the
// options forbid starting one.
bool cli_ensure_daemon(const ConnectOptions& options);

}  // namespace orb::client
