// The update checker: fetches the release manifest from the configured endpoint, and
// downloads an offered archive into one buffer, handing it on only once its minisign
// signature verified with the configured key and its signed trusted comment names the
// offered version (the manifest itself is unsigned, so an older signed archive under a
// newer number is refused). Everything goes over https only, redirects included.
// Blocking: it runs on the update task's thread. Failures are the texts the log shows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/gui/updater/app_updater.h"
#include "orb/gui/updater/minisign.h"
#include "orb/gui/updater/update_release.h"
#include "orb/gui/updater/update_settings.h"
#include "orb/http/http_request.h"

namespace orb::gui::updater {

struct UpdateTransferLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(60)};
  long max_redirects = 5;
  // A download slower than this for `stall_time` is given up.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
};

class UpdateChecker {
 public:
  // Fails without an endpoint and key, or with a key that does not read.
  static tl::expected<UpdateChecker, std::string> create(const UpdaterSettings& settings,
                                                         UpdateTransferLimits limits = {},
                                                         http::Resolver resolver = http::system_resolve);

  // The offered release when its version is above `current_version`; none otherwise.
  tl::expected<std::optional<UpdateRelease>, std::string> check(std::string_view current_version) const;
  tl::expected<SharedBytes, std::string> download(const UpdateRelease& release) const;

 private:
  UpdateChecker(UpdaterSettings settings, MinisignPublicKey key, UpdateTransferLimits limits,
                http::Resolver resolver)
      : settings_(std::move(settings)), key_(key), limits_(limits), resolver_(std::move(resolver)) {}

  // https only, with the redirect and connect limits and the extra roots.
  http::Request request_to(const std::string& url) const;

  UpdaterSettings settings_;
  MinisignPublicKey key_;
  UpdateTransferLimits limits_;
  http::Resolver resolver_;
};

// The trusted comment a release's signature must carry.
std::string update_trusted_comment(std::string_view version);

}  // namespace orb::gui::updater
