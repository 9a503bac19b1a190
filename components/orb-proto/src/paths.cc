#include "orb/proto/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "orb/proto/blake3.h"
#include "orb/proto/utf8.h"

namespace fs = std::filesystem;

namespace orb::proto {
namespace {

// A sun_path holds 108 bytes including the terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = 107;
// "/" plus the longest socket name.
constexpr std::size_t kSocketNameRoom = 1 + 10 + 1 + 8;

std::optional<fs::path> absolute_from(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> home_folder(const PathsEnvironment& environment) {
  if (auto home = absolute_from(environment.home)) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> xdg_data_home(const PathsEnvironment& environment) {
  if (auto data_home = absolute_from(environment.xdg_data_home)) return data_home;
  if (auto home = home_folder(environment)) return *home / ".local" / "share";
  return std::nullopt;
}

// Path components that name something: no empty trailing component, no ".".
std::vector<std::string> significant_components(const fs::path& path) {
  std::vector<std::string> components;
  for (const auto& component : path) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    components.push_back(text);
  }
  return components;
}

bool private_folder_of_ours(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 0777) == 0700;
}

}  // namespace

PathsEnvironment paths_environment_read(const EnvironmentLookup& lookup) {
  const auto text = [&lookup](std::string_view name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  return PathsEnvironment{text(kDataDirEnv), text("HOME"), text("XDG_DATA_HOME"),
                          text("XDG_CONFIG_HOME"), text("XDG_RUNTIME_DIR")};
}

KnownFolders system_known_folders(const PathsEnvironment& environment) {
  auto data = [environment] { return xdg_data_home(environment); };
  return KnownFolders{data, data, [environment] { return home_folder(environment); }};
}

fs::path paths_default_root(const KnownFolders& folders) {
  auto roaming = folders.roaming_app_data ? folders.roaming_app_data() : std::nullopt;
  auto local = folders.local_app_data ? folders.local_app_data() : std::nullopt;
  if (roaming && local) return *roaming / "veltrino" / "veltrino" / "data";
  if (auto profile = folders.profile ? folders.profile() : std::nullopt) {
    return *profile / ".veltrino";
  }
  return fs::path(".veltrino");
}

fs::path paths_app_dir(std::string_view name, const PathsEnvironment& environment,
                       const KnownFolders& folders) {
  const auto& override_root = environment.data_dir;
  const fs::path root = override_root ? fs::path(*override_root) : paths_default_root(folders);
  if (name == kServiceAppName) return root;
  return root / fs::path(std::string(name));
}

fs::path paths_app_dir(std::string_view name, const PathsEnvironment& environment) {
  return paths_app_dir(name, environment, system_known_folders(environment));
}

fs::path paths_data_dir(const PathsEnvironment& environment) {
  return paths_app_dir(kServiceAppName, environment);
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  if (a.is_absolute() != b.is_absolute()) return false;
  return significant_components(a) == significant_components(b);
}

std::string paths_socket_name_for(const fs::path& data_dir, const KnownFolders& folders) {
  std::string name(kSocketBaseName);
  if (paths_equal(data_dir, paths_default_root(folders))) return name;

  std::string text = data_dir.native();
  if (char* resolved = ::realpath(data_dir.c_str(), nullptr)) {
    text = resolved;
    std::free(resolved);
  }
  const auto digest = blake3_hash(utf8_lossy(text));
  name += '-';
  name += blake3_hex(digest).substr(0, 8);
  return name;
}

std::string paths_socket_name_for(const fs::path& data_dir, const PathsEnvironment& environment) {
  return paths_socket_name_for(data_dir, system_known_folders(environment));
}

fs::path paths_runtime_dir(const PathsEnvironment& environment) {
  if (auto runtime = absolute_from(environment.xdg_runtime_dir)) {
    if (runtime->native().size() + kSocketNameRoom <= kMaxSocketPathBytes &&
        private_folder_of_ours(*runtime)) {
      return *runtime;
    }
  }
  return fs::path("/tmp") / ("veltrino-" + std::to_string(getuid()));
}

fs::path paths_pipe_name_for(const fs::path& data_dir, const PathsEnvironment& environment) {
  return paths_runtime_dir(environment) / paths_socket_name_for(data_dir, environment);
}

fs::path paths_socket_path(const PathsEnvironment& environment) {
  return paths_pipe_name_for(paths_data_dir(environment), environment);
}

}  // namespace orb::proto
