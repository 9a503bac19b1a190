// A child process in a network namespace of the test's own. The child leaves
// the test's namespace before it runs anything (a fresh one with only a
// loopback interface, brought up, the namespace of another child, or a named
// one the test built, such as a device of the test LAN), so whatever it sends
// can reach nothing outside. Its stdout and stderr go to files in a folder of
// its own, stdin is /dev/null, no descriptor of the test leaks into it, and it
// starts a process group of its own.
//
// A step that fails in the child between fork and exec comes back from
// spawn() as an error naming the step and the system's reason, never as a
// child that quietly does something else. Creating or entering a network
// namespace needs root (CAP_SYS_ADMIN); tests run as root.
//
// The child dies with the test: it gets SIGKILL when the thread that spawned
// it ends (spawn from the test's own thread, not a short-lived helper thread),
// and the destructor kills its whole process group and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "support/exit_status.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace orb::test {

// Changes to the test's environment for a child, applied in order: a value
// sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The test's own environment with `changes` applied, as NAME=value entries.
std::vector<std::string> environment_with(const EnvChanges& changes);

// The value of `name` in NAME=value entries.
std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name);

struct SpawnOptions {
  // A path to the program (no PATH search).
  std::filesystem::path program;
  // argv[1...]; argv[0] is the program path.
  std::vector<std::string> args;
  // Applied to the test's environment.
  EnvChanges env;
  std::optional<std::filesystem::path> working_dir;
  // Run in the network namespace of this (live) process instead of a fresh
  // one, e.g. a client beside a service another child runs.
  std::optional<pid_t> network_of;
  // Run in the network namespace bound at this path instead of a fresh one:
  // a named namespace (/run/netns/NAME, e.g. TestLan::netns_path) or any
  // /proc/PID/ns/net. At most one of network_of and network_namespace.
  // The initialiser lets a brace list that stops at network_of leave it out.
  std::optional<std::filesystem::path> network_namespace = std::nullopt;
};

// What a program that ran to its end left behind.
struct RunResult {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

class NetnsChild {
 public:
  static tl::expected<NetnsChild, std::string> spawn(const SpawnOptions& options);
  // Spawns and waits for the end: for commands that do their work and exit.
  // Past `timeout` the child is killed and the error carries its output.
  static tl::expected<RunResult, std::string> run(
      const SpawnOptions& options, std::chrono::milliseconds timeout = kDefaultTimeout);

  NetnsChild(NetnsChild&&) noexcept;
  NetnsChild& operator=(NetnsChild&&) noexcept;
  NetnsChild(const NetnsChild&) = delete;
  NetnsChild& operator=(const NetnsChild&) = delete;
  // Kills the process group if the child is still there, and reaps it.
  ~NetnsChild();

  pid_t pid() const { return pid_; }

  // The status once the child has ended, else nullopt after `timeout`. The
  // child stays a zombie until destruction, so its pid (and process group)
  // cannot be reused while this object lives.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The status if the child has already ended; never waits.
  std::optional<ExitStatus> exit_status();
  bool running() { return !exit_status(); }
  // Waits for the end and collects the output; past `timeout` the child is
  // killed and the error carries what it printed.
  tl::expected<RunResult, std::string> wait_for_result(
      std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends `signal` to the child itself (not its group). False when it has
  // already ended or the signal could not be sent.
  bool send_signal(int signal);

  // SIGKILL to the whole process group, then waits for the child to end.
  void kill_and_reap();

  const std::filesystem::path& output_dir() const { return output_->path(); }
  std::filesystem::path stdout_path() const { return output_dir() / "stdout.txt"; }
  std::filesystem::path stderr_path() const { return output_dir() / "stderr.txt"; }
  // What the child has written so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  NetnsChild(pid_t pid, std::unique_ptr<TempDir> output) : pid_(pid), output_(std::move(output)) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  std::unique_ptr<TempDir> output_;
};

// Runs `body` on the calling thread inside the network namespace of `pid`,
// then returns the thread to its own namespace. Sockets created by `body`
// stay in the child's namespace: this is how a test puts a listener where a
// child can reach it over loopback. Aborts if the thread cannot get back.
tl::expected<void, std::string> in_network_namespace_of(pid_t pid,
                                                        const std::function<void()>& body);
// The same for the network namespace bound at `path` (/run/netns/NAME).
tl::expected<void, std::string> in_network_namespace(const std::filesystem::path& path,
                                                     const std::function<void()>& body);

// Where a system program such as "ip" or "nft" lives: the first of the
// sbin and bin folders that holds an executable of that name. A name with a
// slash is taken as the path itself.
std::optional<std::filesystem::path> system_program(std::string_view name);

// The whole content of a file; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace orb::test
