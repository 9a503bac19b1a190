/*
 * Runs update check cycles against a loopback HTTPS release host and compares what each leaves
 * behind: the stored version, the log messages and the emitted events. The rig joins the host, a
 * signing key, an updater registry and a log capture; offer() changes what the host serves, and
 * cycle() then fetches and judges it. State carries over between the cycles of one test, so the
 * order of the offers matters.
 */
#include "orb/gui/updater/update_check.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "release_host.h"
#include "release_signer.h"

namespace orb::gui::updater {
namespace {

// One cycle at a time against the real release host: what it stores, logs and emits.
struct CycleRig {
  // The lambdas kept in host_ capture this, so the rig must stay where it was built; a copy or
  // move would leave them pointing at the old object.
  CycleRig() {
    register_app_updater(registry, {[] { return false; }, [] { return tl::expected<void, std::string>(); },
                                    [](std::string_view version) { return std::string(version); }});
    host_.emit = [this](std::string_view name, const nlohmann::json& payload) {
      events.push_back(std::string(name) + " " + payload.dump());
    };
    // The test CA goes into the settings because the host's certificate is signed by it; the
    // endpoint is read from the host when a checker is made.
    host_.make_checker = [this] {
      return UpdateChecker::create(
          UpdaterSettings{host.url("/latest.json"), signer.pubkey(), {host.server->authority().ca_certificate_pem}});
    };
  }
  // With sign_right false the signature covers the archive plus one byte. Key, trusted comment and
  // announced size still match, so it is the check of the bytes that fails.
  void offer(const std::string& version, const std::string& archive, bool sign_right = true) {
    host.serve({manifest_for(version, host.url("/veltrino.tar.zst"), archive.size(),
                             signer.sign(sign_right ? archive : archive + "x", "veltrino " + version + " linux-x86_64")),
                archive});
  }
  tl::expected<void, UpdaterError> cycle() { return update_check_cycle(registry, host_); }
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& event : capture.events()) {
      if (event.target == "orb_desktop::updater") messages.push_back(event.message);
    }
    return messages;
  }

  ReleaseHost host;
  ReleaseSigner signer;
  UpdaterRegistry registry;
  UpdateCheckHost host_;
  std::vector<std::string> events;
  log::ScopedCapture capture;
};

TEST(UpdateCheckCycle, ANewReleaseIsStoredBeforeTheEventAndTheSameOneIsNotFetchedAgain) {
  CycleRig rig;
  rig.offer("0.1.6", std::string(2000, 'a'));
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(updater_command_state(rig.registry), "0.1.6");
  EXPECT_EQ(rig.events, std::vector<std::string>{"update-ready {\"version\":\"0.1.6\"}"});
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{"downloading update", "update ready"}));
  const auto downloading = rig.capture.find("downloading update");
  EXPECT_EQ(downloading.at(0).field("current"), "0.1.5");
  EXPECT_EQ(downloading.at(0).field("available"), "0.1.6");

  ASSERT_TRUE(rig.cycle());
  // The counter rises for archive requests alone, so reading the manifest again does not change
  // it.
  EXPECT_EQ(rig.host.archive_requests.load(), 1) << "the ready version is not downloaded again";
  EXPECT_EQ(rig.events.size(), 1u);

  // Another version, even a lower one above the running, replaces the ready one.
  rig.offer("0.1.7", std::string(2000, 'b'));
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(updater_command_state(rig.registry), "0.1.7");
  EXPECT_EQ(rig.events.back(), "update-ready {\"version\":\"0.1.7\"}");
}

TEST(UpdateCheckCycle, AFailedOrEmptyCycleLeavesTheReadyUpdate) {
  CycleRig rig;
  rig.offer("0.1.6", std::string(2000, 'a'));
  ASSERT_TRUE(rig.cycle());
  rig.events.clear();

  rig.offer("0.1.7", std::string(2000, 'b'), false);
  const auto failed = rig.cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), UpdaterError::plugin("update signature: does not verify"));
  // 0.1.4 is below the running 0.1.5, so this cycle succeeds with nothing to download and the
  // ready 0.1.6 stays.
  rig.offer("0.1.4", std::string(2000, 'c'));
  EXPECT_TRUE(rig.cycle());
  EXPECT_EQ(rig.capture.find("no update available").size(), 1u);
  EXPECT_EQ(updater_command_state(rig.registry), "0.1.6");
  EXPECT_TRUE(rig.events.empty());

  // An exception that unwinds past the held guard poisons the lock. From then on a cycle reports
  // that error, even with a newer release on offer, and the second call shows that it does not
  // clear itself.
  try {
    auto held = rig.registry.find()->ready.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  rig.offer("0.1.8", std::string(2000, 'd'));
  EXPECT_EQ(rig.cycle().error(), UpdaterError::lock_poisoned());
  EXPECT_EQ(rig.cycle().error().display(), "updater state lock poisoned");
}

TEST(UpdateCheckCycle, ChecksOffLogOnceAndStartNothing) {
  UpdaterRegistry registry;
  log::ScopedCapture capture;
  EXPECT_EQ(start_update_checks(registry, {}, {}, false), nullptr);
  EXPECT_EQ(capture.find("update checks off (development build; ORBAPPS_UPDATER=on enables them)").size(), 1u);
}

}  // namespace
}  // namespace orb::gui::updater
