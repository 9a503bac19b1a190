/*
 * Reads update manifests through update_manifest_read() and checks both what a good one yields and
 * the exact error text each broken one gives. The tests start from one valid manifest; the fault
 * cases each change a fresh copy of it in one place, so the error can come only from that change.
 * Manifests are dumped to text first, since the reader takes a body and not parsed JSON.
 */
#include "orb/gui/updater/update_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orb::gui::updater {
namespace {

nlohmann::json good_manifest() {
  return {{"version", "0.1.6"},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"notes", "fixes"},
          {"platforms",
           {{"linux-x86_64",
             {{"url", "https://updates.test/veltrino-0.1.6.tar.zst"}, {"size", 3000}, {"signature", "c2lnbmF0dXJl"}}}}}};
}

TEST(UpdateManifest, AGoodManifestReads) {
  const auto release = update_manifest_read(good_manifest().dump());
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.1.6");
  EXPECT_EQ(release->url, "https://updates.test/veltrino-0.1.6.tar.zst");
  EXPECT_EQ(release->size, 3000u);
  // The manifest carries the signature as base64 ("c2lnbmF0dXJl"), and the release holds the
  // decoded bytes.
  EXPECT_EQ(release->signature, "signature");
}

TEST(UpdateManifest, EachFaultHasItsText) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string expected;
  };
  // Returns a reference into the manifest it is given, so the edits made through it change the
  // copy under test.
  const auto platform = [](nlohmann::json& manifest) -> nlohmann::json& {
    return manifest["platforms"]["linux-x86_64"];
  };
  const std::vector<Case> cases = {
      {"no version", [](auto& m) { m.erase("version"); }, "update manifest: no version"},
      {"a numeric version", [](auto& m) { m["version"] = 6; }, "update manifest: no version"},
      {"not SemVer", [](auto& m) { m["version"] = "v0.1.6"; }, "update manifest: the version is not a SemVer version"},
      {"no platforms", [](auto& m) { m.erase("platforms"); }, "update manifest: no platforms"},
      {"another platform only", [](auto& m) { m["platforms"] = {{"windows-x86_64", {}}}; },
       "update manifest: no release for linux-x86_64"},
      {"an http url", [&](auto& m) { platform(m)["url"] = "http://updates.test/a.tar.zst"; },
       "update manifest: the url is not https"},
      {"no url", [&](auto& m) { platform(m).erase("url"); }, "update manifest: no url"},
      {"a size above 1 GiB", [&](auto& m) { platform(m)["size"] = (1ull << 30) + 1; },
       "update manifest: the size is not a byte count up to 1 GiB"},
      {"a negative size", [&](auto& m) { platform(m)["size"] = -1; },
       "update manifest: the size is not a byte count up to 1 GiB"},
      {"a size in text", [&](auto& m) { platform(m)["size"] = "3000"; },
       "update manifest: the size is not a byte count up to 1 GiB"},
      {"a signature that is no base64", [&](auto& m) { platform(m)["signature"] = "%%%"; },
       "update manifest: the signature is not base64"},
      {"no signature", [&](auto& m) { platform(m).erase("signature"); }, "update manifest: no signature"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto manifest = good_manifest();
    each.change(manifest);
    const auto release = update_manifest_read(manifest.dump());
    // error() may be read only when there is no value, so a manifest that is wrongly accepted ends
    // the test here.
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), each.expected);
  }
  // The empty body and "{" do not parse, while "[]" and the quoted string are valid JSON of
  // another type; all four share one text.
  for (const char* body : {"", "[]", "{", "\"0.1.6\""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(update_manifest_read(body).error(), "update manifest: not a JSON object");
  }
}

}  // namespace
}  // namespace orb::gui::updater
