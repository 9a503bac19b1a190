// The start-at-login entry of the program: $XDG_CONFIG_HOME/autostart/app.veltrino.desktop,
// which starts the program with "--minimized". The shell registers one facility at start;
// the "autostart" plugin and the page's autostart commands both use it. Each call reads
// or writes the entry at once, on the caller's thread.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace orb::gui::windows {

// $XDG_CONFIG_HOME/autostart/app.veltrino.desktop.
std::filesystem::path autostart_entry_path();
// The entry's text, starting `program` with "--minimized".
std::string autostart_entry_text(const std::filesystem::path& program);

class AutostartFacility {
 public:
  explicit AutostartFacility(std::filesystem::path program) : program_(std::move(program)) {}

  // Writes the entry whole (a temporary file renamed over it).
  tl::expected<void, std::string> enable() const;
  // Removes the entry; an absent one is already disabled.
  tl::expected<void, std::string> disable() const;
  tl::expected<bool, std::string> is_enabled() const;

 private:
  std::filesystem::path program_;
};

}  // namespace orb::gui::windows
