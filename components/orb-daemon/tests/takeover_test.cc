#include "orb/daemon/takeover.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/lock_file.h"
#include "orb/proto/process_info.h"
#include "support/exit_status.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace orb::daemon {
namespace {

using test::ExitStatus;

// A pid no test process has: only ever written into records, never signalled.
constexpr std::uint32_t kForeignPid = 4000000;

// Short bounds where a test waits for something to happen inside them, and very
// short ones where the test runs into the deadline on purpose.
constexpr TakeoverTimings kRoomyTimings{.takeover_deadline = 5s,
                                        .stand_down_grace = 3s,
                                        .incumbent_reply_timeout = 200ms,
                                        .lock_retry_interval = 10ms};
// The request timeout and the grace period, 100 ms each, fit into the 300 ms deadline, so the run
// gets through asking and trying to force before it gives up.
constexpr TakeoverTimings kExpiringTimings{.takeover_deadline = 300ms,
                                           .stand_down_grace = 100ms,
                                           .incumbent_reply_timeout = 100ms,
                                           .lock_retry_interval = 10ms};

std::string line_of(const proto::DaemonMessage& message) {
  return proto::daemon_message_line(message);
}
const std::string kOkLine = line_of({proto::IpcResponse{proto::ipc_response::Ok{}}});
const std::string kResyncLine = line_of({proto::IpcEvent{proto::ipc_event::Resync{}}});
// A valid response, but to a different request; it must not pass for the answer to a shutdown.
const std::string kPinCreatedLine =
    line_of({proto::IpcResponse{proto::ipc_response::PinCreated{"123456"}}});
std::string refusal_line(std::string message) {
  return line_of({proto::IpcResponse{proto::ipc_response::Error{std::move(message), {}, {}}}});
}

// Writes the whole buffer, going on after partial writes and interrupted calls. A result of 0
// counts as failure, which keeps the loop from spinning; empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void write_lock_file(const fs::path& data_dir, std::string_view content) {
  const int fd = ::open((data_dir / proto::kLockFileName).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, content));
  ::close(fd);
}

// Returns a listening descriptor, or -1 when a step fails.
int listen_on(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path ends in a NUL.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    return -1;
  }
  return fd;
}

// What a forked stand-in for the running instance does.
struct IncumbentPlan {
  // Takes the lock of this data directory, recording `recorded_socket`.
  std::optional<fs::path> lock_dir;
  // Left empty, the record names no socket, and a take-over has nobody to ask for a shutdown.
  std::optional<fs::path> recorded_socket;
  // Serves one shutdown exchange on this socket.
  std::optional<fs::path> serve_on;
  // Written one by one once the request line has arrived.
  std::vector<std::string> replies;
  // Keeps the connection open after the replies until released or killed;
  // otherwise the process ends (and lets go of the lock) right after them.
  bool hang_after_replies = false;

  // Returns a reference to the plan for chaining. On a temporary plan that reference is good until
  // the end of the full expression, which is enough because Incumbent takes its plan by value.
  IncumbentPlan& holding(fs::path data_dir, std::optional<fs::path> socket = std::nullopt) {
    lock_dir = std::move(data_dir);
    recorded_socket = std::move(socket);
    return *this;
  }
  // Independent of holding(): a plan may serve a socket without owning a lock, as the tests of the
  // bare shutdown request do.
  IncumbentPlan& serving(fs::path socket, std::vector<std::string> lines, bool hang = false) {
    serve_on = std::move(socket);
    replies = std::move(lines);
    hang_after_replies = hang;
    return *this;
  }
};

// Exit codes of the stand-in.
constexpr int kRequestWasShutdown = 0;
constexpr int kRequestWasSomethingElse = 10;

