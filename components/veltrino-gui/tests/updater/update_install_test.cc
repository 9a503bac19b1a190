#include "orb/gui/updater/update_install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "orb/log/capture_sink.h"
#include "release_archive.h"
#include "support/temp_dir.h"

namespace orb::gui::updater {
namespace {

namespace fs = std::filesystem;

// What the fake hooks answer (busy, stop_failure) and what they saw (stops,
// installing_seen_at_stop). A stop_failure without a value lets the stop succeed.
struct HookRecord {
  bool busy = false;
  std::optional<std::string> stop_failure;
  int stops = 0;
  bool installing_seen_at_stop = false;
};

// The hooks keep a reference to the record, so it must outlive every install run through them;
// changing it after registration still takes effect.
UpdaterHooks hooks_over(HookRecord& record) {
  return {[&record] { return record.busy; },
          [&record]() -> tl::expected<void, std::string> {
            ++record.stops;
            // Read inside the stop hook, because the flag has to be up before the service goes
            // down; looking after the install would not show the order.
            record.installing_seen_at_stop = UPDATE_INSTALLING.load();
            if (record.stop_failure) return tl::unexpected(*record.stop_failure);
            return {};
          },
          [](std::string_view version) { return std::string(version); }};
}

// Needs a registry that already went through register_app_updater, since the result of find() is
// used unchecked. The archive is a placeholder text that the fake installers do not unpack.
void make_ready(const UpdaterRegistry& registry, const std::string& version) {
  UpdateRelease release;
  release.version = version;
  **registry.find()->ready.lock() = ReadyUpdate{release, std::make_shared<const std::string>("archive")};
}

// Each way an install ends before the restart: its text, the flags afterwards and what
// is logged.
TEST(UpdateInstall, EachOutcomeHasItsTextFlagsAndLog) {
  // stopped says whether the stop hook must have run, and logged lists the updater's messages in
  // order.
  struct Case {
    const char* name;
    std::function<void(UpdaterRegistry&, HookRecord&)> arrange;
    std::string installer_failure;  // "" succeeds
    std::string expected;           // "" succeeds
    bool stopped;
    std::vector<std::string> logged;
  };
  const auto ready = [](UpdaterRegistry& registry, HookRecord& record) {
    register_app_updater(registry, hooks_over(record));
    make_ready(registry, "0.1.6");
  };
  // The cases also pin the order of the steps. A busy app or an install under way ends before the
  // stop hook runs. A service that refuses to stop logs only the failure, so "installing update"
  // is written after the stop has succeeded.
  const std::vector<Case> cases = {
      {"no record", [](auto&, auto&) {}, "", "updater not set up", false, {}},
      {"a poisoned lock",
       [&](UpdaterRegistry& registry, HookRecord& record) {
         ready(registry, record);
         // Throwing while the guard is held poisons the lock, which is how a failure inside the
         // locked section is imitated.
         try {
           auto held = registry.find()->ready.lock();
           throw std::runtime_error("inside");
         } catch (const std::runtime_error&) {
         }
       },
       "", "updater state lock poisoned", false, {}},
      {"nothing ready",
       [](UpdaterRegistry& registry, HookRecord& record) { register_app_updater(registry, hooks_over(record)); }, "",
       "no update is ready", false, {}},
      {"busy",
       [&](UpdaterRegistry& registry, HookRecord& record) {
         ready(registry, record);
         record.busy = true;
       },
       "", "busy", false, {"update held: the app is busy"}},
      {"an install under way",
       [&](UpdaterRegistry& registry, HookRecord& record) {
         ready(registry, record);
         registry.find()->installing.store(true);
       },
       "", "an update is already being installed", false, {}},
      {"the service does not stop",
       [&](UpdaterRegistry& registry, HookRecord& record) {
         ready(registry, record);
         record.stop_failure = "the Veltrino background service did not accept the stop request";
       },
       "", "the Veltrino background service did not accept the stop request", true, {"update install failed"}},
      {"the installer fails", ready, "update archive: no executable veltrino at its top",
       "update archive: no executable veltrino at its top", true, {"installing update", "update install failed"}},
      {"installed", ready, "", "", true, {"installing update"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    UpdaterRegistry registry;
    HookRecord record;
    each.arrange(registry, record);
    // In the "install under way" case the flag is already up before the call. The refused request
    // must leave it up, as it belongs to the other install, so the later check compares with this
    // value and not with false.
    const bool installing_before = registry.find() && registry.find()->installing.load();
    // Opened after arrange, so only what the install itself logs is compared.
    log::ScopedCapture capture;
    int installs = 0;
    const auto outcome = install_update(registry, [&](const ReadyUpdate& given) -> tl::expected<void, std::string> {
      ++installs;
      EXPECT_EQ(given.update.version, "0.1.6");
      if (!each.installer_failure.empty()) return tl::unexpected(each.installer_failure);
      return {};
    });
    if (each.expected.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
      // A real install does not come back; the flags stay up until the process goes.
      EXPECT_TRUE(UPDATE_INSTALLING.load());
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), each.expected);
      EXPECT_FALSE(UPDATE_INSTALLING.load());
      if (registry.find()) {
        EXPECT_EQ(registry.find()->installing.load(), installing_before);
      }
    }
    EXPECT_EQ(record.stops, each.stopped ? 1 : 0);
    if (each.stopped) {
      EXPECT_TRUE(record.installing_seen_at_stop) << "the keeper must not restart the service";
    }
    std::vector<std::string> logged;
    for (const auto& event : capture.events()) {
      if (event.target == "orb_desktop::updater") logged.push_back(event.message);
    }
    EXPECT_EQ(logged, each.logged);
    // The successful case leaves this global flag up, and without the reset it would carry over
    // into whatever runs next.
    UPDATE_INSTALLING.store(false);
  }
}

// Two requests at once (the tray and the page): one installs, the other is told that an
// install is under way, and the install goes on undisturbed.
TEST(UpdateInstall, OfTwoAtOnceOneWins) {
  UpdaterRegistry registry;
  HookRecord record;
  register_app_updater(registry, hooks_over(record));
  make_ready(registry, "0.1.6");
  // entered tells the test that the first install is inside its installer, and release holds it
  // there. The second request therefore meets a running install each time, without relying on
  // timing.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return install_update(registry, [&](const ReadyUpdate&) -> tl::expected<void, std::string> {
      entered.set_value();
      released.wait();
      return tl::unexpected(std::string("installer failed"));
    });
  });
  // Past this point the first install has stopped the service and holds the flags. The capture
  // opened next misses its earlier messages.
  entered.get_future().wait();
  log::ScopedCapture capture;
  // This installer would succeed, so if the second request were let through there would be no
  // warning and the count below would be 0.
  tray_install_task(registry, [](const ReadyUpdate&) -> tl::expected<void, std::string> { return {}; },
                    [](std::string_view) { ADD_FAILURE() << "no event"; });
  // Read before the first install is released, so that its own failure is not counted among these
  // warnings.
  const auto warnings = capture.find("update install failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "an update is already being installed");
  // The refused request must not lower a flag that the first install raised.
  EXPECT_TRUE(UPDATE_INSTALLING.load());
  release.set_value();
  EXPECT_EQ(first.get().error(), "installer failed");
  EXPECT_FALSE(UPDATE_INSTALLING.load());
  // One stop for two requests: the second was turned away before it reached the hook.
  EXPECT_EQ(record.stops, 1);
}

