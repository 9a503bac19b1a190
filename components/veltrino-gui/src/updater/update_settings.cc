/*
 * Gathers the updater's endpoint, public key, extra root certificates and check timing. Values
 * compiled in come first and the environment lookup may replace them. `updater_settings_usable` is
 * the gate before use: it refuses settings whose endpoint or key is empty.
 */
#include "orb/gui/updater/update_settings.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef VELTRINO_UPDATE_ENDPOINT
#define VELTRINO_UPDATE_ENDPOINT ""
#endif
#ifndef VELTRINO_UPDATE_PUBKEY
#define VELTRINO_UPDATE_PUBKEY ""
#endif

namespace orb::gui::updater {

UpdaterSettings updater_settings_built_in() {
  UpdaterSettings settings;
  settings.endpoint = VELTRINO_UPDATE_ENDPOINT;
  settings.pubkey = VELTRINO_UPDATE_PUBKEY;
  return settings;
}

UpdaterSettings updater_settings_read(const proto::EnvironmentLookup& lookup) {
  UpdaterSettings settings = updater_settings_built_in();
  // A value that is present but empty still replaces the built-in one, and the settings then count
  // as unusable.
  if (auto endpoint = lookup("VELTRINO_TEST_UPDATE_ENDPOINT")) settings.endpoint = std::string(*endpoint);
  if (auto pubkey = lookup("VELTRINO_TEST_UPDATE_PUBKEY")) settings.pubkey = std::string(*pubkey);
  if (auto ca_file = lookup("VELTRINO_TEST_CA_FILE"); ca_file && !ca_file->empty()) {
    std::ifstream file{std::filesystem::path(*ca_file), std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    // A file that can't be read or has no content adds no root and raises no error.
    if (file && !text.str().empty()) settings.extra_roots_pem.push_back(text.str());
  }
  return settings;
}

tl::expected<UpdaterSettings, std::string> updater_settings_usable(const UpdaterSettings& settings) {
  if (settings.endpoint.empty() || settings.pubkey.empty()) return tl::unexpected(std::string(kNoEndpointText));
  return settings;
}

UpdateCheckTiming update_check_timing_read(const proto::EnvironmentLookup& lookup) {
  UpdateCheckTiming timing;
  const auto text = lookup("VELTRINO_TEST_UPDATE_CHECK_MS");
  if (!text) return timing;
  long long milliseconds = 0;
  const auto end = text->data() + text->size();
  const auto parsed = std::from_chars(text->data(), end, milliseconds);
  // The whole text must be a positive number: "500" sets both waits to 500 ms, while "500ms", "0",
  // "-5" or an overflowing number keeps the defaults.
  if (parsed.ec != std::errc() || parsed.ptr != end || milliseconds <= 0) return timing;
  timing.first_wait = timing.interval = std::chrono::milliseconds(milliseconds);
  return timing;
}

}  // namespace orb::gui::updater