// The stand-in process. It ends when released, when its plan says so, or with
// the test (killed and reaped).
class Incumbent {
 public:
  // Forks and blocks until the child reports. The child leaves through _exit inside this
  // constructor, so it never returns into the test framework or runs its exit handlers.
  explicit Incumbent(IncumbentPlan plan) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Nothing of the test's (another stand-in's release pipe, a held lock)
      // may stay open in here.
      const int ready_high = ::fcntl(ready[1], F_DUPFD, 100);
      // Both pipe ends are first copied to numbers from 100 up, since they may already occupy 3 or
      // 4. If release[0] were 3, copying the ready end straight to 3 would close it. The high
      // copies go away with everything else from 5 upwards.
      const int release_high = ::fcntl(release[0], F_DUPFD, 100);
      ::dup2(ready_high, 3);
      ::dup2(release_high, 4);
      ::close_range(5, ~0U, 0);
      ::_exit(serve(plan, 3, 4));
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The child waits for end of file on this pipe, so closing the descriptor is the whole release
    // signal.
    release_fd_ = release[1];
    // Stays 0 if the child dies before reporting. The read then sees end of file, because the
    // parent has closed its own copy of the write end, and ready() is false.
    char status = 0;
    (void)!::read(ready[0], &status, 1);
    ::close(ready[0]);
    ready_ = status == 'A';
  }
  // The object owns a process and a descriptor; a copy would kill, reap and close them twice.
  Incumbent(const Incumbent&) = delete;
  Incumbent& operator=(const Incumbent&) = delete;
  ~Incumbent() {
    // No signal once the exit status is known: the child has been reaped by then and its pid may
    // belong to another process.
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
    release();
    wait();
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::uint32_t record_pid() const { return static_cast<std::uint32_t>(pid_); }

  // Lets a stand-in that waits for it end.
  void release() {
    // Can be called repeatedly; the destructor calls it again after a test already has.
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
  }

  // Polls without blocking. A child found ended is reaped here and its status kept for wait().
  // Reaping matters: a killed but unreaped child would still seem to exist if it were merely
  // probed by pid.
  bool alive() {
    if (status_) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    status_ = ExitStatus::from_wait_status(raw);
    return false;
  }

  // Blocks until the process has ended.
  ExitStatus wait() {
    // A child can be reaped once, so the first result is stored and handed out on later calls.
    if (!status_) {
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = ExitStatus::from_wait_status(raw);
    }
    return *status_;
  }

 private:
  // Runs in the child, and its result becomes the exit code. Readiness is reported after the lock
  // is taken and the socket listens; reporting earlier would let the test overwrite the record, or
  // connect, too soon.
  static int serve(const IncumbentPlan& plan, int ready_fd, int release_fd) {
    std::optional<proto::UniqueFd> lock;
    if (plan.lock_dir) {
      // Takes the lock through the production function, so the file first holds a genuine record
      // with the child's pid and start time. Tests that need a different record write it
      // afterwards.
      auto outcome = proto::daemon_lock_acquire(*plan.lock_dir, plan.recorded_socket);
      auto* acquired = std::get_if<proto::lock_outcome::Acquired>(&outcome);
      if (acquired == nullptr) return report_failure(ready_fd);
      // Kept in a local of serve(), so the lock is held until the function returns or the process
      // is killed.
      lock = std::move(acquired->file);
    }
    const auto wait_for_release = [release_fd] {
      char byte;
      (void)!::read(release_fd, &byte, 1);
    };
    if (!plan.serve_on) {
      (void)!::write(ready_fd, "A", 1);
      wait_for_release();
      return 0;
    }
    const int listener = listen_on(*plan.serve_on);
    if (listener < 0) return report_failure(ready_fd);
    (void)!::write(ready_fd, "A", 1);

    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return 20;
    std::string request;
    char byte;
    // Reads up to the line feed. If the peer closes early, the loop ends too, and the incomplete
    // text fails the comparison below.
    while (::read(connection, &byte, 1) == 1 && byte != '\n')
      request.push_back(byte);
    // Compares the exact bytes, so a different spacing or an extra member in the request counts as
    // something else.
    const int verdict =
        request == R"({"cmd":"shutdown"})" ? kRequestWasShutdown : kRequestWasSomethingElse;
    // One write per entry, which is how a test splits a single message into several pieces.
    for (const auto& reply : plan.replies) {
      if (!write_all(connection, reply)) return 21;
    }
    // Holds on to both the connection and the lock, so the take-over cannot succeed by mere
    // waiting.
    if (plan.hang_after_replies) wait_for_release();
    return verdict;
  }

  // Any byte other than 'A' makes ready() false in the parent.
  static int report_failure(int ready_fd) {
    (void)!::write(ready_fd, "X", 1);
    return 30;
  }

  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool ready_ = false;
  // Empty until the child has been reaped; alive(), wait() and the destructor all go by it.
  std::optional<ExitStatus> status_;
};

