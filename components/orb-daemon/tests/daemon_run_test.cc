// The single-instance rule, take-over and orderly shutdown of a real orb-daemon, each
// in a network namespace of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon_options.h"
#include "orb/proto/lock_file.h"
#include "orb/proto/process_info.h"
#include "support/daemon_process.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonOptions;
using test::DaemonProcess;
using test::ExitStatus;

// Waits for the socket before handing the daemon over, so that callers can connect straight away.
// Take-over tests start their second daemon through here as well, within the same limit.
DaemonProcess start_daemon(DaemonOptions options = daemon_options()) {
  auto daemon = DaemonProcess::start(std::move(options));
  EXPECT_TRUE(daemon) << daemon.error();
  auto ready = daemon->wait_for_socket(10s);
  EXPECT_TRUE(ready) << ready.error();
  return std::move(*daemon);
}

TEST(DaemonRun, ShutdownRequestIsAnsweredOkThenTheServiceStopsInOrder) {
  auto daemon = start_daemon();
  auto client = daemon.connect();
  ASSERT_TRUE(client) << client.error();
  auto reply = client->request(R"({"cmd":"shutdown"})");
  ASSERT_TRUE(reply) << reply.error() << daemon.diagnostics();
  // The whole data object is compared, so an extra field in the reply would fail the test.
  EXPECT_EQ(reply->json["data"], nlohmann::json::parse(R"({"type":"ok"})"));
  // A second request inside the delay is answered as well.
  auto again = client->request(R"({"cmd":"shutdown"})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->json["data"]["type"], "ok");

  // The exit is awaited first, because the files and the log are only final once the process has
  // ended.
  EXPECT_EQ(daemon.wait_exit(10s), ExitStatus::exited(0)) << daemon.diagnostics();
  EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
  // The lock file stays behind on purpose of the rule tested here: its presence alone does not
  // mean that a daemon owns the folder.
  EXPECT_TRUE(std::filesystem::exists(daemon.data_dir() / "daemon.lock"));
  const auto out = daemon.stdout_text();
  const auto requested = out.find("shutdown requested by a client");
  EXPECT_NE(requested, std::string::npos) << out;
  // Positions in the output stand for order in time: the request over IPC is logged before the
  // line that names a client as the cause.
  EXPECT_LT(out.find("shutdown requested over IPC"), requested);
  EXPECT_LT(requested, out.find("daemon stopped"));
}

TEST(DaemonRun, InterruptStopsAtOnceWithoutTheClientLineAndTheNextStartTakesTheLock) {
  // An exit code of 0 shows that the daemon handled the signal itself; with the default action it
  // would be reported as killed by that signal.
  for (int signal_number : {SIGINT, SIGTERM}) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon.send_signal(signal_number));
    EXPECT_EQ(daemon.wait_exit(10s), ExitStatus::exited(0)) << daemon.diagnostics();
    const auto out = daemon.stdout_text();
    EXPECT_EQ(out.find("shutdown requested by a client"), std::string::npos);
    EXPECT_NE(out.find("daemon stopped"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));

    // Starts on the same folders, where the lock file of the stopped daemon may still lie, and
    // must not be held up by it.
    auto next = start_daemon(daemon_options().sharing_folders_of(daemon));
    EXPECT_TRUE(next.running()) << next.diagnostics();
  }
}

TEST(DaemonRun, SecondInstanceExitsThreeNamingTheFirstOnesPid) {
  auto first = start_daemon();
  // The second one is expected to end by itself, so it is run to its exit rather than waited on
  // for a socket. Code 3 is distinct from 2 for usage errors and from 1 for a take-over that gave
  // up.
  auto second = DaemonProcess::run_to_exit(daemon_options().sharing_folders_of(first), 10s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, ExitStatus::exited(3));
  EXPECT_NE(second->stderr_text.find(fmt::format(
                "another Veltrino daemon (pid {}) already owns {} — run with --replace to stop it "
                "and take over.\n",
                first.pid(), first.data_dir().string())),
            std::string::npos)
      << second->stderr_text;
  EXPECT_TRUE(first.running());
}

