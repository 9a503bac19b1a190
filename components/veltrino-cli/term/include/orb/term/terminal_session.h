// The process's hold on its terminal while the full-screen UI runs: raw mode, the
// alternate screen and bracketed paste, and the one idempotent restore that gives the
// terminal back as it was found on every way out: the session's end, std::terminate
// (then the handler that was installed before), exit (atexit), and fatal or ending
// signals (SEGV, BUS, FPE, ILL, ABRT, TERM, HUP, INT, QUIT) handled on an alternate
// stack, where the restore uses only write and tcsetattr and the signal is raised again
// with its default action. A stop (TSTP) restores first and stops; the continue (CONT)
// sets the terminal up again and asks for a full repaint.
//
// Input is standard input when it is a terminal, else the controlling terminal
// (/dev/tty); output is standard output when it is a terminal, else the controlling
// terminal. There is at most one session per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orb::term {

// The three sequences written on the way in and on the way out.
inline constexpr std::string_view kEnterSequences = "\x1b[?1049h\x1b[?2004h\x1b[?25l";
inline constexpr std::string_view kLeaveSequences = "\x1b[?1049l\x1b[?2004l\x1b[?25h";

// Restores the saved terminal settings and writes kLeaveSequences, once: later calls
// (and calls while no session holds the terminal) do nothing. Async-signal-safe.
void terminal_restore();

struct TerminalSize {
  std::uint16_t width = 80;
  std::uint16_t height = 24;
};

class TerminalSession {
 public:
  // Sets the terminal up. "no terminal" when neither standard input nor the controlling
  // terminal is one; a failure after raw mode or the sequences undoes them first.
  static tl::expected<std::unique_ptr<TerminalSession>, std::string> open();
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  int input_fd() const { return input_fd_; }
  int output_fd() const { return output_fd_; }
  // Readable after a resize, a continue or any signal the session handles; drain it
  // with take_wakeups.
  int wake_fd() const;

  TerminalSize size() const;
  // Whether a resize (or a continue) happened since the last call: the caller then
  // reads the size and repaints whole.
  bool take_resized();
  void take_wakeups();

  tl::expected<void, std::string> write_all(std::string_view bytes) const;

 private:
  TerminalSession() = default;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int opened_fd_ = -1;  // /dev/tty when we opened it
};

// Installs the restore on std::terminate, atexit and the signals above (once per
// process); open() calls it.
void install_restore_handlers();

}  // namespace orb::term