// Builds a record with chosen identity data. Leaving out the start time gives an owner whose pid
// cannot be proved to be the process that took the lock.
proto::LockOwner owner_record(std::uint32_t pid, std::optional<std::uint64_t> start_time,
                              std::optional<fs::path> socket_path = std::nullopt) {
  proto::LockOwner owner;
  owner.pid = pid;
  owner.socket_path = std::move(socket_path);
  owner.exe_path = fs::path("/usr/bin/orb-daemon");
  owner.start_time = start_time;
  return owner;
}

class TakeoverTest : public ::testing::Test {
 protected:
  // Runs the coroutine, and everything else spawned on the context, to its end.
  template <class T>
  T run(asio::awaitable<T> body) {
    std::optional<T> result;
    std::exception_ptr failure;
    // The completion handler keeps either the value or the exception, and the exception is
    // rethrown in the test's own frame after the context has run dry.
    asio::co_spawn(context_, std::move(body), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
    });
    // A context that has run out of work stays stopped. Without the restart, a second run() in the
    // same test would return at once and leave the result empty.
    context_.restart();
    context_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // Calls `action` once the take-over has logged `message` (or after a few seconds).
  void on_logged(std::string message, std::function<void()> action) {
    // The watcher makes no progress until run() drives the context, so it has to be registered
    // before the take-over is run.
    asio::co_spawn(context_, act_when_logged(&capture_, std::move(message), std::move(action)),
                   asio::detached);
  }

  // A static function with by-value parameters: the message and the action live in the coroutine
  // frame and outlast the call that spawned it. The capture is passed by pointer and must outlive
  // the run.
  static asio::awaitable<void> act_when_logged(const log::ScopedCapture* capture,
                                               std::string message, std::function<void()> action) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // At most 5000 polls of 1 ms, so about five seconds. The take-over shares this thread, so the
    // action runs while the take-over is suspended, not in the middle of one of its steps.
    for (int polls = 0; polls < 5000 && capture->find(message).empty(); ++polls) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    action();
  }

  std::optional<std::string> logged_field(std::string_view message, std::string_view field,
                                          log::Level level = log::Level::Warn) const {
    const auto events = capture_.find(message);
    // Zero or several matching events give no value, so comparing with an expected text fails for
    // a missing log line as well as for a repeated one.
    if (events.size() != 1) return std::nullopt;
    EXPECT_EQ(events[0].level, level);
    EXPECT_EQ(events[0].target, kReplaceLogTarget);
    return events[0].field(field);
  }

  std::string dir_text() const { return data_dir_.string(); }

  // Declared before the paths because they are built from it, and members are initialized in
  // declaration order.
  test::TempDir temp_{"takeover"};
  fs::path data_dir_ = temp_ / "data";
  fs::path own_socket_ = temp_ / "own.sock";
  fs::path incumbent_socket_ = temp_ / "incumbent.sock";
  // Declared before the context and so destroyed after it: coroutines still stored in the context
  // hold a pointer to this capture.
  log::ScopedCapture capture_;
  asio::io_context context_;
};

// The record in the lock file names this process: the lock is ours.
void expect_record_is_ours(const fs::path& data_dir, const fs::path& own_socket) {
  const auto owner = proto::daemon_lock_read_owner(data_dir);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner->socket_path, own_socket);
}