// From the tray a hold is the event "update-busy" (null) and no warning; any other
// failure is a warning and no event; a throw, which nobody waits for, is a warning too,
// and the flags are down again.
TEST(UpdateInstall, TheTrayTurnsAHoldIntoAnEventAndOtherFailuresIntoAWarning) {
  struct Case {
    const char* name;
    bool busy;
    bool ready;
    bool throws;
    std::vector<std::string> events;
    std::vector<std::string> warnings;
  };
  // In the busy case an update is ready, so the hold is the only thing that prevents the install.
  // In the last case the installer throws, and the exception's text must follow "update task
  // failed: ".
  const Case cases[] = {
      {"busy", true, true, false, {"update-busy"}, {}},
      {"nothing ready", false, false, false, {}, {"no update is ready"}},
      {"the install throws", false, true, true, {}, {"update task failed: no space left on device"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    UpdaterRegistry registry;
    HookRecord record;
    record.busy = each.busy;
    register_app_updater(registry, hooks_over(record));
    if (each.ready) make_ready(registry, "0.1.6");
    log::ScopedCapture capture;
    std::vector<std::string> events;
    tray_install_task(
        registry,
        [&](const ReadyUpdate&) -> tl::expected<void, std::string> {
          if (each.throws) throw std::runtime_error("no space left on device");
          return {};
        },
        [&](std::string_view name) { events.emplace_back(name); });
    EXPECT_EQ(events, each.events);
    std::vector<std::string> warnings;
    for (const auto& warning : capture.find("update install failed")) {
      // The tray's own warning, without the version install_update names.
      if (!warning.field("version")) warnings.push_back(warning.field("error").value_or(""));
    }
    EXPECT_EQ(warnings, each.warnings);
    EXPECT_FALSE(registry.find()->installing.load());
    EXPECT_FALSE(UPDATE_INSTALLING.load());
    // The check above does not end the test when it fails, so the reset keeps one failing case
    // from upsetting the next.
    UPDATE_INSTALLING.store(false);
  }
}

TEST(UpdateInstall, TheRestartKeepsTheArgumentsBeforeSend) {
  // The cut is at "--send" itself: its value "a" and the later "--x" go as well, while the program
  // name and "--minimized" stay.
  EXPECT_EQ(restart_arguments({"veltrino", "--minimized", "--send", "a", "--x"}),
            (std::vector<std::string>{"veltrino", "--minimized"}));
  EXPECT_EQ(restart_arguments({"veltrino"}), std::vector<std::string>{"veltrino"});
}

// The installer on real files: current names the new version while the new image is
// started; a start that fails puts current back and says why.
TEST(UpdateInstall, AFailedRestartPutsCurrentBack) {
  test::TempDir dir("vt-root");
  fs::create_directories(dir / "versions" / "0.1.5");
  std::ofstream(dir / "versions" / "0.1.5" / "veltrino") << "old";
  fs::create_directory_symlink("versions/0.1.5", dir / "current");
  std::vector<std::string> order;
  // The plan replaces the two steps that would affect the running process. release_names and exec
  // only note their turn in order, so the sequence can be compared afterwards.
  RestartPlan plan;
  plan.own_executable = dir / "versions" / "0.1.5" / "veltrino";
  plan.arguments = {"veltrino", "--minimized"};
  plan.release_names = [&] { order.push_back("names released"); };
  plan.exec = [&](const fs::path& program, const std::vector<std::string>& arguments) {
    // The program's path is written relative to the temporary root, whose name differs from run to
    // run. The link is read at this moment because current is put back after the failure, and a
    // later look could not show that it had been switched.
    order.push_back("exec " + program.lexically_relative(dir.path()).string() + " with " + arguments.at(1) +
                    ", current " + fs::read_symlink(dir / "current").string());
    // A returned text is the reason for the failure; an exec that works replaces the process and
    // does not return.
    return std::string("Permission denied");
  };
  UpdateRelease release;
  release.version = "0.1.6";
  const auto installer = versioned_folder_installer(plan);
  // The archive is a real one here, so 0.1.6 is unpacked and current switched before the restart
  // is tried.
  const auto outcome =
      installer(ReadyUpdate{release, std::make_shared<const std::string>(tar_zst(release_entries("0.1.6")))});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "could not restart into 0.1.6: Permission denied");
  // The names must be released first, since nothing of the old program runs once exec has
  // succeeded.
  EXPECT_EQ(order, (std::vector<std::string>{"names released",
                                             "exec current/veltrino with --minimized, current versions/0.1.6"}));
  EXPECT_EQ(fs::read_symlink(dir / "current"), fs::path("versions/0.1.5"));
}

}  // namespace
}  // namespace orb::gui::updater
