/*
 * Checks how DaemonProcess sets up folders, environment and socket path, waits for the socket and
 * reports the program's end, with a shell script in the daemon's place. Tests of the environment
 * let the script run env and parse the captured output, while tests that need a live process run
 * sleep 30. Where something has to listen, the test itself binds the daemon's socket path, since
 * the shell never does. Starting yields either a process or an error text, so the result is
 * asserted before it is used.
 */
#include "support/daemon_process.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "orb/proto/paths.h"
#include "orb/proto/unique_fd.h"

namespace fs = std::filesystem;

namespace orb::test {
namespace {

using orb::proto::UniqueFd;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The daemon stand-in: a shell that runs `script`.
DaemonOptions shell(std::string script, EnvChanges env = {}) {
  DaemonOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.env = std::move(env);
  return options;
}

// Splits at the first equals sign, so "A=b=c" gives the key A with the value "b=c". Lines without
// one are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Returns an empty descriptor when bind or listen fails, which the caller can test as false. With
// the backlog of 4, a client can connect before the test accepts.
UniqueFd listen_at(const fs::path& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return UniqueFd();
  }
  return listener;
}

// Puts variables that must not reach the daemon into the test's own environment, then checks that
// they are gone from the child. They are set only around start and removed before the first
// assertion, so a failing assertion can't leave them behind for later tests.
TEST(DaemonProcess, ChildGetsPrivateFoldersAndNoWayOut) {
  ::setenv(kCrashDsnEnv.data(), "https://key@crash.invalid/1", 1);
  ::setenv("VELTRINO_LOG", "trace", 1);
  ::setenv("XDG_DATA_HOME", "/root/.local/share", 1);
  auto daemon = DaemonProcess::start(shell("env"));
  ::unsetenv(kCrashDsnEnv.data());
  ::unsetenv("VELTRINO_LOG");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(daemon->wait_exit(), ExitStatus::exited(0)) << daemon->diagnostics();

  // The map lookups with at() throw if a variable is missing, so a lost variable fails the test
  // just as a wrong value does.
  const auto env = parse_env(daemon->stdout_text());
  EXPECT_EQ(env.at("VELTRINO_DATA_DIR"), daemon->data_dir().native());
  EXPECT_EQ(env.at("XDG_RUNTIME_DIR"), daemon->runtime_dir().native());
  EXPECT_EQ(env.at("HOME"), daemon->folders().home->path().native());
  EXPECT_EQ(env.at("VELTRINO_SERVER_URL"), daemon->server_url());
  EXPECT_EQ(env.at("ORBAPPS_UPDATER"), "off");
  EXPECT_EQ(env.at("NO_COLOR"), "1");
  // Absence is checked by count, because a variable that is set but empty would also be wrong
  // here.
  for (const char* absent : {"VELTRINO_CRASH_DSN", "VELTRINO_LOG", "XDG_DATA_HOME"}) {
    EXPECT_EQ(env.count(absent), 0u) << absent;
  }

  for (const fs::path& folder : {daemon->data_dir(), daemon->runtime_dir()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    // The mask drops the file type bits from st_mode and leaves the permissions: 0700 lets only
    // the owner read, write or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    EXPECT_EQ(info.st_uid, ::getuid()) << folder;
  }

  // The server address answers nothing, not even on the test's own loopback.
  EXPECT_THAT(daemon->server_url(), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  const int port = std::stoi(daemon->server_url().substr(daemon->server_url().rfind(':') + 1));
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_NE(::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A refusal shows that the port has no listener; a timeout or an unreachable network would leave
  // another error. errno still has to be the one from connect, so no other system call belongs
  // between the two checks.
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(DaemonProcess, TestEnvironmentIsAppliedLast) {
  // A change with no value removes the variable and one with a value sets it. The first two
  // entries hit variables that start fills in by itself, as the test above shows, so they prove
  // that the test's changes win; the third adds a new name.
  auto daemon = DaemonProcess::start(shell("env", {{"NO_COLOR", std::nullopt},
                                                   {"VELTRINO_SERVER_URL", "http://127.0.0.1:9"},
                                                   {"ORB_SUPPORT_EXTRA", "yes"}}));
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_EQ(daemon->wait_exit(), ExitStatus::exited(0)) << daemon->diagnostics();
  const auto env = parse_env(daemon->stdout_text());
  EXPECT_EQ(env.count("NO_COLOR"), 0u);
  EXPECT_EQ(env.at("VELTRINO_SERVER_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(env.at("ORB_SUPPORT_EXTRA"), "yes");
}

TEST(DaemonProcess, SocketPathFollowsTheDataDirectoryTheDaemonSees) {
  // Created before the cases because the expected default root is built from its path. Every case
  // hands the same folder to start, so HOME matches that root.
  auto home = std::make_shared<TempDir>("veltrino-home");
  const fs::path default_root =
      home->path() / ".local" / "share" / "veltrino" / "veltrino" / "data";
  struct Case {
    std::string name;
    EnvChanges env;
    fs::path expected_data_dir;        // empty: the fresh data folder
    std::string expected_socket_name;  // empty: the hashed name of the data folder
  };
  // A data folder equal to the default root must give the plain name "orb-daemon", whether it is
  // named outright or results from leaving the variable out. Another folder gets a hashed name, so
  // that daemons with different data don't meet at one socket.
  const std::vector<Case> cases{
      {"fresh data folder", {}, {}, {}},
      {"data folder is the default root",
       {{"VELTRINO_DATA_DIR", default_root.native()}},
       default_root,
       "orb-daemon"},
      {"no data folder given", {{"VELTRINO_DATA_DIR", std::nullopt}}, default_root, "orb-daemon"},
  };
  for (const auto& c : cases) {
    // Only the computed paths matter here, so the script may end at once.
    auto options = shell("exit 0", c.env);
    options.folders.home = home;
    auto daemon = DaemonProcess::start(std::move(options));
    ASSERT_TRUE(daemon) << c.name << ": " << daemon.error();
    const fs::path data_dir =
        c.expected_data_dir.empty() ? daemon->folders().data->path() : c.expected_data_dir;
    EXPECT_EQ(daemon->data_dir(), data_dir) << c.name;
    EXPECT_EQ(daemon->socket_path().parent_path(), daemon->runtime_dir()) << c.name;
    if (c.expected_socket_name.empty()) {
      // The pattern fixes the shape, a dash and eight lower-case hex digits. The comparison after
      // it fixes the value against the function from orb::proto, so the helper and that function
      // can't drift apart unnoticed.
      EXPECT_THAT(daemon->socket_path().filename().native(), MatchesRegex("orb-daemon-[0-9a-f]{8}"))
          << c.name;
      EXPECT_EQ(daemon->socket_path().filename(),
                orb::proto::paths_socket_name_for(data_dir, orb::proto::PathsEnvironment{}))
          << c.name;
    } else {
      EXPECT_EQ(daemon->socket_path().filename(), c.expected_socket_name) << c.name;
    }
  }
}

TEST(DaemonProcess, WaitForSocketSucceedsOnceSomethingListens) {
  auto daemon = DaemonProcess::start(shell("sleep 30"));
  ASSERT_TRUE(daemon) << daemon.error();
  // The listener is bound after start because the socket path is known only from the started
  // process.
  auto listener = listen_at(daemon->socket_path());
  ASSERT_TRUE(listener) << std::strerror(errno);

  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards without a deadlock.
  auto client = daemon->connect();
  ASSERT_TRUE(client) << client.error();
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->send_line("ping"));
  char buffer[16] = {};
  // Five bytes are the four of "ping" and the newline that send_line adds. The buffer is zeroed
  // and longer than that, so it can be compared as a C string.
  EXPECT_EQ(::recv(server.get(), buffer, sizeof buffer, 0), 5);
  EXPECT_STREQ(buffer, "ping\n");
}

// Covers both ways to fail: the program ends before it listens, or it stays alive and the 200 ms
// run out. Either error must also carry what the program wrote to stderr.
TEST(DaemonProcess, WaitForSocketFailsWithTheReason) {
  struct Case {
    std::string script;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"echo cannot start >&2; exit 2", {"ended (exit code 2)", "cannot start"}},
      {"echo still starting >&2; sleep 30", {"nothing listened", "still starting"}},
  };
  for (const auto& c : cases) {
    auto daemon = DaemonProcess::start(shell(c.script));
    ASSERT_TRUE(daemon) << daemon.error();
    if (c.script.find("sleep") != std::string::npos) {
      // Let it write its line; the error must carry it.
      for (int i = 0; i < 500 && daemon->stderr_text().empty(); ++i) {
        // With 500 rounds of 10 ms the loop gives up after about five seconds, so a silent script
        // fails on the missing text below and doesn't hang the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    auto ready = daemon->wait_for_socket(std::chrono::milliseconds(200));
    ASSERT_FALSE(ready) << c.script;
    for (const auto& text : c.expected)
      EXPECT_THAT(ready.error(), HasSubstr(text)) << c.script;
  }
}

TEST(DaemonProcess, SecondInstanceSharesTheFoldersAndKeepsThemAlive) {
  auto first = DaemonProcess::start(shell("sleep 30"));
  ASSERT_TRUE(first) << first.error();
  auto second = DaemonProcess::start(shell("sleep 30").sharing_folders_of(*first));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->data_dir(), first->data_dir());
  EXPECT_EQ(second->runtime_dir(), first->runtime_dir());
  EXPECT_EQ(second->socket_path(), first->socket_path());
  EXPECT_NE(second->pid(), first->pid());

  // Copied, because the next line destroys the object it came from.
  const fs::path data_dir = first->data_dir();
  // Assigning an error destroys the first DaemonProcess held in the expected. The second one must
  // still keep the shared folders in existence and its own process running.
  first = tl::unexpected(std::string("gone"));
  EXPECT_TRUE(fs::is_directory(data_dir));
  EXPECT_TRUE(second->running());
}

TEST(DaemonProcess, SendSignalEndsTheDaemon) {
  auto daemon = DaemonProcess::start(shell("sleep 30"));
  ASSERT_TRUE(daemon) << daemon.error();
  // No status after 20 ms means the shell is still alive, so the end seen below comes from the
  // signal and not from the script. The script sets no trap, so the status is a death by SIGTERM
  // and not an exit code.
  EXPECT_EQ(daemon->wait_exit(std::chrono::milliseconds(20)), std::nullopt);
  ASSERT_TRUE(daemon->send_signal(SIGTERM));
  EXPECT_EQ(daemon->wait_exit(), ExitStatus::killed_by(SIGTERM));
}

TEST(DaemonProcess, RunToExitCollectsStatusAndOutput) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string out;
    std::string err;
  };
  // The second script writes to both streams, which shows that they are collected apart. In the
  // third, $$ is the shell's own pid, so the shell dies by the signal and has no exit code.
  const std::vector<Case> cases{
      {"echo 1.2.3", ExitStatus::exited(0), "1.2.3\n", ""},
      {"echo partial; echo 'not running' >&2; exit 3", ExitStatus::exited(3), "partial\n",
       "not running\n"},
      {"kill -SEGV $$", ExitStatus::killed_by(SIGSEGV), "", ""},
  };
  for (const auto& c : cases) {
    auto result = DaemonProcess::run_to_exit("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status) << c.script;
    EXPECT_EQ(result->stdout_text, c.out) << c.script;
    EXPECT_EQ(result->stderr_text, c.err) << c.script;
  }
}

// The program would run for 30 seconds against a limit of 300 ms, so only the limit can end the
// call. That must be an error, not a result with a made-up status.
TEST(DaemonProcess, RunToExitGivesUpOnAProgramThatKeepsRunning) {
  auto result =
      DaemonProcess::run_to_exit("/bin/sleep", {"30"}, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("did not exit within 300 ms"));
}

}  // namespace
}  // namespace orb::test
