// The release manifest as an update host serves it: reading never crashes, and what
// reads is an https release of a SemVer version within the size limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/gui/updater/semver.h"
#include "orb/gui/updater/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto release = update_manifest_read(text);
  if (release) {
    if (!semver_parse(release->version) || !release->url.starts_with("https://")) std::abort();
    if (release->size == 0 || release->size > kMaxUpdateBytes) std::abort();
  } else if (!release.error().starts_with("update manifest: ")) {
    std::abort();
  }
  return 0;
}
