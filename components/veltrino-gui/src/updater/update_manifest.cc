/*
 * Turns the manifest's JSON into a release, or into an error text for the first field that is
 * missing or wrong. Each type is tested before its value is read, because nlohmann's `get` throws
 * on a mismatch. `current_version` is left for the caller to fill in.
 */
#include "orb/gui/updater/update_manifest.h"

#include <nlohmann/json.hpp>

#include "orb/gui/updater/minisign.h"
#include "orb/gui/updater/semver.h"

namespace orb::gui::updater {

tl::expected<UpdateRelease, std::string> update_manifest_read(std::string_view body) {
  const auto fail = [](std::string_view reason) {
    return tl::unexpected("update manifest: " + std::string(reason));
  };
  // The `false` turns parse exceptions off; bad JSON comes back as a discarded value instead.
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return fail("not a JSON object");
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return fail("no version");
  UpdateRelease release;
  release.version = version->get<std::string>();
  if (!semver_parse(release.version)) return fail("the version is not a SemVer version");
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return fail("no platforms");
  const auto platform = platforms->find(kUpdatePlatform);
  if (platform == platforms->end() || !platform->is_object()) {
    return fail(std::string("no release for ") + kUpdatePlatform);
  }
  const auto url = platform->find("url");
  if (url == platform->end() || !url->is_string()) return fail("no url");
  release.url = url->get<std::string>();
  if (!release.url.starts_with("https://") || release.url.size() == 8) return fail("the url is not https");
  const auto size = platform->find("size");
  // Negative numbers, fractions and quoted numbers aren't unsigned and fail here; the upper limit
  // itself is allowed.
  if (size == platform->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
      size->get<std::uint64_t>() > kMaxUpdateBytes) {
    return fail("the size is not a byte count up to 1 GiB");
  }
  release.size = size->get<std::uint64_t>();
  const auto signature = platform->find("signature");
  if (signature == platform->end() || !signature->is_string()) return fail("no signature");
  // The base64 wraps a signature text that `UpdateChecker::download` parses later; here only the
  // wrapping is checked.
  const auto signature_file = minisign_base64_decode(signature->get<std::string>());
  if (!signature_file) return fail("the signature is not base64");
  release.signature.assign(signature_file->begin(), signature_file->end());
  return release;
}

}  // namespace orb::gui::updater
