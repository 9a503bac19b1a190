/*
 * Collects what the file-manager code needs to know about the user's session: home and XDG
 * folders, the program path to write into entries, the PATH folders, the desktop, the Nautilus
 * extension folder and the default folder handler. fm_environment_probe fills one FmEnvironment
 * from the given lookup, or from the process environment when none is given. A missing home folder
 * or an unreadable executable link is an error, while the other values may stay empty.
 */
#include "orb/gui/file_manager/fm_environment.h"

#include <gio/gio.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace orb::gui::file_manager {
namespace {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const EnvLookup& lookup, const std::string& name) {
  auto value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// pkg-config's extension folder, without a shell between us and it.
std::optional<std::filesystem::path> pkg_config_extension_dir() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    return std::nullopt;
  }
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    execlp("pkg-config", "pkg-config", "--variable=extensiondir", "libnautilus-extension-4", nullptr);
    // Reached if exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and the non-zero status makes the parent return none.
    _exit(127);
  }
  // The parent must close its write end, or read would never report end of file.
  close(pipe_ends[1]);
  std::string out;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would not exit.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return std::nullopt;
  return std::filesystem::path(out);
}

}  // namespace

// Maps a versioned install to its "current" path, so entries survive an update:
// /opt/x/versions/1.2/app becomes /opt/x/current/app. Other paths are returned unchanged.
std::filesystem::path stable_program_path(const std::filesystem::path& exe) {
  const std::filesystem::path version_dir = exe.parent_path();
  const std::filesystem::path versions = version_dir.parent_path();
  if (versions.filename() == "versions" && !version_dir.filename().empty()) {
    return versions.parent_path() / "current" / exe.filename();
  }
  return exe;
}

// The outer optional of extension_dir says whether the caller decided: unset asks pkg-config,
// while set but empty means no folder.
FmResult<FmEnvironment> fm_environment_probe(const EnvLookup& given, std::optional<std::filesystem::path> exe,
                                             std::optional<std::optional<std::filesystem::path>> extension_dir) {
  const EnvLookup lookup = given ? given : EnvLookup(&process_env);
  FmEnvironment env;
  if (auto home = non_empty(lookup, "HOME")) {
    env.home = *home;
  } else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    env.home = entry->pw_dir;
  } else {
    return tl::unexpected(FileManagerError::file("no home directory"));
  }
  // Relative XDG folders are invalid and ignored.
  auto xdg = [&](const char* name, std::filesystem::path fallback) {
    auto value = non_empty(lookup, name);
    if (value && std::filesystem::path(*value).is_absolute()) return std::filesystem::path(*value);
    return fallback;
  };
  env.data_home = xdg("XDG_DATA_HOME", env.home / ".local" / "share");
  env.config_home = xdg("XDG_CONFIG_HOME", env.home / ".config");
  if (!exe) {
    std::error_code error;
    exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return tl::unexpected(FileManagerError::file(error.message() + " (os error " +
                                                            std::to_string(error.value()) + ")"));
  }
  env.program = stable_program_path(*exe);
  if (auto path = non_empty(lookup, "PATH")) {
    std::size_t start = 0;
    // Empty parts are skipped: "/a::/b" gives /a and /b. The last part ends at size(), so start
    // then passes it and the loop stops.
    while (start <= path->size()) {
      const std::size_t end = std::min(path->find(':', start), path->size());
      if (end > start) env.path_dirs.emplace_back(path->substr(start, end - start));
      start = end + 1;
    }
  }
  env.current_desktop = lookup("XDG_CURRENT_DESKTOP").value_or("");
  env.extension_dir = extension_dir ? *extension_dir : pkg_config_extension_dir();
  if (GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE)) {
    if (const char* id = g_app_info_get_id(handler)) env.directory_handler = id;
    g_object_unref(handler);
  }
  return env;
}

}  // namespace orb::gui::file_manager
