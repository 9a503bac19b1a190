// Starting, replacing and stopping the service with stand-in programs named orb-daemon
// (one that exits 3, one that exits 1, one that stays silent) and a scripted service on
// a real socket in place of the running one.
#include "orb/gui/link/daemon_lifecycle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "orb/log/capture_sink.h"
#include "orb/proto/record_encode.h"
#include "support/desktop_rig.h"
#include "support/scripted_service.h"
#include "support/temp_dir.h"

namespace orb::gui::link {
namespace {

using namespace std::chrono_literals;
using test::ScriptStep;

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.paths = folders_.paths();
    environment_.own_executable = programs_ / "veltrino";
  }
  // An orb-daemon beside the program that runs `body` (a shell script).
  void install_daemon(const std::string& body) {
    const auto path = programs_ / "orb-daemon";
    // The stream is a temporary that closes at the end of this statement. The script is therefore
    // complete, and no longer open for writing, before it is made executable and started; Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::unique_ptr<test::ScriptedService> serve(std::vector<test::Script> scripts) {
    return folders_.serve(std::move(scripts));
  }
  // Messages logged under the target "veltrino", in order. The filter lets tests compare the whole
  // list exactly without being upset by records from other targets.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& event : capture_.events())
      if (event.target == "veltrino") out.push_back(event.message);
    return out;
  }

  test::ServiceFolders folders_{"vlc"};
  test::TempDir programs_{"vlc-bin"};
  LifecycleEnvironment environment_;
  log::ScopedCapture capture_;
};

