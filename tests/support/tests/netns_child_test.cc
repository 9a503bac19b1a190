/*
 * Starts small system programs in network namespaces of their own and checks their isolation,
 * environment, descriptors, exit status and cleanup. Children are observed through their captured
 * output and through /proc, where the inode of ns/net identifies a namespace. Some tests also move
 * the test's own thread into a child's namespace for the length of a callback and check that it
 * returns. A sleeping child serves as the holder of a namespace and must stay alive while others
 * join it.
 */
#include "support/netns_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "orb/proto/unique_fd.h"

namespace orb::test {
namespace {

using orb::proto::UniqueFd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Spawned = tl::expected<NetnsChild, std::string>;

// The options are filled by position: program, arguments, environment changes, working folder, pid
// whose namespace to join, path of a namespace to join. Leaving the last two empty gives the child
// a namespace of its own.
Spawned shell(std::string script, EnvChanges env = {}) {
  return NetnsChild::spawn({"/bin/sh", {"-c", std::move(script)}, std::move(env), {}, {}});
}

// The caller has to keep the result for as long as the process is needed, since destroying it
// kills the child.
Spawned sleeper() {
  return NetnsChild::spawn({"/bin/sleep", {"30"}, {}, {}, {}});
}

// Two processes share a namespace exactly when these inodes match. The pid is text so that "self"
// and "thread-self" work too; the latter matters after a switch, because entering a namespace
// affects only the calling thread. Failure gives 0.
ino_t network_namespace_inode(const std::string& pid) {
  struct stat info {};
  if (::stat(("/proc/" + pid + "/ns/net").c_str(), &info) != 0) return 0;
  return info.st_ino;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

TEST(NetnsChild, ChildSeesOnlyItsOwnLoopbackInterface) {
  auto child = NetnsChild::spawn({"/bin/cat", {"/proc/net/dev"}, {}, {}, {}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->wait_exit(), ExitStatus::exited(0)) << child->stderr_text();
  std::vector<std::string> interfaces;
  const auto lines = lines_of(child->stdout_text());
  for (std::size_t i = 2; i < lines.size(); ++i) {  // two header lines
    const auto& line = lines[i];
    const auto start = line.find_first_not_of(' ');
    // For the line "    lo: 0" the name starts at 4 and the colon is at 6, so two characters from
    // 4 give "lo".
    interfaces.push_back(line.substr(start, line.find(':') - start));
  }
  EXPECT_THAT(interfaces, ElementsAre("lo"));
}

TEST(NetnsChild, LoopbackInsideIsUpAndCarriesConnections) {
  auto child = sleeper();
  ASSERT_TRUE(child) << child.error();
  // Without this check the rest could pass on the machine's own loopback.
  ASSERT_NE(network_namespace_inode(std::to_string(child->pid())), network_namespace_inode("self"));

  bool up = false;
  std::set<std::string> names;
  bool connected = false;
  // The callback only records what it finds. A fatal assertion inside would leave just the lambda,
  // so the checks follow after the return.
  auto entered = in_network_namespace_of(child->pid(), [&] {
    // Opened inside the callback because a socket stays in the namespace it was created in; one
    // from outside would report on the wrong "lo".
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    up = ::ioctl(probe.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;

    if (auto* list = ::if_nameindex()) {
      // The array ends with an entry whose index is 0 and has to be given back with
      // if_freenameindex.
      for (auto* entry = list; entry->if_index != 0; ++entry)
        names.insert(entry->if_name);
      ::if_freenameindex(list);
    }

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one into the
    // same address, which the client connects to below.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Leaves connected false, so a failed setup shows up as a failed expectation after the
      // callback.
      return;
    }
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The backlog is enough for connect to succeed, so no accept is needed.
    connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  });
  ASSERT_TRUE(entered) << entered.error();
  EXPECT_TRUE(up);
  EXPECT_EQ(names, std::set<std::string>{"lo"});
  EXPECT_TRUE(connected);
  // The thread is back where it started.
  EXPECT_NE(network_namespace_inode("thread-self"),
            network_namespace_inode(std::to_string(child->pid())));
}

TEST(NetnsChild, SecondChildCanJoinTheFirstOnesNamespace) {
  auto first = sleeper();
  ASSERT_TRUE(first) << first.error();
  auto second = NetnsChild::spawn({"/bin/sleep", {"30"}, {}, {}, first->pid()});
  ASSERT_TRUE(second) << second.error();
  const auto first_namespace = network_namespace_inode(std::to_string(first->pid()));
  // 0 stands for a failed lookup, and two failed lookups would look like a shared namespace in the
  // next check.
  EXPECT_NE(first_namespace, 0u);
  EXPECT_EQ(network_namespace_inode(std::to_string(second->pid())), first_namespace);
}

TEST(NetnsChild, ChildCanJoinANamespaceByPath) {
  auto first = sleeper();
  ASSERT_TRUE(first) << first.error();
  const std::string path = "/proc/" + std::to_string(first->pid()) + "/ns/net";
  // The pid slot stays empty and the path takes the last one, because giving both is refused.
  auto second = NetnsChild::spawn({"/bin/sleep", {"30"}, {}, {}, {}, path});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(network_namespace_inode(std::to_string(second->pid())),
            network_namespace_inode(std::to_string(first->pid())));

  // The test's thread goes there by the same path and comes back.
  std::set<std::string> names;
  ino_t inside = 0;
  // Inside the callback the thread must see the first child's namespace with "lo" as its only
  // interface, and afterwards its own again.
  auto entered = in_network_namespace(path, [&] {
    inside = network_namespace_inode("thread-self");
    if (auto* list = ::if_nameindex()) {
      for (auto* entry = list; entry->if_index != 0; ++entry)
        names.insert(entry->if_name);
      ::if_freenameindex(list);
    }
  });
  ASSERT_TRUE(entered) << entered.error();
  EXPECT_EQ(inside, network_namespace_inode(std::to_string(first->pid())));
  EXPECT_EQ(names, std::set<std::string>{"lo"});
  EXPECT_NE(network_namespace_inode("thread-self"), inside);

  // If the namespace can't be opened, the callback must not run at all, since it would then act on
  // the test's own network. The lambda reports a failure if it does.
  auto missing = in_network_namespace("/nonexistent/netns", [] { ADD_FAILURE() << "ran"; });
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("opening /nonexistent/netns: No such file"));
}

TEST(NetnsChild, RunWaitsForTheEndAndCollectsTheOutput) {
  auto result =
      NetnsChild::run({"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {}, {}, {}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, ExitStatus::exited(3));
  EXPECT_EQ(result->stdout_text, "out\n");
  EXPECT_EQ(result->stderr_text, "err\n");

  // exec replaces the shell with sleep, so the program that overstays the 100 ms is the child
  // itself and not something it started.
  auto stuck = NetnsChild::run({"/bin/sh", {"-c", "echo started; exec sleep 30"}, {}, {}, {}, {}},
                               std::chrono::milliseconds(100));
  ASSERT_FALSE(stuck);
  EXPECT_THAT(stuck.error(), HasSubstr("did not exit within 100 ms"));
}

// Expects the machine to have sh and ip in exactly these folders. A bare name that isn't found
// gives no value, while an absolute path comes back as it was given.
TEST(NetnsChild, SystemProgramsAreFoundInTheSystemFolders) {
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"sh", std::filesystem::path("/usr/bin/sh")},
           {"ip", std::filesystem::path("/usr/sbin/ip")},
           {"no-such-program-here", std::nullopt},
           {"/opt/some/tool", std::filesystem::path("/opt/some/tool")},
       }) {
    EXPECT_EQ(system_program(c.name), c.expected) << c.name;
  }
}

TEST(NetnsChild, EnvironmentIsTheTestsWithChangesApplied) {
  ::setenv("ORB_SUPPORT_TEST_INHERITED", "inherited", 1);
  ::setenv("ORB_SUPPORT_TEST_REMOVED", "present", 1);
  // Of two changes to one name the later wins, hence "second". The form ${NAME-absent} yields
  // "absent" only for an unset variable, so a variable left set but empty would be noticed.
  auto child = shell(R"(printf '%s|%s|%s' "$ORB_SUPPORT_TEST_INHERITED" "$ORB_SUPPORT_TEST_SET" )"
                     R"("${ORB_SUPPORT_TEST_REMOVED-absent}")",
                     {{"ORB_SUPPORT_TEST_SET", "first"},
                      {"ORB_SUPPORT_TEST_REMOVED", std::nullopt},
                      {"ORB_SUPPORT_TEST_SET", "second"}});
  ASSERT_TRUE(child) << child.error();
  ::unsetenv("ORB_SUPPORT_TEST_INHERITED");
  ::unsetenv("ORB_SUPPORT_TEST_REMOVED");
  ASSERT_EQ(child->wait_exit(), ExitStatus::exited(0)) << child->stderr_text();
  EXPECT_EQ(child->stdout_text(), "inherited|second|absent");
}

TEST(NetnsChild, StdioIsDevNullAndTwoFilesAndNothingElseLeaks) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  // cat ends at once only because stdin is /dev/null; with an inherited terminal it would wait for
  // input. The listing that follows must show 0, 1 and 2 alone, as the descriptor opened above
  // would appear as a fourth line.
  auto child = shell("cat; echo out; echo err >&2; ls /proc/$$/fd");
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->wait_exit(), ExitStatus::exited(0)) << child->stderr_text();
  EXPECT_EQ(child->stdout_text(), "out\n0\n1\n2\n");
  EXPECT_EQ(child->stderr_text(), "err\n");
}

