/*
 * Reports which Linux file managers are there, whether our entry works in each and which one is
 * the user's main one. fm_linux_status combines the entry on disk, a search of PATH and a scan of
 * the process folder into one status per kind, then picks the primary from the desktop. It changes
 * nothing on disk, and an entry that can't be read fails the whole report.
 */
#include "orb/gui/file_manager/fm_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "orb/gui/file_manager/fm_entries.h"

namespace orb::gui::file_manager {
namespace {

constexpr FileManagerKind kLinuxKinds[] = {FileManagerKind::Nautilus, FileManagerKind::Dolphin,
                                           FileManagerKind::Thunar};

std::string program_name(FileManagerKind kind) { return std::string(file_manager_kind_name(kind)); }

// The process's command name as the kernel keeps it.
std::string command_name(FileManagerKind kind) {
  // Thunar's process name has a capital letter, unlike its program name on PATH.
  return kind == FileManagerKind::Thunar ? "Thunar" : program_name(kind);
}

bool on_path(const FmEnvironment& env, FileManagerKind kind) {
  for (const auto& dir : env.path_dirs) {
    const auto candidate = dir / program_name(kind);
    struct stat info {};
    // A folder can pass the X_OK test too, so the candidate must also be a regular file.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

// The desktop names are tried in order, so "ubuntu:GNOME" skips the first part and gives Nautilus.
// If none matches, the default folder handler decides: org.gnome.Nautilus.desktop contains
// "nautilus" once lowered.
std::optional<FileManagerKind> desktop_file_manager(const FmEnvironment& env) {
  std::size_t start = 0;
  const std::string& desktops = env.current_desktop;
  while (start <= desktops.size()) {
    const std::size_t end = std::min(desktops.find(':', start), desktops.size());
    const std::string name = desktops.substr(start, end - start);
    if (name == "GNOME" || name == "Unity" || name == "Budgie") return FileManagerKind::Nautilus;
    if (name == "KDE") return FileManagerKind::Dolphin;
    if (name == "XFCE") return FileManagerKind::Thunar;
    start = end + 1;
  }
  const std::string handler = lower(env.directory_handler);
  for (FileManagerKind kind : kLinuxKinds) {
    if (handler.find(program_name(kind)) != std::string::npos) return kind;
  }
  return std::nullopt;
}

bool file_manager_running(const FmEnvironment& env, FileManagerKind kind) {
  const std::string wanted = command_name(kind);
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(env.proc, error)) {
    const std::string pid = item.path().filename().string();
    // Process folders have purely numeric names; other items are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    // Another user's file manager doesn't count, and a process that ended since the listing fails
    // stat and is skipped.
    if (stat(item.path().c_str(), &info) != 0 || info.st_uid != getuid()) continue;
    std::ifstream comm(item.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == wanted) return true;
  }
  return false;
}

FmResult<FileManagerReport> fm_linux_status(const FmEnvironment& env) {
  FileManagerReport report;
  for (FileManagerKind kind : kLinuxKinds) {
    FileManagerStatus status;
    status.kind = kind;
    status.running = file_manager_running(env, kind);
    if (kind == FileManagerKind::Nautilus && nautilus_module_present(env)) {
      status.state = FileManagerState::installed(FileManagerScope::System);
      status.variant = "extension";
      report.managers.push_back(std::move(status));
      // can_install and can_remove are left at their defaults, and neither scripts nor PATH are
      // looked at.
      continue;
    }
    auto entry = read_entry(env, kind);
    if (!entry) return tl::unexpected(entry.error());
    // A manager that isn't on PATH is still listed if an entry of ours remains.
    if (!*entry && !on_path(env, kind)) continue;
    const bool installed = *entry && entry_works(**entry);
    status.state = installed ? FileManagerState::installed(FileManagerScope::User) : FileManagerState::not_installed();
    // A broken entry counts as not installed, so it can be installed again but not removed.
    status.can_install = !installed;
    status.can_remove = installed;
    if (kind == FileManagerKind::Nautilus) status.variant = "scripts";
    report.managers.push_back(std::move(status));
  }
  report.primary = desktop_file_manager(env);
  // With no match from the desktop, the first listed manager stands as primary; an empty list
  // leaves it unset.
  if (!report.primary && !report.managers.empty()) report.primary = report.managers.front().kind;
  return report;
}

}  // namespace orb::gui::file_manager
