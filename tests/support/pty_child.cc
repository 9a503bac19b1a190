/*
 * Runs a program on a pseudo-terminal and plays the user at the other end. spawn() opens the pty,
 * forks, makes the slave side the child's controlling terminal and then reads a pipe: a message
 * names a failed step, end of file means exec. The parent keeps the non-blocking master, to which
 * type() writes and from which read_waiting() collects output into one growing buffer. The waiting
 * functions drain the master as they go, because a program blocks once the pty is full.
 * wait_exit() reaps the child, after which its pid is no longer signalled.
 */
#include "support/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

namespace orb::test {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to run before any cleanup call that may change it.
std::string system_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The pointers refer into texts, which must stay unchanged until exec.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child's steps after fork; a failure is reported as errno over the pipe.
[[noreturn]] void run_child(int report, int network_fd, bool stdio_on_dev_null,
                            bool no_controlling_terminal, char* program, char** argv,
                            char** envp, pid_t parent) {
  // Sends the step, an index into kSteps in spawn(), together with errno, which is saved first
  // because write may change it.
  const auto fail = [report](int step) {
    const int error = errno;
    const int message[2] = {step, error};
    [[maybe_unused]] auto n = ::write(report, message, sizeof message);
    ::_exit(127);
  };
  // A blocked mask and ignored signals both survive exec. Without this reset a test that ignores
  // SIGINT, say, would hand that on to the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &default_action, nullptr);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(1);
  // If the parent ended before the death signal was armed, the signal would not come, so the child
  // checks for itself.
  if (::getppid() != parent) ::_exit(127);
  if (network_fd >= 0 && ::setns(network_fd, CLONE_NEWNET) != 0) fail(2);
  // Only stdin and stdout are redirected; stderr stays on the pty, which also remains the
  // controlling terminal and can be reached through /dev/tty.
  if (stdio_on_dev_null) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0) fail(3);
    if (null_fd > 2) ::close(null_fd);
  }
  if (no_controlling_terminal) {
    // The session leader gives its terminal up; the hang-up that goes to the foreground
    // group with it (this process) is ignored for the moment.
    ::signal(SIGHUP, SIG_IGN);
    // The request goes through descriptor 0, so stdin must still be the controlling terminal at
    // this point.
    if (::ioctl(0, TIOCNOTTY) != 0) fail(3);
    ::signal(SIGHUP, SIG_DFL);
    // Giving up the controlling terminal does not close the descriptors that refer to it, so all
    // three streams are replaced as well.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0)
      fail(3);
    if (null_fd > 2) ::close(null_fd);
  }
  // Marks the descriptors instead of closing them, so the report pipe can still carry an exec
  // failure. The fallback closes all but that pipe, which pipe2 has already made close-on-exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != report) ::close(fd);
  }
  ::execve(program, argv, envp);
  fail(4);
  ::_exit(127);
}

}  // namespace