TEST_F(TakeoverTest, FreeLockIsTakenWithoutContactingTheRecordedOwner) {
  // A record left behind by an instance that has gone, naming a socket that still
  // accepts: taking a free lock must not talk to it, with or without replace.
  fs::create_directories(data_dir_);
  const int listener = listen_on(incumbent_socket_);
  ASSERT_GE(listener, 0);
  // Non-blocking, so that the accept below can serve as a probe: with no connection queued it
  // returns at once with EAGAIN instead of hanging.
  ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "with replace" : "without replace");
    // Written anew in both rounds, since the first one leaves this process's own record behind.
    // The lock from that round is let go when its outcome goes out of scope.
    write_lock_file(data_dir_,
                    proto::lock_owner_pretty_text(owner_record(kForeignPid, 1, incumbent_socket_)));
    auto outcome = run(daemon_lock_step_outcome(data_dir_, own_socket_, replace, kRoomyTimings));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<HeldDaemonLock>(*outcome));
    EXPECT_TRUE(std::get<HeldDaemonLock>(*outcome).valid());
    expect_record_is_ours(data_dir_, own_socket_);
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "somebody connected";
    EXPECT_EQ(errno, EAGAIN);
  }
  ::close(listener);
  EXPECT_TRUE(capture_.events().empty());
}

TEST_F(TakeoverTest, BusyLockWithoutReplaceNamesTheOwnerAndTouchesNothing) {
  struct Case {
    const char* name;
    bool readable_record;
    std::string expected;  // {pid} and {dir} are filled in
  };
  const Case cases[] = {
      {"readable record", true,
       "another Veltrino daemon (pid {pid}) already owns {dir} — run with --replace to stop it "
       "and take over."},
      {"unreadable record", false,
       "another Veltrino daemon already owns {dir} — run with --replace to stop it and take "
       "over."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incumbent incumbent(IncumbentPlan().holding(data_dir_, incumbent_socket_));
    ASSERT_TRUE(incumbent.ready());
    // Cut-off JSON. The lock is still held, so the outcome stays busy and the message merely loses
    // its pid.
    if (!c.readable_record) write_lock_file(data_dir_, "{\"pid\": ");

    auto outcome = run(daemon_lock_step_outcome(data_dir_, own_socket_, false, kRoomyTimings));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<DaemonLockBusy>(*outcome));
    EXPECT_EQ(std::get<DaemonLockBusy>(*outcome).message,
              fmt::format(fmt::runtime(c.expected), fmt::arg("pid", incumbent.pid()),
                          fmt::arg("dir", dir_text())));
    EXPECT_TRUE(incumbent.alive());
    EXPECT_TRUE(capture_.events().empty());
  }
}

