/*
 * Forks a program into a network namespace, fresh or existing, and follows it until it is killed
 * and reaped. spawn() prepares strings and descriptors in the parent, forks, and reads a pipe on
 * which run_child() reports a failed step; end of file there stands for a successful exec.
 * exit_status() only peeks at an ended child, so its pid stays reserved until kill_and_reap()
 * collects it. The free functions build NAME=value environments, run a callback in another
 * namespace on the calling thread, find system programs and read files back.
 */
#include "support/netns_child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "orb/proto/unique_fd.h"

extern char** environ;

namespace fs = std::filesystem;
using orb::proto::UniqueFd;

namespace orb::test {
namespace {

// The steps a child takes between fork and exec, in order. A failing step is
// reported to the parent over a close-on-exec pipe: end of file on the pipe
// means the exec happened.
enum class ChildStep : int {
  ResetSignals,
  ProcessGroup,
  DeathSignal,
  JoinNetwork,
  NewNetwork,
  LoopbackUp,
  WorkingDir,
  Stdio,
  ReportPipe,
  Exec,
};

const char* child_step_text(ChildStep step) {
  switch (step) {
    case ChildStep::ResetSignals:
      return "resetting the signal mask";
    case ChildStep::ProcessGroup:
      return "starting a process group";
    case ChildStep::DeathSignal:
      return "arranging to die with the test";
    case ChildStep::JoinNetwork:
      return "entering the network namespace to join";
    case ChildStep::NewNetwork:
      return "creating a network namespace (needs root: CAP_SYS_ADMIN)";
    case ChildStep::LoopbackUp:
      return "bringing the loopback interface up";
    case ChildStep::WorkingDir:
      return "changing to the working folder";
    case ChildStep::Stdio:
      return "redirecting stdin, stdout and stderr";
    case ChildStep::ReportPipe:
      return "moving the report pipe";
    case ChildStep::Exec:
      return "executing the program";
  }
  // The step arrives as raw bytes over the pipe, so even a number outside the enum gets a text.
  return "an unknown step";
}

// Sent as raw bytes, which works because parent and child are the same program image. Two ints are
// far below PIPE_BUF, so the write is atomic and the parent does not see half a report.
struct ChildReport {
  ChildStep step;
  int error_number;
};

// Everything the child needs, prepared before fork: after fork in a threaded
// process the child may only make system calls (no allocation, no locks).
struct ChildPlan {
  // Taken before fork, so the child can compare it with getppid() and notice that the test is
  // already gone.
  pid_t parent = -1;
  const char* program = nullptr;
  // This array and envp point into strings in the frame of spawn(); the child works on its forked
  // copy, which lasts until exec replaces it.
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;
  int network_fd = -1;  // namespace to join; -1 for a fresh one
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
};

// errno must still belong to the failed call, so nothing that could change it may come between
// that call and this one. _exit skips the exit handlers and stdio buffers copied from the test,
// which would otherwise run or be flushed a second time.
[[noreturn]] void child_fail(int report_fd, ChildStep step) {
  const ChildReport report{step, errno};
  (void)!::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

// Reads the interface's flags and writes them back with IFF_UP added, so flags already set are
// kept. The socket is only a handle for the ioctls, but it belongs to the namespace it was created
// in, so this must run after unshare.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  // Three bytes: the two letters and the terminating zero.
  std::memcpy(request.ifr_name, "lo", 3);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // close may overwrite errno, and child_fail() reports the errno of the ioctl that failed.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Takes the steps in the order of ChildStep and does not return: it ends in exec, in child_fail(),
// or in a plain exit when the test has already gone.
[[noreturn]] void run_child(const ChildPlan& plan) {
  int report = plan.report_fd;

  // Signal dispositions that the test ignores and a blocked mask would both
  // survive exec; the program should start as if from a shell.
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(report, ChildStep::ResetSignals);
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // The kernel refuses to change the disposition of these two.
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &default_action, nullptr);  // some numbers are glibc's own
  }

  // Makes the child leader of a group whose id equals its pid, which is what lets kill_and_reap()
  // signal -pid_.
  if (::setpgid(0, 0) != 0) child_fail(report, ChildStep::ProcessGroup);
  // The setting survives the exec of an ordinary program but is not inherited by processes which
  // that program forks; those are left to the group kill.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, ChildStep::DeathSignal);
  // The test may have gone between fork and prctl.
  if (::getppid() != plan.parent) ::_exit(127);