tl::expected<PtyChild, std::string> PtyChild::spawn(const PtyOptions& options) {
  std::vector<std::string> argv_texts{options.program.string()};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = environment_with(options.env);
  auto envp = pointers_to(env_texts);
  std::string program = options.program.string();

  int network_fd = -1;
  // network_of takes precedence if both are set. With neither, the child stays in the test's
  // network namespace.
  if (options.network_of) {
    network_fd = ::open(fmt::format("/proc/{}/ns/net", *options.network_of).c_str(),
                        O_RDONLY | O_CLOEXEC);
    if (network_fd < 0) return tl::unexpected(system_error("opening the network namespace"));
  } else if (options.network_namespace) {
    network_fd = ::open(options.network_namespace->c_str(), O_RDONLY | O_CLOEXEC);
    if (network_fd < 0) return tl::unexpected(system_error("opening the network namespace"));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (network_fd >= 0) ::close(network_fd);
    return tl::unexpected(system_error("pipe"));
  }
  winsize size{};
  size.ws_col = options.columns;
  size.ws_row = options.rows;
  const pid_t parent = ::getpid();
  int master = -1, slave = -1, input_master = -1, input_slave = -1;
  // Everything opened so far, when a step before the child fails.
  const auto fail = [&](std::string_view step) -> tl::unexpected<std::string> {
    // The text is built before the closes, which may change errno. A descriptor still at -1 was
    // not opened yet and is skipped.
    const std::string error = system_error(step);
    for (const int fd : {master, slave, input_master, input_slave, report[0], report[1], network_fd})
      if (fd >= 0) ::close(fd);
    return tl::unexpected(error);
  };
  // The mode is read before the child exists: once it runs, it may change the mode at
  // any moment, and a test comparing against a mode read later could be comparing
  // against the program's own raw mode.
  termios initial{};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0 || ::tcgetattr(slave, &initial) != 0)
    return fail("openpty");
  // With a pty of its own for stdin, end_input() can hang up the input while the output stays
  // readable.
  if (options.input_on_own_pty && ::openpty(&input_master, &input_slave, nullptr, nullptr, &size) != 0)
    return fail("openpty for the input");
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    ::close(report[0]);
    ::close(master);
    // A session of its own with the pty as controlling terminal and standard streams.
    if (::login_tty(slave) != 0) {
      const int message[2] = {5, errno};
      [[maybe_unused]] auto n = ::write(report[1], message, sizeof message);
      ::_exit(127);
    }
    // login_tty has put the main pty on 0, 1 and 2; replacing 0 alone moves the input and leaves
    // the controlling terminal as it is.
    if (input_slave >= 0) {
      if (::dup2(input_slave, STDIN_FILENO) < 0) {
        const int message[2] = {3, errno};
        [[maybe_unused]] auto n = ::write(report[1], message, sizeof message);
        ::_exit(127);
      }
      ::close(input_slave);
      ::close(input_master);
    }
    run_child(report[1], network_fd, options.stdio_on_dev_null, options.no_controlling_terminal,
              program.data(), argv.data(), envp.data(), parent);
  }
  ::close(slave);
  // The child has its own copies. A slave end left open here would keep the master from reporting
  // that the program closed its side, and an open report[1] would keep the read below from
  // reaching end of file.
  if (input_slave >= 0) ::close(input_slave);
  ::close(report[1]);
  if (network_fd >= 0) ::close(network_fd);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // The object now owns the process and the master, so an early return cleans up through the
  // destructor.
  PtyChild child(pid, master);
  child.initial_mode_ = initial;
  if (input_master >= 0) {
    ::fcntl(input_master, F_SETFD, FD_CLOEXEC);
    child.input_master_ = input_master;
  }
  int message[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::read(report[0], message, sizeof message);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    // Indexed by the step number in the message: 1 to 4 come from run_child(), 3 and 5 from the
    // branch right after fork. The clamp keeps the index inside the table.
    static constexpr const char* kSteps[] = {"", "death signal", "joining the network namespace",
                                             "standard input and output", "exec",
                                             "taking the pty as terminal"};
    // The child exits right after its report, and this collects it.
    child.wait_exit();
    return tl::unexpected(fmt::format("pty child: {} failed: {}",
                                      kSteps[std::clamp(message[0], 0, 5)],
                                      std::strerror(message[1])));
  }
  return child;
}

// The source is left with -1 for pid and descriptors, so its destructor neither kills nor closes
// anything.
PtyChild::PtyChild(PtyChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      master_(std::exchange(other.master_, -1)),
      input_master_(std::exchange(other.input_master_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      initial_mode_(other.initial_mode_),
      output_(std::move(other.output_)) {}

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    // The old process and descriptors go first, because the lines below overwrite the only record
    // of them.
    kill_and_reap();
    if (master_ >= 0) ::close(master_);
    if (input_master_ >= 0) ::close(input_master_);
    pid_ = std::exchange(other.pid_, -1);
    master_ = std::exchange(other.master_, -1);
    input_master_ = std::exchange(other.input_master_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    initial_mode_ = other.initial_mode_;
    output_ = std::move(other.output_);
  }
  return *this;
}

PtyChild::~PtyChild() {
  kill_and_reap();
  if (master_ >= 0) ::close(master_);
  if (input_master_ >= 0) ::close(input_master_);
}

void PtyChild::kill_and_reap() {
  // A reaped pid may already belong to another process, so nothing is signalled then. Otherwise
  // the group id equals the pid, because login_tty made the child a session leader.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // The status collected here is dropped: a later wait_exit() returns nullopt unless it had stored
  // one before.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

tl::expected<void, std::string> PtyChild::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // A full input queue may mean that the program is itself blocked on output. Draining lets it
      // go on and read, after which the write is tried again.
      read_waiting(std::chrono::milliseconds(1));
      continue;
    }
    if (n < 0) return tl::unexpected(system_error("writing to the pty"));
    // write may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, std::string> PtyChild::paste(std::string_view text) {
  // These are the markers a terminal puts around a paste in bracketed paste mode. Whether the
  // program turned the mode on is not checked.
  return type("\x1b[200~" + std::string(text) + "\x1b[201~");
}

tl::expected<void, std::string> PtyChild::resize(std::uint16_t columns, std::uint16_t rows) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  // A size that differs from the current one makes the kernel send SIGWINCH to the terminal's
  // foreground process group.
  if (::ioctl(master_, TIOCSWINSZ, &size) != 0) return tl::unexpected(system_error("TIOCSWINSZ"));
  return {};
}