// The variant of the step used here ends the calling process, so it has to run in a forked child
// whose exit code and error output can be examined.
TEST_F(TakeoverTest, BusyLockWithoutReplaceEndsTheProcessWithCode3) {
  Incumbent incumbent(IncumbentPlan().holding(data_dir_, incumbent_socket_));
  ASSERT_TRUE(incumbent.ready());

  int error_pipe[2];
  ASSERT_EQ(::pipe(error_pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(error_pipe[1], STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    // A context of the child's own: the descriptors inherited from the parent, including those the
    // fixture's context may use, have just been closed.
    asio::io_context context;
    asio::co_spawn(context, daemon_lock_step(data_dir_, own_socket_, false),
                   [](std::exception_ptr, tl::expected<HeldDaemonLock, std::string>) {});
    context.run();
    ::_exit(40);  // the step returned instead of ending the process
  }
  ::close(error_pipe[1]);
  std::string written;
  char chunk[512];
  ssize_t got;
  // Reads to the end before waiting for the child, so a child blocked on a full pipe cannot stall
  // both sides. End of file comes because the parent closed its write end.
  while ((got = ::read(error_pipe[0], chunk, sizeof chunk)) > 0) {
    written.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(error_pipe[0]);
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  EXPECT_EQ(ExitStatus::from_wait_status(raw), ExitStatus::exited(3));
  // The whole output must be this one line. The start time of 0 is a filler, as the message is
  // made from the directory and the pid.
  EXPECT_EQ(written,
            daemon_lock_busy_message(data_dir_, owner_record(incumbent.record_pid(), 0)) + "\n");
  EXPECT_TRUE(incumbent.alive());
}

TEST_F(TakeoverTest, LockFailuresFailTheRun) {
  // A data directory that cannot be created: its parent is a file.
  const int plain_file =
      ::open((temp_ / "plain-file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(plain_file, 0);
  ::close(plain_file);
  // Creating a directory below a plain file fails with ENOTDIR, whatever rights the test runs
  // with.
  const fs::path unusable = temp_ / "plain-file" / "data";
  const std::string io_error = std::make_error_code(std::errc::not_a_directory).message();
  ASSERT_EQ(io_error, "Not a directory");
  // Without replace the error is passed on bare; with replace it is prefixed with "lock" and the
  // directory.
  const struct {
    bool replace;
    std::string expected;
  } cases[] = {
      {false, io_error},
      {true, fmt::format("lock {}: {}", unusable.string(), io_error)},
  };
  for (const auto& c : cases) {
    auto outcome = run(daemon_lock_step_outcome(unusable, own_socket_, c.replace, kRoomyTimings));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.expected);
  }
  // An I/O error comes back as an error; it is not treated like a busy lock and retried into a
  // timeout.
  auto waited =
      run(wait_for_daemon_lock(unusable, own_socket_, std::chrono::steady_clock::now() + 1s));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), cases[1].expected);
}

TEST_F(TakeoverTest, WaitMakesNoAttemptOnceTheDeadlineHasPassed) {
  // The deadline is the present moment, so it has been reached when the coroutine looks at it. An
  // attempt would have created the data directory, so its absence shows that none was made.
  auto late = run(wait_for_daemon_lock(data_dir_, own_socket_, std::chrono::steady_clock::now()));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(std::holds_alternative<DaemonLockTimedOut>(*late));
  EXPECT_FALSE(fs::exists(data_dir_)) << "an attempt was made";

  auto in_time = run(
      wait_for_daemon_lock(data_dir_, own_socket_, std::chrono::steady_clock::now() + 5s, 10ms));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_TRUE(std::holds_alternative<HeldDaemonLock>(*in_time));
  expect_record_is_ours(data_dir_, own_socket_);
}

TEST_F(TakeoverTest, IncumbentThatAcceptsIsWaitedForAndNeverSignalled) {
  std::string ok_with_carriage_return = kOkLine;
  // Puts the carriage return before the final line feed, so the line ends in "\r\n" and must still
  // be understood. The resync event sent ahead of it is not an answer and has to be skipped.
  ok_with_carriage_return.insert(ok_with_carriage_return.size() - 1, "\r");
  Incumbent incumbent(IncumbentPlan()
                          .holding(data_dir_, incumbent_socket_)
                          .serving(incumbent_socket_, {kResyncLine, ok_with_carriage_return}));
  ASSERT_TRUE(incumbent.ready());

  auto outcome = run(daemon_lock_step_outcome(data_dir_, own_socket_, true, kRoomyTimings));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<HeldDaemonLock>(*outcome));
  expect_record_is_ours(data_dir_, own_socket_);
  // A normal exit with this code shows two things: the request had the expected bytes, and no
  // signal ended the process.
  EXPECT_EQ(incumbent.wait(), ExitStatus::exited(kRequestWasShutdown));

  ASSERT_EQ(capture_.find("incumbent accepted the shutdown request").size(), 1u);
  EXPECT_EQ(capture_.find("incumbent accepted the shutdown request")[0].level, log::Level::Info);
  EXPECT_TRUE(capture_.find("incumbent did not answer over IPC").empty());
  EXPECT_TRUE(capture_.find("incumbent is wedged; terminating").empty());
}

TEST_F(TakeoverTest, IncumbentThatProvesToBeTheLockTakerIsKilledWhenItDoesNotStandDown) {
  struct Case {
    const char* name;
    bool records_socket;
    bool answers;
    std::string not_answered_reason;
  };
  // The expected reason says 2s although the timings passed in allow 200 ms; that text does not
  // follow the timings.
  const Case cases[] = {
      {"accepts the connection but never answers", true, false, "no answer within 2s"},
      {"refuses", true, true, "daemon refused shutdown: busy with a transfer"},
      {"exposes no socket", false, false,
       "lock owner exposes no IPC socket (not an orb-daemon instance?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    fs::remove(incumbent_socket_);
    IncumbentPlan plan;
    if (c.records_socket) {
      std::vector<std::string> replies;
      // With no replies and the hang flag set below, the connection is accepted and then stays
      // silent.
      if (c.answers) replies.push_back(refusal_line("busy with a transfer"));
      plan.holding(data_dir_, incumbent_socket_).serving(incumbent_socket_, replies, true);
    } else {
      plan.holding(data_dir_);
    }
    Incumbent incumbent(std::move(plan));
    ASSERT_TRUE(incumbent.ready());

    auto outcome = run(daemon_lock_step_outcome(data_dir_, own_socket_, true, kRoomyTimings));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<HeldDaemonLock>(*outcome));
    expect_record_is_ours(data_dir_, own_socket_);
    EXPECT_EQ(incumbent.wait(), ExitStatus::killed_by(SIGKILL));

    EXPECT_EQ(logged_field("incumbent did not answer over IPC", "error"), c.not_answered_reason);
    EXPECT_EQ(logged_field("incumbent is wedged; terminating", "pid"),
              std::to_string(incumbent.pid()));
    EXPECT_TRUE(capture_.find("cannot force the incumbent").empty());
  }
}

TEST_F(TakeoverTest, UnknownOwnerIsNeverSignalledButStillWaitedForUntilTheDeadline) {
  Incumbent incumbent(IncumbentPlan().holding(data_dir_, incumbent_socket_));
  ASSERT_TRUE(incumbent.ready());
  write_lock_file(data_dir_, "not a record");
  on_logged("incumbent did not answer over IPC", [&] { incumbent.release(); });

  auto outcome = run(daemon_lock_step_outcome(data_dir_, own_socket_, true, kRoomyTimings));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<HeldDaemonLock>(*outcome));
  EXPECT_EQ(incumbent.wait(), ExitStatus::exited(0));
  EXPECT_EQ(logged_field("incumbent did not answer over IPC", "error"),
            "lock owner is unknown (no readable metadata)");
  EXPECT_TRUE(capture_.find("cannot force the incumbent").empty());
}

