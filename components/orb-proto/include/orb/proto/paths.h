// Where the service keeps its state and where it listens. Every program
// derives both from its environment and the user's folders on its own, so the
// GUI, the command line and the service meet without talking first. Nothing
// here creates a folder or fails: each rule falls back step by step. The
// environment comes in as a value its start-up read once; nothing here reads it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orb::proto {

inline constexpr std::string_view kSocketBaseName = "orb-daemon";
inline constexpr std::string_view kDataDirEnv = "VELTRINO_DATA_DIR";
inline constexpr std::string_view kServiceAppName = "share";

// The variables the rules below start from; none when a variable is not set.
struct PathsEnvironment {
  std::optional<std::string> data_dir;         // VELTRINO_DATA_DIR
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
};

// A variable's value by name; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string_view>(std::string_view)>;

PathsEnvironment paths_environment_read(const EnvironmentLookup& lookup);

// The per-user folders the rules start from, behind a lookup so that each
// fallback can be exercised. A folder that cannot be had is nullopt.
struct KnownFolders {
  std::function<std::optional<std::filesystem::path>()> roaming_app_data;
  std::function<std::optional<std::filesystem::path>()> local_app_data;
  std::function<std::optional<std::filesystem::path>()> profile;
};

// $XDG_DATA_HOME (absolute) or ~/.local/share for both application-data
// folders; $HOME, else the password database, for the profile.
KnownFolders system_known_folders(const PathsEnvironment& environment);

std::filesystem::path paths_default_root(const KnownFolders& folders);

// VELTRINO_DATA_DIR verbatim when present (empty gives an empty path), else the
// default root; "share" is the root itself, any other name a folder in it.
std::filesystem::path paths_app_dir(std::string_view name, const PathsEnvironment& environment,
                                    const KnownFolders& folders);
std::filesystem::path paths_app_dir(std::string_view name, const PathsEnvironment& environment);
std::filesystem::path paths_data_dir(const PathsEnvironment& environment);

// Equality component by component: repeated separators, a trailing separator
// and "." components make no difference; letter case does.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// "orb-daemon" for the default root, else "orb-daemon-" and the first 8 hex
// digits of BLAKE3 over the UTF-8 text of the directory's canonical path (the
// path as given when it cannot be canonicalised).
std::string paths_socket_name_for(const std::filesystem::path& data_dir,
                                  const KnownFolders& folders);
std::string paths_socket_name_for(const std::filesystem::path& data_dir,
                                  const PathsEnvironment& environment);

// The private runtime folder that holds the socket: $XDG_RUNTIME_DIR when it
// is set, absolute, owned by this user with mode 0700 and short enough for a
// socket path; else /tmp/veltrino-<uid>.
std::filesystem::path paths_runtime_dir(const PathsEnvironment& environment);

// The socket path of a data directory, and of the current one.
std::filesystem::path paths_pipe_name_for(const std::filesystem::path& data_dir,
                                          const PathsEnvironment& environment);
std::filesystem::path paths_socket_path(const PathsEnvironment& environment);

}  // namespace orb::proto
