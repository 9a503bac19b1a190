// The release manifest the update endpoint serves:
// {"version","pub_date","notes","platforms":{"linux-x86_64":{"url","size","signature"}}}.
// Read strictly: a SemVer version, an https url, a size up to 1 GiB and the base64 of a
// minisign signature file. Failures read "update manifest: {reason}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/gui/updater/update_release.h"

namespace orb::gui::updater {

inline constexpr std::uint64_t kMaxUpdateBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// The release for this platform, `current_version` left empty.
tl::expected<UpdateRelease, std::string> update_manifest_read(std::string_view body);

}  // namespace orb::gui::updater