// The owner record, as the test lays it down or replaces it while the take-over waits.
enum class Record {
  Garbage,
  HolderUnprovable,      // the holder's pid, no start time
  HolderOtherStartTime,  // the holder's pid, a start time that is not its own
  Foreign,               // another pid
  // As a value for the waiting phase it means that the record is not rewritten.
  Unchanged,
};

TEST_F(TakeoverTest, FinalCheckNamesWhoOwnsTheLockAtTheDeadline) {
  struct Case {
    const char* name;
    Record at_start;
    Record while_waiting;
    std::optional<std::string> cannot_force;  // {pid}, {dir} filled in
    std::string failure;
  };
  // The outcome depends on comparing the owner read at the start with the one at the deadline. A
  // known owner replaced by pid 4000000 reads "took over"; if the record turns unreadable, the
  // first pid is still named. After an unreadable start there is nothing to compare with, so the
  // same foreign pid reads "still owns". The 10s in the texts is fixed wording, while the run
  // itself uses 300 ms.
  const Case cases[] = {
      {"start time differs", Record::HolderOtherStartTime, Record::Unchanged,
       "pid {pid} has been recycled (start time differs); refusing to signal it",
       "daemon (pid {pid}) still owns {dir} after 10s — not forcing it"},
      {"owner never known", Record::Garbage, Record::Unchanged, std::nullopt,
       "{dir} is still locked after 10s and its owner could not be identified"},
      {"another instance took over", Record::HolderUnprovable, Record::Foreign,
       "cannot verify the owner's identity; refusing to signal",
       "daemon (pid 4000000) took over {dir} before we could — it is serving, so nothing to do"},
      {"record became unreadable", Record::HolderUnprovable, Record::Garbage,
       "cannot verify the owner's identity; refusing to signal",
       "daemon (pid {pid}) still owns {dir} after 10s — not forcing it"},
      {"record became readable", Record::Garbage, Record::Foreign, std::nullopt,
       "daemon (pid 4000000) still owns {dir} after 10s — not forcing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // Records no socket, so the request fails straight away and logs the line on which the rewrite
    // below is triggered.
    Incumbent incumbent(IncumbentPlan().holding(data_dir_));
    ASSERT_TRUE(incumbent.ready());
    const auto own_start = proto::process_start_time(incumbent.pid());
    ASSERT_TRUE(own_start.has_value());
    const auto record_text = [&](Record record) -> std::string {
      switch (record) {
        case Record::Garbage:
          return "{\"pid\": \"twelve\"}";
        case Record::HolderUnprovable:
          return proto::lock_owner_pretty_text(owner_record(incumbent.record_pid(), {}));
        case Record::HolderOtherStartTime:
          // One off the real start time is enough to make the pid count as recycled.
          return proto::lock_owner_pretty_text(
              owner_record(incumbent.record_pid(), *own_start + 1));
        case Record::Foreign:
          return proto::lock_owner_pretty_text(owner_record(kForeignPid, 1));
        case Record::Unchanged:
          break;
      }
      return {};
    };
    write_lock_file(data_dir_, record_text(c.at_start));
    if (c.while_waiting != Record::Unchanged) {
      on_logged("incumbent did not answer over IPC",
                [&] { write_lock_file(data_dir_, record_text(c.while_waiting)); });
    }
    const auto fill = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), fmt::arg("pid", incumbent.pid()),
                         fmt::arg("dir", dir_text()));
    };

    auto outcome = run(daemon_lock_step_outcome(data_dir_, own_socket_, true, kExpiringTimings));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), fill(c.failure));
    // In all these cases the holder is a live process whose record does not prove its identity, so
    // it must survive the attempt.
    EXPECT_TRUE(incumbent.alive()) << "the holder was signalled";
    EXPECT_TRUE(capture_.find("incumbent is wedged; terminating").empty());
    if (c.cannot_force) {
      EXPECT_EQ(logged_field("cannot force the incumbent", "error"), fill(*c.cannot_force));
    } else {
      EXPECT_TRUE(capture_.find("cannot force the incumbent").empty());
    }
  }
}

