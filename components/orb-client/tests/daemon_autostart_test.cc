// Where the command line finds orb-daemon, and how a start looks from outside: the real
// service started on demand, a silent program left running after the probes, its
// session, descriptors and survival of a Ctrl+C aimed at the command.
#include "orb/client/daemon_autostart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "orb/proto/paths.h"
#include "support/daemon_process.h"
#include "support/ipc_client.h"
#include "support/loopback_port.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"

namespace orb::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes, and the file is no longer open for writing when it is run.
void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Candidates are added one at a time, so each expectation shows one rule: second alone, then first
// ahead of second, then the sibling ahead of both.
TEST(LocateDaemon, TheSiblingWinsOverPathAndPathIsSearchedInOrder) {
  test::TempDir own("vcli-own"), first("vcli-p1"), second("vcli-p2");
  write_executable(second / "orb-daemon", "#!/bin/sh\n");
  // The relative entry and the empty one between the two colons both have to be passed over.
  const std::string path = "relative/bin::" + first.path().string() + ":" + second.path().string();
  // Only the parent folder of this path is used, so no veltrino-cli file has to exist there.
  EXPECT_EQ(locate_daemon(own / "veltrino-cli", path), second / "orb-daemon");
  write_executable(first / "orb-daemon", "#!/bin/sh\n");
  EXPECT_EQ(locate_daemon(own / "veltrino-cli", path), first / "orb-daemon");
  write_executable(own / "orb-daemon", "#!/bin/sh\n");
  EXPECT_EQ(locate_daemon(own / "veltrino-cli", path), own / "orb-daemon");
  // A file on PATH that may not be run is passed over.
  ::chmod((first / "orb-daemon").c_str(), 0644);
  // Without an own path the sibling is out of play, and first now has mode 0644, so the search
  // goes on to second.
  EXPECT_EQ(locate_daemon(std::nullopt, path), second / "orb-daemon");
  EXPECT_EQ(locate_daemon(std::nullopt, std::nullopt), std::nullopt);
  // This splits into a relative entry and an empty one; neither begins with a slash.
  EXPECT_EQ(locate_daemon(std::nullopt, "relative:"), std::nullopt);
}

// Running, not merely a zombie nobody reaped yet.
bool alive(pid_t pid) {
  // If the process is gone the file cannot be opened, the text stays empty and the result is
  // false.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may hold spaces or parentheses itself, so the last
  // ')' is the mark to count from. In "42 (sh) S 1" it is at index 6, and the state letter is at
  // 8.
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Gives a test its own data, runtime and home folders, so the commands it runs work apart from the
// user's own service. The object must outlive the processes that use them.
struct Folders {
  test::TempDir data{"vcli-data"}, runtime{"vcli-run"}, home{"vcli-home"};
  Folders() { ::chmod(runtime.path().c_str(), 0700); }
  test::EnvChanges env(std::string path) const {
    // The server address stays on loopback, with port 9 if no closed port could be found.
    auto port = test::closed_loopback_port();
    return {{"VELTRINO_DATA_DIR", data.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()},
            {"HOME", home.path().string()},
            {"PATH", std::move(path)},
            {"VELTRINO_SERVER_URL", "http://127.0.0.1:" + std::to_string(port ? *port : 9)},
            {"ORBAPPS_UPDATER", "off"},
            {"VELTRINO_CRASH_DSN", std::nullopt},
            {"VELTRINO_NO_AUTOSPAWN", std::nullopt},
            {"LANG", std::nullopt},
            {"LC_ALL", std::nullopt}};
  }
};

TEST(AutoStart, NothingToStartOrStartingForbiddenIsNotRunning) {
  Folders folders;
  auto env = folders.env("/nonexistent");
  // A command line alone in its folder: the build keeps the service beside it.
  test::TempDir alone("vcli-alone");
  const fs::path lone_cli = alone / "veltrino-cli";
  fs::copy_file(VELTRINO_CLI_PATH, lone_cli);
  // Both places locate_daemon looks in are bare: the command's folder holds nothing else, and PATH
  // names a folder that does not exist.
  auto nothing = test::NetnsChild::run({lone_cli, {"status"}, env, std::nullopt, std::nullopt}, 20s);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->status, test::ExitStatus::exited(1));
  EXPECT_NE(nothing->stderr_text.find("orb-daemon binary not found; cannot auto-start daemon"),
            std::string::npos);
  EXPECT_NE(nothing->stderr_text.find("veltrino daemon is not running. Start it with: orb-daemon"),
            std::string::npos);

  // Now PATH leads to the real service, so the variable is all that keeps it from being started.
  env = folders.env(fs::path(ORB_DAEMON_PATH).parent_path().string());
  // The value is empty on purpose: being set is what counts.
  env.emplace_back("VELTRINO_NO_AUTOSPAWN", "");
  auto forbidden =
      test::NetnsChild::run({VELTRINO_CLI_PATH, {"status"}, env, std::nullopt, std::nullopt}, 20s);
  ASSERT_TRUE(forbidden) << forbidden.error();
  EXPECT_EQ(forbidden->status, test::ExitStatus::exited(1));
  // All of stderr is compared, not searched as above, so a log line about the skipped start would
  // fail the test too.
  EXPECT_EQ(forbidden->stderr_text,
            "{\"error\":\"veltrino daemon is not running. Start it with: orb-daemon\"}\n");
}

