// A program run on a pseudo-terminal of the test's own, as a user would run it in a
// terminal window: the child is a session leader whose controlling terminal is the pty,
// standard input, output and error all on it. The test types keys and pastes into the
// master side, reads everything the program writes, resizes the window (the kernel
// tells the program with SIGWINCH) and reads the terminal's mode, so it can check that
// a program left the terminal as it found it. The child may run in the network
// namespace of another live process (a client beside a service in its namespace) or of
// a bound namespace path; without either it stays in the test's namespace, which is only
// right for programs that touch no network.
//
// The child dies with the test: SIGKILL when the spawning thread ends, and the
// destructor kills its session's process group and reaps it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/exit_status.h"
#include "support/netns_child.h"
#include "support/timeouts.h"

namespace orb::test {

struct PtyOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvChanges env;
  std::uint16_t columns = 100;
  std::uint16_t rows = 30;
  std::optional<pid_t> network_of = std::nullopt;
  std::optional<std::filesystem::path> network_namespace = std::nullopt;
  // Standard input and output on /dev/null instead of the pty (the pty stays the
  // controlling terminal unless `no_controlling_terminal`).
  bool stdio_on_dev_null = false;
  bool no_controlling_terminal = false;
  // Standard input on a second pty of its own, which is not the controlling terminal:
  // the test can end the program's input (end_input) without hanging up the terminal
  // it draws on, and without the SIGHUP that would come with that.
  bool input_on_own_pty = false;
};

class PtyChild {
 public:
  static tl::expected<PtyChild, std::string> spawn(const PtyOptions& options);

  PtyChild(PtyChild&&) noexcept;
  PtyChild& operator=(PtyChild&&) noexcept;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild();

  pid_t pid() const { return pid_; }

  // Bytes as if typed (keys arrive as the terminal would send them).
  tl::expected<void, std::string> type(std::string_view bytes);
  // A bracketed paste of the text.
  tl::expected<void, std::string> paste(std::string_view text);
  // A new window size; the kernel signals the program.
  tl::expected<void, std::string> resize(std::uint16_t columns, std::uint16_t rows);

  // Everything the program has written so far, reading what is waiting first.
  const std::string& output();
  // Reads until `done` holds for the output (true) or the time is up (false).
  bool wait_for_output(const std::function<bool(std::string_view)>& done,
                       std::chrono::milliseconds timeout = kDefaultTimeout);
  bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);

  // The terminal's mode as the program left it (the line discipline is shared by both
  // sides of the pty).
  tl::expected<termios, std::string> terminal_mode() const;
  // The mode the program found the terminal in, read before it started: what it must
  // leave behind.
  const termios& initial_mode() const { return initial_mode_; }

  // Hangs the terminal up: the program's reads end and it gets SIGHUP.
  void close_master();
  // With `input_on_own_pty`: the mode of the input's pty, and ending that input (its
  // master closes; the program's reads there end).
  tl::expected<termios, std::string> input_mode() const;
  void end_input();

  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout);
  bool send_signal(int signal);
  // Waits until the program is stopped (job control), as the kernel reports it.
  bool wait_stopped(std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  PtyChild(pid_t pid, int master) : pid_(pid), master_(master) {}
  void read_waiting(std::chrono::milliseconds wait);
  void kill_and_reap();

  pid_t pid_ = -1;
  int master_ = -1;
  int input_master_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  termios initial_mode_{};
  std::string output_;
};

// The mode a fresh pty starts in (what the program should leave behind).
termios default_pty_mode();
// Whether two modes agree in every flag and control character the programs change.
bool same_terminal_mode(const termios& a, const termios& b);

}  // namespace orb::test
