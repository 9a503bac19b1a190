/*
 * Takes over the terminal with raw mode and the enter sequences, and gives it back on destruction,
 * exit, terminate, a stop or an ending signal. The state lives in file-level statics because
 * signal handlers receive no object. g_session says that a session exists, while g_active says
 * that the terminal is set up right now; a stopped session has the first without the second.
 * Resizes and continues set a flag and write to a pipe, so a loop waiting on wake_fd() notices
 * them.
 */
#include "orb/term/terminal_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace orb::term {
namespace {

// Everything the signal handlers touch is plain static data.
struct SavedState {
  int input_fd = -1;
  int output_fd = -1;
  termios saved{};
  termios raw{};
  // The pipe is created by the first open() that gets this far and kept for later sessions; the
  // session's destructor does not close it.
  int wake_read = -1;
  int wake_write = -1;
};
SavedState g_state;
// Swapped atomically, so of several callers only one restores the terminal for each time it was
// set up.
std::atomic<bool> g_active{false};
// A session holds the terminal (set up or stopped in the background).
std::atomic<bool> g_session{false};
std::atomic<bool> g_resized{false};
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_handlers_once;

constexpr int kEndingSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
                                  SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Used from signal handlers, so it sticks to plain write() calls and gives up silently on an
// error, having nobody to report it to.
void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void wake() {
  if (g_state.wake_write < 0) return;
  const char byte = 1;
  // The pipe does not block. If it is full the byte is lost, but then unread bytes are already
  // there to wake the reader.
  [[maybe_unused]] const ssize_t n = ::write(g_state.wake_write, &byte, 1);
}

// Raw mode and the sequences again, after a continue.
void terminal_reenter() {
  // A continue without a stop before it finds the terminal still set up and changes nothing.
  if (g_active.exchange(true)) return;
  ::tcsetattr(g_state.input_fd, TCSANOW, &g_state.raw);
  write_fully(g_state.output_fd, kEnterSequences);
  // Makes take_resized() return true after a continue, even if the size is the same.
  g_resized.store(true);
}

void on_ending_signal(int signal_number) {
  // The handler may interrupt code that is about to read errno, so its value is put back at the
  // end.
  const int saved_errno = errno;
  terminal_restore();
  // SA_RESETHAND has put the default action back; the raised signal waits until this
  // handler returns and then ends the process as it would have without us.
  ::raise(signal_number);
  errno = saved_errno;
}

void on_stop(int) {
  const int saved_errno = errno;
  terminal_restore();
  // SIGSTOP rather than the default action of SIGTSTP: the kernel drops a terminal stop
  // in an orphaned process group, and the program would go on with the terminal given
  // back and no continue to come.
  ::raise(SIGSTOP);
  errno = saved_errno;
}

void on_continue(int) {
  const int saved_errno = errno;
  // Once the session is gone, a continue must not put the terminal back into raw mode.
  if (g_session.load()) terminal_reenter();
  wake();
  errno = saved_errno;
}

void on_resize(int) {
  const int saved_errno = errno;
  g_resized.store(true);
  wake();
  errno = saved_errno;
}

void on_terminate() {
  // Restoring first lets the previous handler print its message on a normal terminal. The SIGABRT
  // that follows finds g_active false and does not restore again.
  terminal_restore();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

// Clears line editing, echo and input translation. Without ISIG, Ctrl-C arrives as a byte instead
// of a signal; without OPOST, a newline no longer returns to the first column by itself.
void make_raw(termios& mode) {
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  // A read waits for at least one byte, with no timeout.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
}

// Reads errno, so it must run before any other call that could change it.
std::string system_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

void terminal_restore() {
  if (!g_active.exchange(false)) return;
  ::tcsetattr(g_state.input_fd, TCSANOW, &g_state.saved);
  write_fully(g_state.output_fd, kLeaveSequences);
}

void install_restore_handlers() {
  // The handlers stay installed after a session ends; the two flags then turn restoring and
  // re-entering into no-ops.
  std::call_once(g_handlers_once, [] {
    // The alternate stack lets the restore run after a stack overflow too.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
    for (const int signal_number : kEndingSignals)
      install(signal_number, on_ending_signal, SA_RESETHAND);
    install(SIGTSTP, on_stop, SA_RESTART);
    install(SIGCONT, on_continue, SA_RESTART);
    install(SIGWINCH, on_resize, SA_RESTART);
    g_previous_terminate = std::set_terminate(on_terminate);
    // Covers a call to exit() while a session is open, which does not run the destructors of local
    // objects.
    std::atexit(terminal_restore);
  });
}

tl::expected<std::unique_ptr<TerminalSession>, std::string> TerminalSession::open() {
  if (g_session.load()) return tl::unexpected(std::string("terminal already in use"));
  std::unique_ptr<TerminalSession> session(new TerminalSession());
  int tty = -1;
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    // Stands in for whichever standard stream is redirected. With input piped in, keys are read
    // from /dev/tty while output still goes to stdout.
    tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0 && !::isatty(STDIN_FILENO)) return tl::unexpected(std::string("no terminal"));
    if (tty < 0 && !::isatty(STDOUT_FILENO)) return tl::unexpected(std::string("no terminal"));
  }
  session->opened_fd_ = tty;
  session->input_fd_ = ::isatty(STDIN_FILENO) ? STDIN_FILENO : tty;
  session->output_fd_ = ::isatty(STDOUT_FILENO) ? STDOUT_FILENO : tty;