  if (plan.network_fd >= 0) {
    if (::setns(plan.network_fd, CLONE_NEWNET) != 0) child_fail(report, ChildStep::JoinNetwork);
  } else {
    if (::unshare(CLONE_NEWNET) != 0) child_fail(report, ChildStep::NewNetwork);
    if (!loopback_up()) child_fail(report, ChildStep::LoopbackUp);
  }

  // From here on a relative program path is resolved against this folder, not against the test's.
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    child_fail(report, ChildStep::WorkingDir);
  }

  // Every descriptor here is 3 or above (see above_stdio), so these cannot
  // overwrite one another.
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0) {
    child_fail(report, ChildStep::Stdio);
  }
  // Parks the pipe on 3 so that one range from 4 up covers everything else. Whatever was on 3 has
  // served its purpose: the namespace is entered and the standard streams are duplicated. It has
  // to be dup3 with O_CLOEXEC, since a plain dup2 copy would stay open in the program and the
  // parent would not see end of file. dup3 refuses two equal numbers, hence the test.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) child_fail(report, ChildStep::ReportPipe);
    report = 3;
  }
  // Nothing else of the test's may reach the program, close-on-exec or not.
  if (::close_range(4, ~0U, 0) != 0) {
    // Where the kernel lacks close_range, the numbers from 4 to 65535 are closed one by one;
    // closing one that is not open merely fails.
    for (int fd = 4; fd < 65536; ++fd)
      ::close(fd);
  }

  ::execve(plan.program, plan.argv, plan.envp);
  // execve returns only on failure, and the pipe on 3 is still open to report it.
  child_fail(report, ChildStep::Exec);
}

// A descriptor that cannot collide with 0, 1 or 2 in the child (a test that
// closed its stdin would otherwise get fd 0 back from open).
tl::expected<UniqueFd, std::string> above_stdio(UniqueFd fd, const char* what) {
  // An empty descriptor is taken as the result of a call that has just failed, so errno still
  // holds the reason.
  if (!fd) return tl::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
  if (fd.get() > 2) return fd;
  // Takes the lowest free number from 3 up: handed fd 0 while 3 and 4 are in use, it yields 5.
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return tl::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
  return moved;
}

// Close-on-exec stays with this descriptor. The copy that dup2 puts on 1 or 2 in the child does
// not carry the flag and so survives the exec.
tl::expected<UniqueFd, std::string> open_output(const fs::path& path) {
  return above_stdio(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
                     "creating an output file for the child");
}