TEST(NetnsChild, ReportsHowItEnded) {
  struct Case {
    std::string script;
    ExitStatus expected;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", ExitStatus::exited(0)},
                                         {"exit 3", ExitStatus::exited(3)},
                                         {"kill -TERM $$", ExitStatus::killed_by(SIGTERM)},
                                         {"kill -KILL $$", ExitStatus::killed_by(SIGKILL)}}) {
    auto child = shell(c.script);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait_exit(), c.expected) << c.script;
    // Asking again gives the same answer; the zombie is still ours.
    EXPECT_EQ(child->exit_status(), c.expected) << c.script;
    // The child has ended, so a signal must be refused and not reported as sent.
    EXPECT_FALSE(child->send_signal(SIGTERM)) << c.script;
  }
}

TEST(NetnsChild, FailureBeforeExecComesBackAsAnError) {
  // Holds the pid of a child that has ended and been destroyed with its block, for the case below
  // that tries to join a process that is gone.
  pid_t gone;
  {
    auto child = shell("exit 0");
    ASSERT_TRUE(child) << child.error();
    gone = child->pid();
  }
  struct Case {
    SpawnOptions options;
    std::string expected;
  };
  // Each case fails at a different step, and the error must name that step. /dev/null can be
  // opened but is no namespace, so the failure comes from entering it and reads "Invalid
  // argument". The last case gives two valid ways to name a namespace, which is an error even
  // though both mean the same one here.
  const std::vector<Case> cases{
      {{"/nonexistent/program", {}, {}, {}, {}}, "executing the program failed: No such file"},
      {{"/bin/true", {}, {}, std::filesystem::path("/nonexistent/folder"), {}},
       "changing to the working folder failed: No such file"},
      {{"/bin/true", {}, {}, {}, gone, {}}, "opening the network namespace to join"},
      {{"/bin/true", {}, {}, {}, {}, std::filesystem::path("/nonexistent/netns")},
       "opening the network namespace to join: No such file or directory (/nonexistent/netns)"},
      {{"/bin/true", {}, {}, {}, {}, std::filesystem::path("/dev/null")},
       "entering the network namespace to join failed: Invalid argument"},
      {{"/bin/true", {}, {}, {}, ::getpid(), std::filesystem::path("/proc/self/ns/net")},
       "network_of and network_namespace were both given"},
  };
  for (const auto& c : cases) {
    auto child = NetnsChild::spawn(c.options);
    ASSERT_FALSE(child) << c.expected;
    EXPECT_THAT(child.error(), HasSubstr(c.expected));
  }
}