  if (g_state.wake_read < 0) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return tl::unexpected(system_error("pipe"));
    g_state.wake_read = pipe_fds[0];
    g_state.wake_write = pipe_fds[1];
  }
  termios saved{};
  if (::tcgetattr(session->input_fd_, &saved) != 0)
    return tl::unexpected(system_error("tcgetattr"));
  termios raw = saved;
  make_raw(raw);
  // Must be complete before g_active is set, because from then on a signal can make a handler use
  // these values.
  g_state.input_fd = session->input_fd_;
  g_state.output_fd = session->output_fd_;
  g_state.saved = saved;
  g_state.raw = raw;
  install_restore_handlers();

  // Set before the mode changes: a signal arriving between the change and the flag would otherwise
  // leave the terminal raw.
  g_session.store(true);
  g_active.store(true);
  if (::tcsetattr(session->input_fd_, TCSANOW, &raw) != 0) {
    // Built before the restore, whose own system calls may overwrite errno.
    const std::string error = system_error("tcsetattr");
    terminal_restore();
    g_session.store(false);
    return tl::unexpected(error);
  }
  if (auto written = session->write_all(kEnterSequences); !written) {
    terminal_restore();
    g_session.store(false);
    return tl::unexpected(written.error());
  }
  // Drops a resize noted before this session was ready.
  g_resized.store(false);
  return session;
}

TerminalSession::~TerminalSession() {
  // Cleared first so that a continue arriving after the restore cannot set the terminal up again.
  // The descriptor is closed last because the restore may still write to it.
  g_session.store(false);
  terminal_restore();
  if (opened_fd_ >= 0) ::close(opened_fd_);
}

int TerminalSession::wake_fd() const { return g_state.wake_read; }

TerminalSize TerminalSession::size() const {
  winsize size{};
  // A terminal may report zero columns or rows; that and a failed call both give the default
  // TerminalSize.
  if (::ioctl(output_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
    return {size.ws_col, size.ws_row};
  return {};
}

bool TerminalSession::take_resized() { return g_resized.exchange(false); }

void TerminalSession::take_wakeups() {
  char drain[64];
  // Reads until the non-blocking pipe is empty, so several signals collapse into one wakeup.
  while (::read(g_state.wake_read, drain, sizeof drain) > 0) {
  }
}

tl::expected<void, std::string> TerminalSession::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(output_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_error("write"));
    // Treated as an error, since trying again could loop forever.
    if (n == 0) return tl::unexpected(std::string("write: no bytes accepted"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orb::term