// Each row gives the full expected log, so an extra or missing step fails as well as a wrong
// ending. The silent row takes about three seconds of real time: its program sleeps for 5 s,
// longer than the 3 s wait that the message reports.
TEST_F(Lifecycle, EnsureReportsHowTheStartedProgramEnded) {
  struct Case {
    std::string name;
    std::optional<std::string> daemon;  // none: no program anywhere
    std::vector<std::string> messages;
    // Set when the final record must carry a "status" field; none means the field is not checked.
    std::optional<std::string> status;
  };
  const std::vector<Case> cases = {
      {"exits 1", "exit 1",
       {"daemon not running, attempting to start...", "spawned daemon process",
        "spawned daemon exited before becoming ready"},
       "exit status: 1"},
      {"silent", "exec sleep 5",
       {"daemon not running, attempting to start...", "spawned daemon process",
        "daemon did not answer within 3 seconds"},
       std::nullopt},
      {"no program", std::nullopt, {"daemon not running, attempting to start...", "orb-daemon binary not found"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Without the removal, the "no program" row would still find the script that the silent row
    // installed.
    std::filesystem::remove(programs_ / "orb-daemon");
    if (c.daemon) install_daemon(*c.daemon);
    capture_.clear();
    gui_ensure_daemon(environment_);
    EXPECT_EQ(messages(), c.messages) << c.name;
    if (c.status) {
      // The status is read from the record of the last expected message, the one that tells how
      // the start ended.
      EXPECT_EQ(capture_.find(c.messages.back()).at(0).field("status"), c.status) << c.name;
    }
  }
}

// Exit code 3 must not end the wait as exit code 1 does in the test above: the service that
// already owns the directory may still be about to answer. The marker file puts the events in
// order, because the owner begins to serve only after the started program has run.
TEST_F(Lifecycle, AStartedProgramThatFindsTheDataDirectoryOwnedStillEndsReadyWhenTheOwnerAnswers) {
  const auto started = programs_ / "started";
  install_daemon("touch " + started.string() + "\nexit 3");
  std::unique_ptr<test::ScriptedService> service;
  // The owner needs a thread of its own because gui_ensure_daemon blocks this one while it waits
  // for an answer.
  std::thread owner([&] {
    // The owner starts answering once the program has run.
    test::TestDesktop::wait_until([&] { return std::filesystem::exists(started); });
    service = serve({});
  });
  gui_ensure_daemon(environment_);
  // Joining comes before the checks and before `service` is destroyed, since the thread writes to
  // that variable; destroying a thread that is still joinable would also terminate the program.
  owner.join();
  EXPECT_EQ(capture_.find("daemon ready").size(), 1u);
  EXPECT_TRUE(capture_.find("spawned daemon exited before becoming ready").empty());
}

TEST_F(Lifecycle, EnsureLeavesARunningServiceOrAnInstallingUpdateAlone) {
  install_daemon("exit 1");
  {
    auto service = serve({});
    gui_ensure_daemon(environment_);
    EXPECT_EQ(messages(), std::vector<std::string>{"daemon already running"});
  }
  capture_.clear();
  // The service from the block above is gone by now, so the update check is the one thing that
  // keeps the program from being started.
  environment_.update_installing = [] { return true; };
  gui_ensure_daemon(environment_);
  EXPECT_EQ(messages(), std::vector<std::string>{"update installing; not starting the daemon"});
}

// Builds a snapshot reply line whose single module is "share" with the given payload, which is
// inserted as raw text so that rows can supply members of the wrong type.
std::string snapshot_reply(const std::string& share_payload) {
  proto::StateSnapshot snapshot;
  snapshot.connectivity = "online";
  snapshot.visibility = "everyone";
  std::string text = proto::encode_to_string(snapshot);
  // The share module's payload as the test gives it.
  const std::string modules = R"("modules":[])";
  // Relies on the encoder writing an empty module list as exactly this text. With any other
  // spacing, find would return npos and replace would throw std::out_of_range.
  text.replace(text.find(modules), modules.size(), R"("modules":[{"module":"share","payload":)" + share_payload + "}]");
  return test::response_line(R"({"type":"snapshot","snapshot":)" + text + "}");
}

// One entry in either array counts as busy. An object or a string in place of an array does not,
// and neither does a reply that is no snapshot: those rows go on to the replacement. The installed
// program exits 1, so going on shows up as "replacement daemon exited before taking over".
TEST_F(Lifecycle, ReplaceKeepsABusyServiceAndReportsAReplacementThatExits) {
  struct Case {
    std::string name;
    std::string reply;
    std::string last_message;
  };
  const std::vector<Case> cases = {
      {"pending offer", snapshot_reply(R"({"active_transfers":[],"pending_offers":[{"x":1}]})"),
       "daemon has a transfer or offer in hand; keeping it"},
      {"running transfer", snapshot_reply(R"({"active_transfers":[{"x":1}]})"),
       "daemon has a transfer or offer in hand; keeping it"},
      {"idle", snapshot_reply(R"({"active_transfers":[],"pending_offers":[]})"),
       "replacement daemon exited before taking over"},
      {"members of another type", snapshot_reply(R"({"active_transfers":{"x":1},"pending_offers":"y"})"),
       "replacement daemon exited before taking over"},
      {"no snapshot", test::response_line(R"({"type":"ok"})"), "replacement daemon exited before taking over"},
  };
  install_daemon("exit 1");
  for (const auto& c : cases) {
    // The probe's connection, then the busy test's.
    auto service = serve({{}, {ScriptStep::read_line(), ScriptStep::write(c.reply)}});
    capture_.clear();
    gui_replace_daemon(environment_);
    // Stops the test here on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(messages().empty()) << c.name;
    EXPECT_EQ(messages().back(), c.last_message) << c.name;
  }
}

// Four situations in turn: no service, a refusal, an acknowledgement from a service that stays,
// and an acknowledgement from one that goes. The capture is not cleared between them, so the
// single "daemon stopped for the update" at the end also shows that the first three did not log
// it.
TEST_F(Lifecycle, StopSucceedsOnlyWhenTheServiceAcknowledgesAndGoes) {
  EXPECT_TRUE(stop_daemon_for_update(environment_)) << "no service: nothing to stop";
  {
    // The empty first script is for the probe's connection; the stop request arrives on the second
    // one.
    auto service = serve({{}, {ScriptStep::read_line(), ScriptStep::write(test::response_line(R"({"type":"error","message":"no"})"))}});
    EXPECT_EQ(stop_daemon_for_update(environment_),
              tl::unexpected(std::string("the Veltrino background service did not accept the stop request")));
  }
  {
    // The service says ok but lives until the end of the block, so the wait for it to disappear
    // has to run out.
    auto service = serve({{}, {ScriptStep::read_line(), ScriptStep::write(test::response_line(R"({"type":"ok"})"))}});
    EXPECT_EQ(stop_daemon_for_update(environment_),
              tl::unexpected(std::string("the Veltrino background service did not stop in time")));
  }
  auto service = serve({{}, {ScriptStep::read_line(), ScriptStep::write(test::response_line(R"({"type":"ok"})"))}});
  // Takes the service away while stop_daemon_for_update is still waiting. The probe sends no line,
  // so the first recorded request is the stop request itself.
  std::thread stopper([&] {
    test::TestDesktop::wait_until([&] { return service->requests().size() == 1; });
    service.reset();
  });
  EXPECT_TRUE(stop_daemon_for_update(environment_));
  stopper.join();
  EXPECT_EQ(capture_.find("daemon stopped for the update").size(), 1u);
}

}  // namespace
}  // namespace orb::gui::link
