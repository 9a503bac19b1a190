// Where updates come from and the key they must be signed with. Both are build settings
// (VELTRINO_UPDATE_ENDPOINT, VELTRINO_UPDATE_PUBKEY), empty unless the one who builds
// the program sets them: no key is built in by default. Tests name their own with
// VELTRINO_TEST_UPDATE_ENDPOINT and VELTRINO_TEST_UPDATE_PUBKEY, and shorten the waits
// with VELTRINO_TEST_UPDATE_CHECK_MS; the service's VELTRINO_TEST_CA_FILE adds a test
// CA to the system's roots (the certificate check always stays on).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/paths.h"

namespace orb::gui::updater {

inline constexpr const char* kNoEndpointText = "no update endpoint and key are built into this program";

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign public-key file
  std::vector<std::string> extra_roots_pem;
};

struct UpdateCheckTiming {
  std::chrono::milliseconds first_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds interval{std::chrono::hours(6)};
};

// The build's values alone.
UpdaterSettings updater_settings_built_in();
// The build's values, each replaced by its test variable when that is set.
UpdaterSettings updater_settings_read(const proto::EnvironmentLookup& lookup);
// The settings a check can work with, or kNoEndpointText when either is empty.
tl::expected<UpdaterSettings, std::string> updater_settings_usable(const UpdaterSettings& settings);
UpdateCheckTiming update_check_timing_read(const proto::EnvironmentLookup& lookup);

}  // namespace orb::gui::updater