TEST_F(TakeoverTest, ShutdownRequestHonoursOnlyTheAnswer) {
  std::string ok_split = kOkLine;
  ok_split.insert(ok_split.size() - 1, "\r");
  // A line of 20000 bytes that is no message; the reader has to get past it and still find the
  // answer behind it.
  const std::string long_garbage = std::string(20000, 'x') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::optional<std::string> failure;
  };
  // Events, unparsable lines and responses of another kind are passed over; ok or an error settles
  // the request. A last line cut off from its line feed by the closing connection still counts,
  // whereas closing without an answer is a failure.
  const Case cases[] = {
      {"events, noise and other answers before ok",
       {kResyncLine, long_garbage, "{\"kind\":\"response\"}\n", kPinCreatedLine, kResyncLine,
        kOkLine},
       std::nullopt},
      {"ok split over writes, with a carriage return",
       {ok_split.substr(0, 10), ok_split.substr(10)},
       std::nullopt},
      {"ok as the last bytes, without a line feed",
       {kResyncLine, kOkLine.substr(0, kOkLine.size() - 1)},
       std::nullopt},
      {"refusal", {kResyncLine, refusal_line("not now")}, "daemon refused shutdown: not now"},
      {"closed after an event", {kResyncLine}, "connection closed before the daemon answered"},
      {"closed at once", {}, "connection closed before the daemon answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(incumbent_socket_);
    // No lock is involved here: the request function is tested alone, against a socket served
    // once.
    Incumbent incumbent(IncumbentPlan().serving(incumbent_socket_, c.replies));
    ASSERT_TRUE(incumbent.ready());
    auto answer = run(incumbent_request_shutdown(incumbent_socket_));
    if (c.failure) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.failure);
    } else {
      EXPECT_TRUE(answer.has_value()) << answer.error();
    }
    EXPECT_EQ(incumbent.wait(), ExitStatus::exited(kRequestWasShutdown));
  }
}

