// An offered release as the checker read it from the manifest.
#pragma once

#include <cstdint>
#include <string>

namespace orb::gui::updater {

// The version this program is.
inline constexpr const char* kRunningVersion = "0.1.5";
// The platform name in the manifest and in the signed trusted comment.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

struct UpdateRelease {
  std::string current_version;  // the running program's
  std::string version;          // the offered one
  std::string url;              // https
  std::uint64_t size = 0;       // the archive's bytes
  std::string signature;        // the minisign signature file's text
  bool operator==(const UpdateRelease&) const = default;
};

}  // namespace orb::gui::updater