TEST(AutoStart, TheRealServiceIsStartedOnDemandInTheCommandsNamespace) {
  Folders folders;
  auto env = folders.env(fs::path(ORB_DAEMON_PATH).parent_path().string() + ":/usr/bin:/bin");
  // The command may spend about 5 seconds probing before it gets its answer, well within the 30
  // allowed.
  auto run =
      test::NetnsChild::run({VELTRINO_CLI_PATH, {"status"}, env, std::nullopt, std::nullopt}, 30s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, test::ExitStatus::exited(0)) << run->stderr_text;
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(run->stdout_text.rfind(R"({"type":"snapshot")", 0), 0u) << run->stdout_text;
  // It runs on after the command; it is asked to stop over its socket.
  proto::PathsEnvironment paths;
  // These are the folders the command was given, so the path worked out here is the socket its
  // service listens on.
  paths.data_dir = folders.data.path().native();
  paths.xdg_runtime_dir = folders.runtime.path().native();
  const auto socket = proto::paths_socket_path(paths);
  auto client = test::IpcClient::connect(socket);
  ASSERT_TRUE(client) << client.error();
  auto stopped = client->request(R"({"cmd":"shutdown"})");
  ASSERT_TRUE(stopped) << stopped.error();
  // The service works in this test's folders, so the test waits for it to close the connection
  // before they are removed.
  EXPECT_TRUE(client->read_until_closed(10s));
}

TEST(AutoStart, ASilentServiceIsLeftRunningInASessionOfItsOwnWithNothingOfOurs) {
  // The command line beside a stand-in that never listens: it runs from a folder of
  // its own so that the stand-in is its sibling.
  test::TempDir bin("vcli-bin"), state("vcli-state");
  fs::copy_file(VELTRINO_CLI_PATH, bin / "veltrino-cli");
  ::chmod((bin / "veltrino-cli").c_str(), 0755);
  // $$ is the shell's pid and exec keeps it for sleep, so the file names the very process that was
  // spawned. sleep is given by its full path because PATH leads nowhere.
  write_executable(bin / "orb-daemon",
                   "#!/bin/sh\necho $$ > " + (state / "pid").string() + "\nexec /bin/sleep 60\n");
  Folders folders;
  auto env = folders.env("/nonexistent");
  // spawn, not run: the signal has to arrive while the command is still in its probes, a span of
  // about 5 seconds.
  auto command =
      test::NetnsChild::spawn({bin / "veltrino-cli", {"status"}, env, std::nullopt, std::nullopt});
  ASSERT_TRUE(command) << command.error();
  pid_t started = 0;
  // Up to 100 looks 50 ms apart, 5 seconds in all. A file that is missing or still empty leaves
  // started at 0 and the loop goes on.
  for (int i = 0; i < 100 && started == 0; ++i) {
    std::ifstream(state / "pid") >> started;
    if (started == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(started, 0);
  // Ctrl+C at the command's terminal reaches its whole process group.
  std::this_thread::sleep_for(300ms);
  ::kill(-command->pid(), SIGINT);
  // How the command ended is not checked; what counts is that the service outlives it.
  command->wait_exit(10s);
  EXPECT_TRUE(alive(started)) << "the started service died with the command";

  std::ifstream stat_file("/proc/" + std::to_string(started) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Reading starts after the name, so the fields come in the order state, parent, process group,
  // session, terminal.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state_letter;
  long ppid = 0, group = 0, session = 0, tty = -1;
  fields >> state_letter >> ppid >> group >> session >> tty;
  EXPECT_NE(state_letter, "Z") << stat;
  // The process that opens a session leads it, so the session's number equals its pid.
  EXPECT_EQ(session, started) << stat;
  // Terminal number 0 means no controlling terminal.
  EXPECT_EQ(tty, 0) << stat;
  std::vector<std::string> descriptors;
  // Each open descriptor must lead to /dev/null and the numbers must be exactly 0, 1 and 2, so
  // anything inherited from the command would show up here.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(started) + "/fd")) {
    descriptors.push_back(entry.path().filename().string());
    EXPECT_EQ(fs::read_symlink(entry.path()), "/dev/null") << entry.path();
  }
  // The folder is listed in no particular order, so the names are sorted before the comparison.
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  ::kill(started, SIGKILL);
}

TEST(AutoStart, AServiceThatNeverAnswersEndsTheCommandAfterTheProbes) {
  test::TempDir bin("vcli-bin"), state("vcli-state");
  fs::copy_file(VELTRINO_CLI_PATH, bin / "veltrino-cli");
  ::chmod((bin / "veltrino-cli").c_str(), 0755);
  write_executable(bin / "orb-daemon",
                   "#!/bin/sh\necho $$ > " + (state / "pid").string() + "\nexec /bin/sleep 60\n");
  Folders folders;
  // Here run waits for the command to finish: 25 sleeps of 200 ms make at least 5 seconds, and the
  // limit of 30 leaves room for slow machines.
  auto run = test::NetnsChild::run(
      {bin / "veltrino-cli", {"status"}, folders.env("/nonexistent"), std::nullopt, std::nullopt},
      30s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, test::ExitStatus::exited(1));
  // This warning comes only after the last probe, so it shows that the command gave up on a
  // service it did start.
  EXPECT_NE(run->stderr_text.find("orb-daemon did not answer after auto-start"), std::string::npos)
      << run->stderr_text;
  pid_t started = 0;
  std::ifstream(state / "pid") >> started;
  ASSERT_GT(started, 0);
  // Giving up must not stop the service, so the test has to end the process itself.
  EXPECT_TRUE(alive(started)) << "the silent service was not left running";
  ::kill(started, SIGKILL);
}

}  // namespace
}  // namespace orb::client