// Builds the null-terminated array that execve expects. The pointers refer to the characters
// inside texts, so that vector must outlive the result and stay unchanged.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The '=' straight after the name keeps a mere prefix from matching: PATH matches PATH=/bin but
// not PATHS=/bin. The size is tested first so that the index of the '=' is in range.
bool has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> entries;
  // environ itself can be null, for instance after clearenv().
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : changes) {
    // Drops each entry of that name before adding the new one, so inherited duplicates collapse
    // and the last change wins: A=1 followed by A=2 leaves only A=2.
    std::erase_if(entries, [&name = name](const std::string& entry) { return has_name(entry, name); });
    // An empty string still sets the variable, as NAME= with nothing after it; only nullopt leaves
    // it out.
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name) {
  for (const auto& entry : environment) {
    // The first match counts. Skips the name and the '=': for HOME=/root that is five characters,
    // which leaves /root.
    if (has_name(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Whatever allocates or opens files is done before fork, where a failure can simply be returned as
// text; the child then only reads the finished ChildPlan.
tl::expected<NetnsChild, std::string> NetnsChild::spawn(const SpawnOptions& options) {
  auto output = std::make_unique<TempDir>("veltrino-out");

  std::vector<std::string> argv_texts{options.program.native()};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = environment_with(options.env);
  // Pointers are taken only once both vectors are complete, because adding an entry could move the
  // strings they refer to.
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  auto stdin_fd = above_stdio(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                              "opening /dev/null for the child");
  if (!stdin_fd) return tl::unexpected(stdin_fd.error());
  auto stdout_fd = open_output(output->path() / "stdout.txt");
  if (!stdout_fd) return tl::unexpected(stdout_fd.error());
  auto stderr_fd = open_output(output->path() / "stderr.txt");
  if (!stderr_fd) return tl::unexpected(stderr_fd.error());

  if (options.network_of && options.network_namespace) {
    return tl::unexpected(
        std::string("a child joins one network namespace: network_of and network_namespace "
                    "were both given"));
  }
  UniqueFd network_fd;
  if (options.network_of || options.network_namespace) {
    const fs::path path = options.network_of
                              ? fs::path(fmt::format("/proc/{}/ns/net", *options.network_of))
                              : *options.network_namespace;
    // An open descriptor keeps the namespace alive, so the child can still join it if the process
    // behind the /proc path ends before setns.
    auto opened = above_stdio(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                              "opening the network namespace to join");
    if (!opened) return tl::unexpected(fmt::format("{} ({})", opened.error(), path.native()));
    network_fd = std::move(*opened);
  }

  // Close-on-exec on the write end is what turns a successful exec into end of file for the
  // parent.
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    return tl::unexpected(fmt::format("creating the report pipe: {}", std::strerror(errno)));
  }
  UniqueFd report_read(report_pipe[0]);
  auto report_write = above_stdio(UniqueFd(report_pipe[1]), "creating the report pipe");
  if (!report_write) return tl::unexpected(report_write.error());

  ChildPlan plan;
  plan.parent = ::getpid();
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
  plan.network_fd = network_fd.get();
  plan.stdin_fd = stdin_fd->get();
  plan.stdout_fd = stdout_fd->get();
  plan.stderr_fd = stderr_fd->get();
  plan.report_fd = report_write->get();

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(fmt::format("fork: {}", std::strerror(errno)));
  // run_child() does not return, so everything below runs in the parent only.
  if (pid == 0) run_child(plan);

  // The object owns the process from here on, so each error return below kills and reaps it
  // through the destructor.
  NetnsChild child(pid, std::move(output));
  // The parent's own write end has to go: while it is open the pipe cannot reach end of file, and
  // a successful exec would look like a timeout.
  report_write->reset();

  // The child reaches exec or a failure within moments; the bound only keeps
  // a wedged child from hanging the test.
  pollfd wait_for{report_read.get(), POLLIN, 0};
  int ready;
  do {
    // poll also wakes on a hang-up without being asked to, so both a report and the bare closing
    // of the pipe end the wait. After an interrupting signal the full timeout starts again.
    ready = ::poll(&wait_for, 1, static_cast<int>(kDefaultTimeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    return tl::unexpected(fmt::format("the child did not reach exec of {} within {} ms",
                                      options.program.native(), kDefaultTimeout.count()));
  }
  ChildReport report{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  // No bytes means that the write end closed without a report, as it does on exec.
  if (got == 0) return child;
  if (got != static_cast<ssize_t>(sizeof report)) {
    return tl::unexpected(std::string("the child failed before exec without saying why"));
  }
  return tl::unexpected(fmt::format("starting {}: {} failed: {}", options.program.native(),
                                    child_step_text(report.step),
                                    std::strerror(report.error_number)));
}

tl::expected<RunResult, std::string> NetnsChild::run(const SpawnOptions& options,
                                                     std::chrono::milliseconds timeout) {
  // The child lives only as long as this call; its output is copied into the result before the
  // destructor runs.
  auto child = spawn(options);
  if (!child) return tl::unexpected(child.error());
  return child->wait_for_result(timeout);
}

tl::expected<RunResult, std::string> NetnsChild::wait_for_result(
    std::chrono::milliseconds timeout) {
  auto status = wait_exit(timeout);
  if (!status) {
    // Killed before the files are read, so the error quotes what the child had written up to its
    // end.
    kill_and_reap();
    return tl::unexpected(fmt::format("did not exit within {} ms\nstdout:\n{}\nstderr:\n{}",
                                      timeout.count(), stdout_text(), stderr_text()));
  }
  return RunResult{*status, stdout_text(), stderr_text()};
}

// Leaves the source with pid -1, which turns its kill_and_reap() and send_signal() into no-ops, so
// only one object ever answers for the process.
NetnsChild::NetnsChild(NetnsChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      output_(std::move(other.output_)) {}

NetnsChild& NetnsChild::operator=(NetnsChild&& other) noexcept {
  // The process held so far is ended before its pid is overwritten, since nothing could reap it
  // afterwards. Without the self-check, assigning an object to itself would kill its own child.
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    output_ = std::move(other.output_);
  }
  return *this;
}

NetnsChild::~NetnsChild() {
  kill_and_reap();
}

std::optional<ExitStatus> NetnsChild::exit_status() {
  // A stored status is final and is returned without another system call, also after
  // kill_and_reap() has stored it.
  if (status_ || pid_ < 0) return status_;
  siginfo_t info;
  // With WNOHANG waitid also succeeds while the child is still running and then leaves si_pid at
  // 0, so the structure is zeroed to make the check below dependable.
  std::memset(&info, 0, sizeof info);
  int result;
  // WNOWAIT leaves the zombie: its pid stays ours until kill_and_reap.
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result != 0 || info.si_pid == 0) return std::nullopt;
  // si_status is the exit code with CLD_EXITED and the signal number otherwise, for example 9
  // after SIGKILL. Stops are not seen here, because only WEXITED is asked for.
  if (info.si_code == CLD_EXITED) {
    status_ = ExitStatus::exited(info.si_status);
  } else {
    status_ = ExitStatus::killed_by(info.si_status);
  }
  return status_;
}

// Polls, as waitid takes no timeout. The pauses double from 1 ms through 2, 4, 8 and 16 to a
// ceiling of 20 ms, so quick programs are noticed quickly, and the last pause is cut to the time
// left.
std::optional<ExitStatus> NetnsChild::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    // Looked at before the clock, so a timeout of 0 still checks once and an exit during the last
    // pause still counts.
    if (auto status = exit_status()) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool NetnsChild::send_signal(int signal) {
  // kill succeeds on a zombie, so without the status check a signal to an ended child would be
  // reported as sent.
  if (pid_ < 0 || exit_status()) return false;
  return ::kill(pid_, signal) == 0;
}

void NetnsChild::kill_and_reap() {
  if (pid_ < 0 || reaped_) return;
  // The unreaped child keeps its pid and group id reserved, so neither can
  // name an unrelated process here. The group catches what the program
  // started; the pid itself, a program that moved to a new session.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  // A status that exit_status() stored earlier is kept; otherwise the one collected here is
  // decoded.
  if (result == pid_ && !status_) status_ = ExitStatus::from_wait_status(status);
  // Set even if waitpid failed, so the pid is not signalled or waited for a second time. pid_
  // keeps its value, and pid() still answers.
  reaped_ = true;
}

std::string NetnsChild::stdout_text() const {
  return read_text_file(stdout_path());
}
std::string NetnsChild::stderr_text() const {
  return read_text_file(stderr_path());
}

tl::expected<void, std::string> in_network_namespace_of(pid_t pid,
                                                        const std::function<void()>& body) {
  return in_network_namespace(fmt::format("/proc/{}/ns/net", pid), body);
}

tl::expected<void, std::string> in_network_namespace(const fs::path& path,
                                                     const std::function<void()>& body) {
  // Threads of one process can be in different network namespaces, and /proc/self would name that
  // of the main thread, so the calling thread's own entry is opened.
  UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!own) {
    return tl::unexpected(
        fmt::format("opening this thread's network namespace: {}", std::strerror(errno)));
  }
  UniqueFd target(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!target) {
    return tl::unexpected(fmt::format("opening {}: {}", path.native(), std::strerror(errno)));
  }
  if (::setns(target.get(), CLONE_NEWNET) != 0) {
    return tl::unexpected(fmt::format("entering {}: {}", path.native(), std::strerror(errno)));
  }
  // The destructor takes the thread back whether body returns or throws. It borrows the descriptor
  // from own, which was declared earlier and is therefore destroyed later, so it is still open at
  // that point.
  struct Return {
    int own_fd;
    ~Return() {
      if (::setns(own_fd, CLONE_NEWNET) != 0) {
        // Carrying on would run the rest of the test in the other namespace.
        std::fprintf(stderr, "cannot return to the test's network namespace: %s\n",
                     std::strerror(errno));
        std::abort();
      }
    }
  } back_home{own.get()};
  // Only this thread has moved. A thread that body starts inherits the namespace and stays there
  // after the caller has gone back, while threads already running are unaffected.
  body();
  return {};
}

std::optional<fs::path> system_program(std::string_view name) {
  // Returned as given, without checking that the file exists or can be executed.
  if (name.find('/') != std::string_view::npos) return fs::path(name);
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_text_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // For a file that did not open or is empty, this copies nothing and only sets the stream's fail
  // bit; it does not throw, and the result is an empty string.
  content << file.rdbuf();
  return content.str();
}

}  // namespace orb::test
