// The service binary's command line and status report, run as a real process.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_options.h"
#include "orb/daemon/daemon_status.h"
#include "orb/proto/lock_file.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace orb::daemon {
namespace {

using test::DaemonProcess;

TEST(DaemonMain, VersionHelpAndUsageErrorsExitWithTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stdout_contains;
    std::string stderr_contains;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "orb-daemon 0.1.5\n", ""},
      {{"--help"}, 0, "--replace", ""},
      {{"--frobnicate"}, 2, "", "unexpected argument '--frobnicate'"},
      {{"--status=1"}, 2, "", "Usage: orb-daemon"},
  };
  for (const auto& c : cases) {
    auto run = DaemonProcess::run_to_exit(test::orb_daemon_path(), c.args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.exit_code, c.code) << c.args.front();
    // Only containment is asked for, so a row can name one telling piece of a longer text such as
    // the help.
    EXPECT_NE(run->stdout_text.find(c.stdout_contains), std::string::npos) << run->stdout_text;
    EXPECT_NE(run->stderr_text.find(c.stderr_contains), std::string::npos) << run->stderr_text;
  }
  // Runs the version switch once more to compare the whole output, which the containment check in
  // the loop cannot do.
  auto version = DaemonProcess::run_to_exit(test::orb_daemon_path(), {"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->stdout_text, "orb-daemon 0.1.5\n");
}

TEST(DaemonMain, StatusWithNothingRunningEndsWithTheThreeReportLines) {
  // Adding --replace changes nothing: the report is still printed and the process exits 0 instead
  // of starting to serve.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--status"}, std::vector<std::string>{"--status", "--replace"}}) {
    auto run = DaemonProcess::run_to_exit(daemon_options(args));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.exit_code, 0);
    const auto& out = run->stdout_text;
    const auto data_line = out.find("data dir: ");
    ASSERT_NE(data_line, std::string::npos) << out;
    // Whatever is printed before the report is cut off. The check above has to come first, because
    // substr throws when given npos. ends_with then requires the owner line to be the very last
    // output.
    const auto tail = out.substr(data_line);
    EXPECT_NE(tail.find("\nsocket:   "), std::string::npos) << out;
    EXPECT_TRUE(tail.ends_with("\nowner:    none (no daemon is running for this data dir)\n"))
        << out;
  }
}

TEST(DaemonStatus, OwnerLineNamesTheHolderOrSaysItIsUnknown) {
  test::TempDir dir;
  // The report is built anew on each call, so the same expression can be judged after each change
  // to the lock file. The socket path is only text to print; nothing listens there.
  const auto text_of = [&] { return daemon_status_text(dir.path(), dir.path() / "orb-daemon-x"); };
  EXPECT_NE(text_of().find("owner:    none (no daemon is running for this data dir)\n"),
            std::string::npos);

  // A record without exe_path, held by this process through its own lock.
  auto held = proto::daemon_lock_acquire(dir.path(), std::nullopt);
  // `held` has to live to the end of the test, since it keeps the lock while the record is
  // rewritten underneath it.
  ASSERT_TRUE(std::holds_alternative<proto::lock_outcome::Acquired>(held));
  { std::ofstream(dir.path() / "daemon.lock", std::ios::trunc) << R"({"pid": 4242})"; }
  // The pid comes from the record, not from the process that really holds the lock, and "unknown"
  // takes the place of the missing path.
  EXPECT_EQ(text_of(), "data dir: " + dir.path().string() +
                           "\nsocket:   " + (dir.path() / "orb-daemon-x").string() +
                           "\nowner:    pid 4242 (unknown)\n");
  { std::ofstream(dir.path() / "daemon.lock", std::ios::trunc) << "not json"; }
  // The lock is still held, so the report must not say "none": the lock decides whether there is
  // an owner, and the record only tells who it is.
  EXPECT_NE(text_of().find("owner:    locked, but the owner could not be identified\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orb::daemon