TEST_F(TakeoverTest, ShutdownRequestToAnUnreachableSocket) {
  // A socket file whose listener has gone.
  const fs::path stale = temp_ / "stale.sock";
  ::close(listen_on(stale));
  // 5 + 103 = 108 bytes, one more than fits, because the 108-byte address field also needs room
  // for the terminating NUL.
  const std::string too_long = "/tmp/" + std::string(103, 'a');
  ASSERT_EQ(too_long.size(), 108u);
  const struct {
    fs::path path;
    std::string failure;
  } cases[] = {
      {temp_ / "missing.sock", "connect: No such file or directory"},
      {stale, "connect: Connection refused"},
      {fs::path(), "invalid socket path: the path is empty"},
      {too_long,
       "invalid socket path: the path is 108 bytes long; a socket path holds at most 107"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto answer = run(incumbent_request_shutdown(c.path));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.failure);
  }
}

TEST_F(TakeoverTest, TerminationNeedsTheRecordedStartTime) {
  // A pid that no longer names a process: a child that has already been reaped.
  const pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  // Once waited for, the child leaves no zombie, so its pid no longer leads to a process with a
  // start time.
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
  const auto reaped_pid = static_cast<std::uint32_t>(reaped);

  // An empty plan gives a process that takes no lock and waits for its release. The braces matter:
  // with parentheses this line would declare a function.
  Incumbent living{IncumbentPlan()};
  ASSERT_TRUE(living.ready());
  const auto start = proto::process_start_time(living.pid());
  ASSERT_TRUE(start.has_value());

  // A missing start time is refused with the same text whether the pid is alive or gone. With a
  // start time recorded, a vanished process and a differing one are told apart.
  const struct {
    const char* name;
    proto::LockOwner owner;
    std::string failure;
  } refusals[] = {
      {"gone, start time recorded", owner_record(reaped_pid, 1),
       fmt::format("pid {} is gone, but the lock is still held", reaped_pid)},
      {"gone, no start time", owner_record(reaped_pid, {}),
       "cannot verify the owner's identity; refusing to signal"},
      {"alive, no start time", owner_record(living.record_pid(), {}),
       "cannot verify the owner's identity; refusing to signal"},
      {"alive, other start time", owner_record(living.record_pid(), *start - 1),
       fmt::format("pid {} has been recycled (start time differs); refusing to signal it",
                   living.pid())},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto terminated = terminate_wedged_incumbent(c.owner);
    ASSERT_FALSE(terminated.has_value());
    EXPECT_EQ(terminated.error(), c.failure);
    EXPECT_TRUE(living.alive());
  }
  // The refusals log nothing themselves; the terminating line appears when a signal is really
  // sent.
  EXPECT_TRUE(capture_.events().empty());

  // The same living pid as in the refusals, now with its true start time: that match alone turns
  // the refusal into a kill.
  auto terminated = terminate_wedged_incumbent(owner_record(living.record_pid(), start));
  EXPECT_TRUE(terminated.has_value()) << terminated.error();
  EXPECT_EQ(living.wait(), ExitStatus::killed_by(SIGKILL));
  EXPECT_EQ(logged_field("incumbent is wedged; terminating", "pid"), std::to_string(living.pid()));
}

}  // namespace
}  // namespace orb::daemon