// Waits up to the given time for the first bytes, then takes all that is there. The master has to
// be non-blocking, or the loop would hang in read once the pty is empty.
void PtyChild::read_waiting(std::chrono::milliseconds wait) {
  if (master_ < 0) return;
  pollfd poll_fd{master_, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more now; EIO: the other side is closed
  }
}

// The reference is to the live buffer, which later calls extend.
const std::string& PtyChild::output() {
  read_waiting(std::chrono::milliseconds(0));
  return output_;
}

bool PtyChild::wait_for_output(const std::function<bool(std::string_view)>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    read_waiting(std::chrono::milliseconds(0));
    // The predicate sees everything printed since the start, not just the new part, so text that
    // came before the call satisfies it too.
    if (done(output_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    read_waiting(std::chrono::milliseconds(20));
    if (done(output_)) return true;
  }
}

bool PtyChild::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_output(
      [text](std::string_view output) { return output.find(text) != std::string_view::npos; },
      timeout);
}

tl::expected<termios, std::string> PtyChild::terminal_mode() const {
  termios mode{};
  // On Linux a query on the master returns the settings of the slave side, which are the ones the
  // program changes.
  if (::tcgetattr(master_, &mode) != 0) return tl::unexpected(system_error("tcgetattr"));
  return mode;
}

// Hangs up the terminal, as closing its window would, and the session leader gets SIGHUP. The -1
// stops later reads and keeps the destructor from closing a number that may have been reused.
void PtyChild::close_master() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

tl::expected<termios, std::string> PtyChild::input_mode() const {
  termios mode{};
  if (input_master_ < 0) return tl::unexpected(std::string("no input pty"));
  if (::tcgetattr(input_master_, &mode) != 0) return tl::unexpected(system_error("tcgetattr"));
  return mode;
}

// Hangs up only the separate input pty; without one, or on a second call, nothing happens.
void PtyChild::end_input() {
  if (input_master_ >= 0) ::close(input_master_);
  input_master_ = -1;
}

std::optional<ExitStatus> PtyChild::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // After kill_and_reap() there is no child left to wait for.
  if (reaped_ || pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      // waitpid has released the pid, so this flag must keep kill_and_reap() and send_signal()
      // away from it.
      reaped_ = true;
      return status_;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Keep draining the output, so a program blocked on a full pty can go on.
    read_waiting(std::chrono::milliseconds(5));
  }
}

bool PtyChild::send_signal(int signal) {
  if (reaped_ || pid_ <= 0) return false;
  // kill also succeeds on a child that has ended but is not reaped yet, so true does not prove
  // that the program was still running.
  return ::kill(pid_, signal) == 0;
}

bool PtyChild::wait_stopped(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string stat_path = fmt::format("/proc/{}/stat", pid_);
  for (;;) {
    const std::string stat = read_text_file(stat_path);
    // The state letter follows the program name, which stands in parentheses and may contain
    // spaces or a ')' itself, so the last ')' is the one to find. In "42 (a) b) T 1" the letter is
    // two characters past it. T is a stop by a signal, t one by a tracer.
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size() &&
        (stat[name_end + 2] == 'T' || stat[name_end + 2] == 't'))
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    read_waiting(std::chrono::milliseconds(5));
  }
}

// The mode of a new pty before a program has touched it; all zero when no pty could be opened.
termios default_pty_mode() {
  int master = -1, slave = -1;
  termios mode{};
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    ::tcgetattr(slave, &mode);
    ::close(master);
    ::close(slave);
  }
  return mode;
}

// Compares field by field, so c_line, the separate speed fields and any padding in the structure
// do not count as a difference.
bool same_terminal_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace orb::test
