/*
 * Takes releases from manifest to archive over TLS and checks how each attempt ends. A release
 * found by check() is passed to download(), and the error text of whichever step fails is the
 * result of the case. The other tests cover settings from which no checker can be made, and a host
 * whose certificate authority was not given.
 */
#include "orb/gui/updater/update_checker.h"

#include <gtest/gtest.h>


#include "release_signer.h"
#include "release_host.h"

namespace orb::gui::updater {
namespace {

// Check and download against a real HTTPS host on loopback (TLS from the test CA): only
// a release signed by our key, naming its own version, is handed on.
TEST(UpdateChecker, OnlyASignedReleaseOfTheOfferedVersionIsHandedOn) {
  ReleaseHost host;
  const ReleaseSigner signer;
  const ReleaseSigner stranger;
  const std::string archive(3000, 'r');
  // Only the last byte differs and the length stays 3000, so the announced size still fits and it
  // is left to the signature to catch the change.
  std::string tampered = archive;
  tampered[2999] = 's';
  // Taken from the running host, since its port is part of the address that goes into the
  // manifests.
  const std::string archive_url = host.url("/veltrino.tar.zst");
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(host.server->port()) + "/veltrino.tar.zst";
  // Both ids are read from minisign's own output: every ReleaseSigner makes a new key pair, so the
  // expected text cannot be a constant.
  const std::string stranger_id =
      minisign_key_id_text(minisign_signature_decode(stranger.sign(archive, "veltrino 0.1.6 linux-x86_64"))->key_id);
  const std::string our_id = minisign_key_id_text(minisign_public_key_decode(signer.pubkey())->key_id);

  struct Case {
    const char* name;
    ReleaseHost::Served served;
    std::string endpoint_path = "/latest.json";
    std::string expected = "";  // "": the archive comes back; "none": no update
  };
  // Announces the true size and signs the untampered archive, whatever body the case then serves.
  // Cases that need another size, url or key call manifest_for themselves.
  const auto signed_release = [&](const std::string& version, std::string comment, bool legacy = false) {
    return manifest_for(version, archive_url, archive.size(), signer.sign(archive, comment, legacy));
  };
  // In the replayed release the signature fits the bytes, so only the trusted comment, 0.1.4
  // against the manifest's 0.1.7, gives it away. The short announcement is 3000 - 100 = 2900
  // bytes, and the cut body ends at 3000 / 2 = 1500. The notes of the last manifest alone are 1 <<
  // 20 = 1048576 characters, exactly 1 MiB, so the JSON around them takes it over the limit.
  const std::vector<Case> cases = {
      {"signed, prehashed", {signed_release("0.1.6", "veltrino 0.1.6 linux-x86_64"), archive}},
      {"signed, legacy", {signed_release("0.1.6", "veltrino 0.1.6 linux-x86_64", true), archive}},
      {"another key",
       {manifest_for("0.1.6", archive_url, archive.size(), stranger.sign(archive, "veltrino 0.1.6 linux-x86_64")),
        archive},
       "/latest.json",
       "update signature: signed by key " + stranger_id + ", expected " + our_id},
      {"a tampered body", {signed_release("0.1.6", "veltrino 0.1.6 linux-x86_64"), tampered}, "/latest.json",
       "update signature: does not verify"},
      {"an older release replayed under a newer number",
       {signed_release("0.1.7", "veltrino 0.1.4 linux-x86_64"), archive}, "/latest.json",
       "update signature: trusted comment names veltrino 0.1.4 linux-x86_64"},
      {"a body beyond the announced size",
       {manifest_for("0.1.6", archive_url, archive.size() - 100, signer.sign(archive, "veltrino 0.1.6 linux-x86_64")),
        archive},
       "/latest.json", "update download: larger than 2900 bytes"},
      {"a body cut in half",
       {signed_release("0.1.6", "veltrino 0.1.6 linux-x86_64"), archive,
        std::pair{test::kBodyCutField, archive.size() / 2}},
       "/latest.json", "update download cut short: 1500 of 3000 bytes"},
      {"a stalled body",
       {signed_release("0.1.6", "veltrino 0.1.6 linux-x86_64"), archive, std::pair{test::kBodyStallField, 1000}},
       "/latest.json", "update download: Operation too slow"},
      {"an http:// archive url",
       {manifest_for("0.1.6", plain_url, archive.size(), signer.sign(archive, "veltrino 0.1.6 linux-x86_64")),
        archive},
       "/latest.json", "update manifest: the url is not https"},
      {"a redirect to http://", {signed_release("0.1.6", "veltrino 0.1.6 linux-x86_64"), archive}, "/moved",
       "update manifest: "},
      {"an older release", {signed_release("0.1.4", "veltrino 0.1.4 linux-x86_64"), archive}, "/latest.json",
       "none"},
      {"the running release", {signed_release("0.1.5", "veltrino 0.1.5 linux-x86_64"), archive}, "/latest.json",
       "none"},
      {"a manifest over 1 MiB", {nlohmann::json{{"notes", std::string(1 << 20, 'n')}}, archive}, "/latest.json",
       "update manifest: larger than 1 MiB"},
  };
  UpdateTransferLimits limits;
  // Lets the stalled body, which stops after 1000 bytes, fail within seconds; the other limits
  // keep their defaults.
  limits.stall_time = std::chrono::seconds(2);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    host.serve(each.served);
    const UpdaterSettings settings{host.url(each.endpoint_path), signer.pubkey(),
                                   {host.server->authority().ca_certificate_pem}};
    auto checker = UpdateChecker::create(settings, limits);
    ASSERT_TRUE(checker) << checker.error();
    auto found = checker->check(kRunningVersion);
    // Starts as the error "none", which stays when check() succeeds without finding an update.
    // That way the three outcomes, no update, an error and an archive, are all judged through one
    // value.
    tl::expected<SharedBytes, std::string> downloaded = tl::unexpected(std::string("none"));
    if (!found) {
      downloaded = tl::unexpected(found.error());
    } else if (*found) {
      EXPECT_EQ((*found)->current_version, "0.1.5");
      downloaded = checker->download(**found);
    }
    if (each.expected.empty()) {
      ASSERT_TRUE(downloaded) << downloaded.error();
      EXPECT_EQ(**downloaded, archive);
    } else {
      ASSERT_FALSE(downloaded);
      // Only the beginning is compared, because for the redirect the case fixes no more than the
      // step that failed.
      EXPECT_TRUE(downloaded.error().starts_with(each.expected)) << downloaded.error();
    }
  }
}

TEST(UpdateChecker, NoEndpointOrKeyIsACheckThatCannotStart) {
  const ReleaseSigner signer;
  // One setting is missing at a time, so either gap alone must stop create().
  for (const UpdaterSettings& settings :
       {UpdaterSettings{"", signer.pubkey(), {}}, UpdaterSettings{"https://updates.test/latest.json", "", {}}}) {
    const auto checker = UpdateChecker::create(settings);
    ASSERT_FALSE(checker);
    EXPECT_EQ(checker.error(), "no update endpoint and key are built into this program");
  }
  // With both settings present the key is read in create() itself, so a malformed one shows before
  // any check is asked for.
  const auto bad_key = UpdateChecker::create({"https://updates.test/latest.json", "AAAA", {}});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "update key: not a minisign public-key file");
}

// Without the test CA the host's certificate is refused: nothing skips the check.
TEST(UpdateChecker, TheCertificateIsCheckedWithoutTheTestCa) {
  ReleaseHost host;
  const ReleaseSigner signer;
  // The announced size matches the ten bytes served, and "x" is no real signature. Neither matters
  // here, as the failure comes while the manifest is being fetched.
  host.serve({manifest_for("0.1.6", host.url("/veltrino.tar.zst"), 10, "x"), "0123456789"});
  auto checker = UpdateChecker::create({host.url("/latest.json"), signer.pubkey(), {}});
  // An empty certificate list is a valid setting: create() succeeds and the refusal comes from
  // check().
  ASSERT_TRUE(checker);
  const auto found = checker->check(kRunningVersion);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("update manifest: ")) << found.error();
}

}  // namespace
}  // namespace orb::gui::updater
