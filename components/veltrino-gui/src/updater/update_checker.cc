/*
 * Fetches the update manifest and the archive it names over HTTPS, and hands out the archive's
 * bytes only after their minisign signature has been verified. `create` refuses unusable settings
 * and decodes the public key up front, `check` turns the manifest into a release when it is newer
 * than the running version, and `download` takes that release and feeds the body to a verifier as
 * it arrives. Both requests start from `request_to`, so they share the redirect limit, connect
 * timeout and extra roots.
 */
#include "orb/gui/updater/update_checker.h"

#include <span>

#include "orb/gui/updater/semver.h"
#include "orb/gui/updater/update_manifest.h"

namespace orb::gui::updater {

// Ties a signature to one version and platform: for 1.4.0 the text is "veltrino 1.4.0 " followed
// by kUpdatePlatform. `download` gives it to the verifier as the trusted comment to expect, so the
// signing side must write exactly this text.
std::string update_trusted_comment(std::string_view version) {
  return "veltrino " + std::string(version) + " " + kUpdatePlatform;
}

tl::expected<UpdateChecker, std::string> UpdateChecker::create(const UpdaterSettings& settings,
                                                               UpdateTransferLimits limits,
                                                               http::Resolver resolver) {
  auto usable = updater_settings_usable(settings);
  if (!usable) return tl::unexpected(usable.error());
  auto key = minisign_public_key_decode(settings.pubkey);
  if (!key) return tl::unexpected(key.error());
  return UpdateChecker(std::move(*usable), *key, limits, std::move(resolver));
}

http::Request UpdateChecker::request_to(const std::string& url) const {
  http::Request request;
  request.url = url;
  request.https_only = true;
  request.max_redirects = limits_.max_redirects;
  request.connect_timeout = limits_.connect_timeout;
  request.extra_roots_pem = settings_.extra_roots_pem;
  return request;
}

tl::expected<std::optional<UpdateRelease>, std::string> UpdateChecker::check(std::string_view current_version) const {
  http::Request request = request_to(settings_.endpoint);
  request.total_timeout = limits_.manifest_timeout;
  request.body_limit = kMaxManifestBytes;
  request.body_limit_text = "larger than 1 MiB";
  request.headers.emplace_back("Accept", "application/json");
  auto response = http::perform(request, resolver_);
  if (!response) return tl::unexpected("update manifest: " + response.error().text);
  if (response->status < 200 || response->status > 299) {
    return tl::unexpected("update manifest: " + http::status_text(response->status));
  }
  auto release = update_manifest_read(response->body);
  if (!release) return tl::unexpected(release.error());
  release->current_version = std::string(current_version);
  const auto offered = semver_parse(release->version);
  const auto running = semver_parse(current_version);
  // An equal version is no update: with 1.4.0 running, an offered 1.4.0 or 1.3.9 gives none and
  // 1.4.1 is returned. A running version that doesn't parse also ends as "no update", not as an
  // error.
  if (!offered || !running || semver_compare(*offered, *running) <= 0) return std::nullopt;
  return std::optional<UpdateRelease>(std::move(*release));
}

tl::expected<SharedBytes, std::string> UpdateChecker::download(const UpdateRelease& release) const {
  // Decoded before the request, so a malformed signature costs no download.
  auto signature = minisign_signature_decode(release.signature);
  if (!signature) return tl::unexpected(signature.error());
  MinisignVerifier verifier(key_, std::move(*signature));
  const std::string size_text = std::to_string(release.size);

  http::Request request = request_to(release.url);
  request.stall_bytes_per_second = limits_.stall_bytes_per_second;
  request.stall_time = limits_.stall_time;
  // The manifest's size is both the cap and the expected length of the body.
  request.body_limit = static_cast<std::size_t>(release.size);
  request.body_expected = request.body_limit;
  request.body_limit_text = "update download: larger than " + size_text + " bytes";
  // The verifier is captured by reference and must outlive the transfer.
  request.on_body_piece = [&verifier](std::string_view piece) {
    verifier.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  };
  auto response = http::perform(request, resolver_);
  if (!response) {
    const auto& error = response.error();
    if (error.cut_short) {
      return tl::unexpected("update download cut short: " + std::to_string(error.body_bytes) + " of " + size_text +
                            " bytes");
    }
    // The limit text set above already has this prefix, so it is passed on without a second one.
    if (error.text.starts_with("update download")) return tl::unexpected(error.text);
    return tl::unexpected("update download: " + error.text);
  }
  if (response->status < 200 || response->status > 299) {
    return tl::unexpected("update download: " + http::status_text(response->status));
  }
  // Catches a body that ended early without a transfer error, such as 990 bytes of 1000.
  if (response->body.size() < release.size) {
    return tl::unexpected("update download cut short: " + std::to_string(response->body.size()) + " of " +
                          size_text + " bytes");
  }
  // Moved into its shared, constant string before the final check, so the bytes handed out are the
  // very ones that were verified.
  auto bytes = std::make_shared<const std::string>(std::move(response->body));
  const std::span whole(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (auto verified = verifier.finish(whole, update_trusted_comment(release.version)); !verified) {
    return tl::unexpected(verified.error());
  }
  return SharedBytes(std::move(bytes));
}

}  // namespace orb::gui::updater
