// The title of the "Send with Veltrino" item in the file manager's menu: the label the
// desktop program last wrote to its label file, read afresh each time the menu is built,
// or a built-in English or German title. Nothing here can fail: what cannot be read
// gives the built-in title.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orb::fm {

inline constexpr std::string_view kEnglishTitle = "Send with Veltrino";
inline constexpr std::string_view kGermanTitle = "Mit Veltrino senden";
// The longest label taken, in UTF-16 code units; a longer one counts as absent.
inline constexpr std::size_t kLabelUnits = 255;

// The label trimmed of Unicode white space at both ends, or the built-in title when
// nothing is left.
std::string menu_title(const std::optional<std::string>& label, bool german);

// The label file's text: cut at its first NUL, invalid UTF-8 replaced by U+FFFD; none
// when the file is missing, unreadable or longer than kLabelUnits.
std::optional<std::string> read_menu_label(const std::filesystem::path& path);

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Whether LC_ALL, LC_MESSAGES or LANG (the first set and not empty) names German.
bool german_locale(const EnvLookup& lookup);
// $XDG_CONFIG_HOME/veltrino/menu-label, or ~/.config/veltrino/menu-label.
std::optional<std::filesystem::path> menu_label_path(const EnvLookup& lookup);

}  // namespace orb::fm
