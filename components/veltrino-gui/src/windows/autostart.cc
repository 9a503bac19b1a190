/*
 * Turns start at login on and off by writing or removing a desktop entry in the user's autostart
 * directory. Whether it is on is read from the file each time, so a change made outside the
 * program is seen too.
 */
#include "orb/gui/windows/autostart.h"

#include <glib.h>

#include <fmt/format.h>
#include <fstream>

#include "orb/gui/windows/desktop_entry.h"

namespace orb::gui::windows {

std::filesystem::path autostart_entry_path() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / "app.veltrino.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& program) {
  // The quoting for Exec goes on first and the string escaping over it: "$" in the path becomes
  // "\$" and then "\\$".
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Veltrino\n"
      "Comment=Veltrino startup script\nExec={} --minimized\nStartupNotify=false\nTerminal=false\n",
      desktop_string_value(desktop_exec_argument(program.string())));
}

tl::expected<void, std::string> AutostartFacility::enable() const {
  const std::filesystem::path entry = autostart_entry_path();
  std::error_code error;
  std::filesystem::create_directories(entry.parent_path(), error);
  // Written beside the entry, so that the rename stays on one filesystem and replaces an old entry
  // in one step.
  const std::filesystem::path temporary = entry.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << autostart_entry_text(program_);
    if (!out.flush()) return tl::unexpected(fmt::format("cannot write {}", entry.string()));
  }
  std::filesystem::rename(temporary, entry, error);
  if (error) return tl::unexpected(error.message());
  return {};
}

tl::expected<void, std::string> AutostartFacility::disable() const {
  std::error_code error;
  // Removing a missing file sets no error, so disabling twice succeeds.
  std::filesystem::remove(autostart_entry_path(), error);
  if (error) return tl::unexpected(error.message());
  return {};
}

tl::expected<bool, std::string> AutostartFacility::is_enabled() const {
  std::error_code error;
  const auto status = std::filesystem::status(autostart_entry_path(), error);
  // A missing file may set the error code as well, but here it just means not enabled.
  if (error && status.type() != std::filesystem::file_type::not_found) return tl::unexpected(error.message());
  return status.type() == std::filesystem::file_type::regular;
}

}  // namespace orb::gui::windows
