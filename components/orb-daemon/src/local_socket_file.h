// The socket file of the service on disk: its private folder, and a bind that replaces
// a file left behind by an instance that did not stop in order but never one that a
// live listener still serves. The failures are texts for the start-up error.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace orb::daemon {

// The socket's folder must be ours alone: created 0700 when missing, tightened when it
// is ours but open to others, refused when someone else owns it or it is no folder.
tl::expected<void, std::string> local_socket_folder_make_private(
    const std::filesystem::path& folder);

// A close-on-exec, non-blocking Unix stream socket bound to `path`, mode 0600, not yet
// listening. A socket file nobody accepts on is removed and bound again; one with a
// live listener is refused ("another process is already listening on {path}").
tl::expected<int, std::string> local_socket_bind(const std::filesystem::path& path);

}  // namespace orb::daemon