TEST(NetnsChild, SignalsTheTestIgnoresReachTheChild) {
  struct sigaction ignore {
  }, previous{};
  // An ignored signal stays ignored across exec, unlike one with a handler. Unless spawn resets
  // it, the child would inherit this and survive SIGUSR1. The child therefore has to be started
  // before the old setting is restored.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &previous);
  auto child = sleeper();
  ASSERT_TRUE(child) << child.error();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(child->wait_exit(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_TRUE(child->running());
  ASSERT_TRUE(child->send_signal(SIGUSR1));
  EXPECT_EQ(child->wait_exit(), ExitStatus::killed_by(SIGUSR1));
}

TEST(NetnsChild, DestructionKillsWhatTheChildStarted) {
  pid_t leader;
  std::string grandchild;
  {
    // The shell starts sleep in the background, prints its pid and waits, so there are two
    // processes to kill and the test knows both.
    auto child = shell("sleep 30 & echo $!; wait");
    ASSERT_TRUE(child) << child.error();
    leader = child->pid();
    // Polls for up to about five seconds, since the pid is printed some time after spawn returns.
    for (int i = 0; i < 500 && grandchild.empty(); ++i) {
      const auto lines = lines_of(child->stdout_text());
      if (!lines.empty())
        grandchild = lines.front();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(grandchild.empty()) << child->stderr_text();
  }
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still count as
  // existing.
  EXPECT_EQ(::kill(leader, 0), -1);  // reaped, not a zombie
  // The orphaned grandchild is reaped by whatever adopted it; dead is enough.
  auto alive = [&] {
    // The file begins like "123 (sleep) S", so the third word is the state; this works because the
    // name has no space. A missing file means the process is gone, and Z and X mean it is dead but
    // still listed.
    std::ifstream stat_file("/proc/" + grandchild + "/stat");
    std::string pid, name, state;
    if (!(stat_file >> pid >> name >> state)) return false;
    return state != "Z" && state != "X";
  };
  for (int i = 0; i < 500 && alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive());
}

}  // namespace
}  // namespace orb::test
