/*
 * Turns a label file and the locale variables into a menu title. The path lookup picks the file,
 * the reader makes its bytes valid UTF-8 of bounded length, and the title step trims that or takes
 * the built-in title for the chosen language. A missing path or label travels as nullopt down to
 * that fallback.
 */
#include "orb/fm/menu_title.h"

#include <glib.h>

#include <fstream>
#include <sstream>

namespace orb::fm {
namespace {

bool white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points above U+FFFF count 2, as surrogate pairs. The text must already be valid UTF-8.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (const char* at = text.c_str(); *at; at = g_utf8_next_char(at)) units += g_utf8_get_char(at) > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace

std::string menu_title(const std::optional<std::string>& label, bool german) {
  // Checked again because the GLib stepping below is undefined on invalid UTF-8.
  if (label && g_utf8_validate(label->data(), static_cast<gssize>(label->size()), nullptr)) {
    const char* begin = label->data();
    const char* end = label->data() + label->size();
    while (begin < end && white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
      const char* last = g_utf8_find_prev_char(begin, end);
      if (!last || !white_space(g_utf8_get_char(last))) break;
      end = last;
    }
    if (begin < end) return std::string(begin, end);
  }
  return std::string(german ? kGermanTitle : kEnglishTitle);
}

std::optional<std::string> read_menu_label(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string label(valid);
  g_free(valid);
  // Counted after the repair, so replacement characters count too.
  if (utf16_units(label) > kLabelUnits) return std::nullopt;
  return label;
}

bool german_locale(const EnvLookup& lookup) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = lookup(name);
    if (!value || value->empty()) continue;
    const std::string& locale = *value;
    // "de", "de_AT" and "DE.UTF-8" match, "den" does not. The first non-empty variable decides, so
    // LC_ALL=C hides LANG=de_DE.
    return locale.size() >= 2 && g_ascii_tolower(locale[0]) == 'd' && g_ascii_tolower(locale[1]) == 'e' &&
           (locale.size() == 2 || locale[2] == '_' || locale[2] == '-' || locale[2] == '.' || locale[2] == '@');
  }
  return false;
}

std::optional<std::filesystem::path> menu_label_path(const EnvLookup& lookup) {
  // A relative path is ignored, as the XDG rules ask.
  if (auto config = lookup("XDG_CONFIG_HOME"); config && !config->empty() && (*config)[0] == '/') {
    return std::filesystem::path(*config) / "veltrino" / "menu-label";
  }
  if (auto home = lookup("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "veltrino" / "menu-label";
  }
  return std::nullopt;
}

}  // namespace orb::fm
