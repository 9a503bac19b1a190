// The settings readers and the default save folder.
#include "orb/runtime/runtime_settings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "orb/proto/paths.h"

namespace orb::runtime {
namespace {

// Reads the runtime's settings from the identity store, gives each a default, and works out the
// folder for saved files. That folder is the stored setting, else the download entry of the
// user-dirs file, else "Downloads" under the profile folder, else a relative "Downloads". A store
// failure reaches the caller only from the save folder functions; the other readers go through
// read_setting, which treats a failure like a missing value, so their defaults apply. Timeout text
// is parsed strictly and becomes an offer deadline by adding a grace period.
std::optional<std::string> read_setting(identity::IdentityStore& store, std::string_view key) {
  auto value = identity::identity_store_get_setting(store, key);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::filesystem::path> xdg_config_home(
    const proto::PathsEnvironment& environment, const std::optional<std::filesystem::path>& home) {
  if (environment.xdg_config_home) {
    std::filesystem::path path(*environment.xdg_config_home);
    // A relative value is ignored, and the lookup goes on to .config under the home folder.
    if (path.is_absolute()) return path;
  }
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> system_downloads_folder(
    const proto::PathsEnvironment& environment) {
  const auto profile = proto::system_known_folders(environment).profile();
  const auto config = xdg_config_home(environment, profile);
  // The profile is needed even when the config folder came from the environment, because the
  // file's entries are written relative to $HOME.
  if (!config || !profile) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  // A missing or unreadable file is no error; default_save_dir then uses its own fallback.
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return xdg_user_dir_from(text.str(), "DOWNLOAD", *profile);
}

}  // namespace

bool is_visibility_mode(std::string_view text) {
  return text == kVisibilityEveryone || text == kVisibilityContactsOnly || text == kVisibilityNone;
}

// The environment is captured by copy, so the lookup may outlive the argument. The user-dirs file
// is read when downloads is called, not here.
DownloadsFolderLookup system_downloads_lookup(const proto::PathsEnvironment& environment) {
  return {proto::system_known_folders(environment).profile,
          [environment] { return system_downloads_folder(environment); }};
}

// Finds the line for one folder name and expands a leading $HOME. With home /home/u, the line
// XDG_DOWNLOAD_DIR="$HOME/Files" gives /home/u/Files. The result is nullopt when no line matches,
// the value is not absolute, or it is the home folder itself.
std::optional<std::filesystem::path> xdg_user_dir_from(std::string_view file_text,
                                                       std::string_view name,
                                                       const std::filesystem::path& home) {
  const std::string prefix = "XDG_" + std::string(name) + "_DIR=";
  std::optional<std::string> value;
  while (!file_text.empty()) {
    const auto end = file_text.find('\n');
    auto line = file_text.substr(0, end);
    file_text = end == std::string_view::npos ? std::string_view{} : file_text.substr(end + 1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line = line.substr(first);
    // Comment lines drop out here too, as they begin with "#" and not with the prefix.
    if (!line.starts_with(prefix)) continue;
    auto rest = line.substr(prefix.size());
    // Trailing blanks and the carriage return of a CRLF file go first, or the closing quote would
    // not be the last character in the test below.
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
      rest.remove_suffix(1);
    }
    // A lone quote is both front and back; the size check keeps it from being taken for a pair,
    // where size minus 2 would wrap around.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      rest = rest.substr(1, rest.size() - 2);
    }
    value = std::string(rest);  // a later line wins, as when the file is sourced
  }
  if (!value) return std::nullopt;
  std::filesystem::path path;
  if (std::string_view(*value).starts_with("$HOME")) {
    auto tail = std::string_view(*value).substr(5);
    // A value such as $HOMEDIR/x names another variable, so it is refused instead of expanded.
    if (!tail.empty() && tail.front() != '/') return std::nullopt;
    // Appending a path that starts with a slash would replace home instead of extending it, so
    // "$HOME//a" is cut down to "a".
    while (!tail.empty() && tail.front() == '/')
      tail.remove_prefix(1);
    if (tail.empty()) return std::nullopt;  // the home folder itself: the folder is off
    path = home / std::string(tail);
  } else {
    path = *value;
  }
  if (!path.is_absolute()) return std::nullopt;
  // Catches the home folder written out in full, which the $HOME branch does not see.
  if (proto::paths_equal(path, home)) return std::nullopt;
  return path;
}

std::filesystem::path default_save_dir(const DownloadsFolderLookup& lookup) {
  const auto profile = lookup.profile ? lookup.profile() : std::nullopt;
  // Without a profile folder the downloads lookup is not tried, and the result is relative to the
  // working directory.
  if (!profile) return "Downloads";
  if (auto downloads = lookup.downloads ? lookup.downloads() : std::nullopt) return *downloads;
  return *profile / "Downloads";
}

tl::expected<std::filesystem::path, identity::IdentityError> settings_save_dir(
    identity::IdentityStore& store, const DownloadsFolderLookup& lookup) {
  // Worked out before the store is read, so the lookup runs even when a stored folder wins.
  auto fallback = default_save_dir(lookup);
  auto stored = identity::identity_store_get_setting(store, "save_dir");
  if (!stored) return tl::make_unexpected(std::move(stored.error()));
  // The outer value tells whether the read worked, the inner one whether a folder is stored. A
  // stored path is returned unchecked.
  if (*stored) return std::filesystem::path(**stored);
  return fallback;
}

// Opens the database for this one lookup; the store is a local and goes away on return.
tl::expected<std::filesystem::path, std::string> settings_open_save_dir(
    const std::filesystem::path& data_dir, const DownloadsFolderLookup& lookup) {
  auto store = identity::identity_store_open(data_dir / identity::kIdentityDbFileName);
  if (!store) return tl::make_unexpected(store.error().display());
  auto dir = settings_save_dir(*store, lookup);
  if (!dir) return tl::make_unexpected(dir.error().display());
  return *dir;
}

std::optional<std::string> settings_visibility(identity::IdentityStore& store) {
  auto value = read_setting(store, "visibility");
  // An unknown mode counts as unset, which lets restore_saved_visibility keep the current one.
  if (value && is_visibility_mode(*value)) return value;
  return std::nullopt;
}

bool settings_ble_discovery(identity::IdentityStore& store) {
  // An empty optional differs from any text, so a missing setting means on, and so does "False" or
  // "0"; only the exact text "false" turns it off.
  return read_setting(store, "ble_discovery") != "false";
}

bool settings_everyone_is_temporary(identity::IdentityStore& store) {
  // The default is reversed here: only the exact text "true" turns it on, and a missing setting
  // means off.
  return read_setting(store, "everyone_is_temporary") == "true";
}

bool settings_auto_send_diagnostics(identity::IdentityStore& store) {
  return read_setting(store, "auto_send_diagnostics") != "false";
}

// Returns a view into the given text, which must outlive it. The length is held in 32 bits, so the
// text must fit in that range.
std::string_view trim_unicode_white_space(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    // A malformed sequence gives a negative code point and stops the trimming, so such bytes stay
    // in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Stops at begin, so text made up of white space alone yields an empty view.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(text.data(), 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Turns a timeout in seconds into a deadline: " +90 " gives 90 plus kOfferDeadlineGraceSecs. Empty
// text, a minus sign, a fraction, zero and overflow all give nullopt.
std::optional<std::uint64_t> transfer_timeout_deadline_secs(std::string_view text) {
  std::string_view digits = trim_unicode_white_space(text);
  // from_chars does not accept a plus sign, so one is removed here; a second one fails the digit
  // check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, failure] =
      std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit range and is
  // refused here.
  if (failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (seconds == 0) return std::nullopt;
  // Tested before the addition, which would otherwise wrap to a tiny deadline.
  if (seconds > UINT64_MAX - kOfferDeadlineGraceSecs) return std::nullopt;
  return seconds + kOfferDeadlineGraceSecs;
}

// Stored text that does not parse gets the same default as no stored text.
std::uint64_t offer_deadline_secs_from_setting(const std::optional<std::string>& stored) {
  if (!stored) return kOfferDeadlineDefaultSecs;
  return transfer_timeout_deadline_secs(*stored).value_or(kOfferDeadlineDefaultSecs);
}

}  // namespace orb::runtime
