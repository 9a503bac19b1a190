// How the runtime reads the settings it depends on. Settings are texts in identity.db;
// every reader names its default and compares the stored text exactly (case-sensitive,
// untrimmed): a switch that defaults on turns off only on "false", one that defaults off
// turns on only on "true", and an enumeration accepts only its own words and treats any
// other text as absent. Only the save-folder readers report a failed read; the others
// fall back to their default. Nothing is cached here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/identity/identity_error.h"
#include "orb/identity/identity_store.h"
#include "orb/proto/paths.h"

namespace orb::runtime {

inline constexpr std::string_view kVisibilityEveryone = "everyone";
inline constexpr std::string_view kVisibilityContactsOnly = "contacts_only";
inline constexpr std::string_view kVisibilityNone = "none";

// Exactly one of "everyone", "contacts_only", "none".
bool is_visibility_mode(std::string_view text);

// The folders the default save folder is chosen from, behind a lookup so that each
// fallback can be exercised. A folder that cannot be had is none.
struct DownloadsFolderLookup {
  std::function<std::optional<std::filesystem::path>()> profile;
  std::function<std::optional<std::filesystem::path>()> downloads;
};

// The profile folder of orb-proto's known folders, and the XDG user directory
// XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), both
// from the environment the program's start read.
DownloadsFolderLookup system_downloads_lookup(const proto::PathsEnvironment& environment);

// The value of XDG_<name>_DIR in the text of a user-dirs.dirs file, "$HOME" expanded
// with `home`; none when it is missing, not absolute, or names the home folder itself.
std::optional<std::filesystem::path> xdg_user_dir_from(std::string_view file_text,
                                                       std::string_view name,
                                                       const std::filesystem::path& home);

// Downloads when the profile and Downloads both resolve; the profile's "Downloads" when
// only the profile does; the relative "Downloads" otherwise.
std::filesystem::path default_save_dir(const DownloadsFolderLookup& lookup);

// save_dir as stored (untrimmed, unchecked), else the default save folder.
tl::expected<std::filesystem::path, identity::IdentityError> settings_save_dir(
    identity::IdentityStore& store, const DownloadsFolderLookup& lookup);

// settings_save_dir on a connection of its own to identity.db in `data_dir`, closed
// again before it returns; the error is the open or read failure's display text.
tl::expected<std::filesystem::path, std::string> settings_open_save_dir(
    const std::filesystem::path& data_dir, const DownloadsFolderLookup& lookup);

// The saved visibility mode; none when absent, not a mode, or unreadable.
std::optional<std::string> settings_visibility(identity::IdentityStore& store);
// Bluetooth discovery: false only for exactly "false".
bool settings_ble_discovery(identity::IdentityStore& store);
// Whether "everyone" is temporary: true only for exactly "true".
bool settings_everyone_is_temporary(identity::IdentityStore& store);
// Consent to failure reports: withheld only by exactly "false".
bool settings_auto_send_diagnostics(identity::IdentityStore& store);

// The text without the Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// How long an incoming offer waits for the user: a transfer_timeout of N seconds gives
// N plus a grace of 120 s. The text, trimmed, is an optional "+" and ASCII digits for a
// number from 1 to 18446744073709551495 (the largest that takes the grace in 64 bits);
// anything else is invalid (none), and the readers then use 150 s.
inline constexpr std::uint64_t kOfferDeadlineDefaultSecs = 150;
inline constexpr std::uint64_t kOfferDeadlineGraceSecs = 120;
std::optional<std::uint64_t> transfer_timeout_deadline_secs(std::string_view text);
// The deadline of a stored value (none: not set), 150 s when absent or invalid.
std::uint64_t offer_deadline_secs_from_setting(const std::optional<std::string>& stored);

}  // namespace orb::runtime