TEST(DaemonRun, ReplaceAsksTheRunningInstanceToStopAndTakesOver) {
  auto first = start_daemon();
  auto second = start_daemon(daemon_options({"--replace"}).sharing_folders_of(first));
  // Code 0 shows that the first daemon shut down in order after being asked, in contrast to the
  // SIGKILL of the next test.
  EXPECT_EQ(first.wait_exit(10s), ExitStatus::exited(0)) << first.diagnostics();
  EXPECT_NE(second.stdout_text().find("incumbent accepted the shutdown request"),
            std::string::npos);
  // The first one's exit does not mean the second has taken the lock yet; once it
  // listens, it has.
  auto client = second.connect();
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(client->request(R"({"cmd":"auth_status"})"));
  // The record in the lock file must name the new owner, or later starts would report the wrong
  // pid.
  auto owner = proto::daemon_lock_read_owner(second.data_dir());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(second.pid()));
}

TEST(DaemonRun, ReplaceTerminatesAWedgedIncumbentWhoseStartTimeMatches) {
  auto first = start_daemon();
  // A stopped process keeps its lock and its sockets but answers nothing, which makes it a wedged
  // incumbent. A SIGTERM would stay pending until it was continued, so only SIGKILL can end it,
  // and that is the status expected below.
  ASSERT_TRUE(first.send_signal(SIGSTOP));
  auto second = start_daemon(daemon_options({"--replace"}).sharing_folders_of(first));
  EXPECT_EQ(first.wait_exit(15s), ExitStatus::killed_by(SIGKILL)) << first.diagnostics();
  const auto out = second.stdout_text();
  EXPECT_NE(out.find("incumbent did not answer over IPC"), std::string::npos) << out;
  EXPECT_NE(out.find("incumbent is wedged; terminating"), std::string::npos) << out;
  EXPECT_TRUE(second.running());
}

// A lock held by a process whose recorded start time is not its own is never
// signalled: after the deadline the take-over gives up.
TEST(DaemonRun, ReplaceNeverSignalsAHolderWhoseStartTimeDiffers) {
  // The folder is made by hand because the lock has to be held before any daemon starts on it.
  test::DaemonFolders folders;
  folders.data = std::make_shared<test::TempDir>("veltrino-data");
  const auto lock_path = folders.data->path() / "daemon.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  // The holder: a child that inherits the locked descriptor and sleeps.
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  // A flock lock belongs to the open file description, which fork shares with the child. Once the
  // parent closes its descriptor below, the lock lives on through the child alone. O_CLOEXEC does
  // not interfere, since it acts on exec and not on fork.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::sleep(60);
    ::_exit(0);
  }
  ::close(lock_fd);
  const auto start_time = proto::process_start_time(holder);
  ASSERT_TRUE(start_time);
  {
    // The recorded time is one more than the real one: a holder started at 5000 is recorded with
    // 5001, so its pid looks reused. Truncating rewrites the same file in place, and the child's
    // lock on it stays.
    std::ofstream(lock_path, std::ios::trunc)
        << fmt::format(R"({{"pid": {}, "start_time": {}}})", holder, *start_time + 1);
  }
  auto options = daemon_options({"--replace"});
  options.folders = folders;
  // The limit of 20 s leaves room for the 10 s that the daemon itself waits before giving up.
  auto run = DaemonProcess::run_to_exit(options, 20s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, ExitStatus::exited(1));
  EXPECT_NE(run->stdout_text.find(fmt::format(
                "pid {} has been recycled (start time differs); refusing to signal it", holder)),
            std::string::npos)
      << run->stdout_text;
  // The message names the holder and the folder, and reports that the deadline ran out with the
  // lock still taken.
  EXPECT_NE(
      run->stdout_text.find(fmt::format("daemon (pid {}) still owns {} after 10s — not forcing it",
                                        holder, folders.data->path().string())),
      std::string::npos)
      << run->stdout_text;
  EXPECT_EQ(::kill(holder, 0), 0) << "the holder was signalled";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace orb::daemon
