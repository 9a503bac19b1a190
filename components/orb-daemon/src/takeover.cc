/*
 * Obtains the lock on the data directory, if asked by displacing the daemon that holds it. A first
 * attempt either gets the lock, fails, or finds it busy; a busy lock is reported, or with
 * `replace` leads to a takeover. The takeover asks the owner over its socket to shut down, gives
 * it time to let go, kills it if it can be identified, and retries the lock until one overall
 * deadline. Errors travel as text in the expected values; only daemon_lock_step prints and exits
 * the process.
 */
#include "orb/daemon/takeover.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "line_reader.h"
#include "local_socket_path.h"
#include "orb/daemon/daemon_args.h"
#include "orb/log/log.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/line_framing.h"
#include "orb/proto/process_info.h"

namespace fs = std::filesystem;

namespace orb::daemon {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

// Returns an unexpected rather than a full result, so coroutines with different success types can
// both return it. For /data and a permission error the text is "lock /data: Permission denied".
tl::unexpected<std::string> lock_failure(const fs::path& data_dir, const std::error_code& error) {
  return tl::unexpected(fmt::format("lock {}: {}", data_dir.string(), error.message()));
}

// Accepted and Refused end the exchange; Skip makes incumbent_request_shutdown read another line.
enum class AnswerVerdict { Accepted, Refused, Skip };

// What one line from the incumbent means for the request; `refusal` gets the
// error's message.
AnswerVerdict judge_line(std::string_view line, std::string& refusal) {
  auto message = proto::daemon_message_from_json(line);
  // A line that does not parse, or a message that is no response, says nothing about the request,
  // so it does not count as a refusal.
  if (!message) return AnswerVerdict::Skip;
  const auto* response = std::get_if<proto::IpcResponse>(&message->data);
  if (response == nullptr) return AnswerVerdict::Skip;
  if (std::holds_alternative<proto::ipc_response::Ok>(*response)) return AnswerVerdict::Accepted;
  if (const auto* error = std::get_if<proto::ipc_response::Error>(response)) {
    refusal = error->message;
    return AnswerVerdict::Refused;
  }
  return AnswerVerdict::Skip;
}

// The incumbent's process, pinned by a process descriptor where the kernel offers
// one: a pid that is recycled after the descriptor was opened can then never be
// hit by the signal.
class ProcessHandle {
 public:
  // None when no process has this pid (or the pid cannot name a single process).
  static std::optional<ProcessHandle> open(std::uint32_t pid) {
    // To kill(), zero means the caller's own process group and a negative number a group or, for
    // -1, every process it may signal. 4294967295 would become -1 in the cast below, so it has to
    // be turned away first.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    const auto native = static_cast<pid_t>(pid);
    // Through syscall(): this glibc's <sys/pidfd.h> cannot be included from C++.
    const auto descriptor = static_cast<int>(::syscall(SYS_pidfd_open, native, 0U));
    if (descriptor >= 0) return ProcessHandle(native, proto::UniqueFd(descriptor));
    // Only a kernel without the call leads to the fallback on the bare pid. Any other error, such
    // as ESRCH for a process that does not exist, gives no handle.
    if (errno != ENOSYS) return std::nullopt;
    // Without process descriptors, the pid alone; EPERM still proves that it lives.
    if (::kill(native, 0) == 0 || errno == EPERM) return ProcessHandle(native, proto::UniqueFd());
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

  // SIGKILL cannot be caught, so a hung process needs no cooperation. Success means that the
  // signal was sent, not that the process has ended or its lock is free; the caller still has to
  // wait for the lock. Both system calls report through errno, which is read before anything else
  // can change it.
  std::error_code kill() const {
    const long result =
        descriptor_ ? ::syscall(SYS_pidfd_send_signal, descriptor_.get(), SIGKILL, nullptr, 0U)
                    : ::kill(pid_, SIGKILL);
    if (result != 0) return {errno, std::system_category()};
    return {};
  }

 private:
  // Private, so a handle comes from open() and its pid has passed the range check there.
  ProcessHandle(pid_t pid, proto::UniqueFd descriptor)
      : pid_(pid), descriptor_(std::move(descriptor)) {}

  pid_t pid_;
  // Empty when the kernel has no process descriptors; kill() then signals by pid.
  proto::UniqueFd descriptor_;
};

// With as_tuple a cancelled wait comes back as a value instead of an exception, so losing the race
// in ask_incumbent ends this quietly.
asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_for(Clock::duration length) {
  co_await sleep_until(Clock::now() + length);
}

// The shutdown request within its bound; the reason why the incumbent was not
// asked, or did not accept, otherwise.
asio::awaitable<std::optional<std::string>> ask_incumbent(std::optional<proto::LockOwner> incumbent,
                                                          TakeoverTimings timings) {
  // Without an owner or a socket there is nobody to ask; the text returned makes take_over skip
  // the grace period.
  if (!incumbent) co_return std::string("lock owner is unknown (no readable metadata)");
  if (!incumbent->socket_path) {
    co_return std::string("lock owner exposes no IPC socket (not an orb-daemon instance?)");
  }
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other: index 0 is the answer, index 1 the timer. A
  // refusal or a connection error is returned as a value and not thrown, so it too finishes the
  // race at once instead of waiting out the timeout.
  auto answer = co_await (incumbent_request_shutdown(*incumbent->socket_path) ||
                          sleep_for(timings.incumbent_reply_timeout));
  if (answer.index() == 1) {
    co_return fmt::format("no answer within {}s", kIncumbentReplyTimeout.count());
  }
  auto& outcome = std::get<0>(answer);
  // The sense is inverted here: text means the request was not accepted, and nullopt below means
  // it was.
  if (!outcome) co_return std::move(outcome.error());
  co_return std::nullopt;
}

std::string final_failure(const fs::path& data_dir,
                          const std::optional<proto::LockOwner>& incumbent) {
  // The owner is read again because it may have changed during the wait. If the takeover began
  // against pid 100 and the lock now names pid 200, another daemon got in first and the second
  // message applies.
  const auto current = proto::daemon_lock_read_owner(data_dir);
  if (!current && !incumbent) {
    return fmt::format("{} is still locked after {}s and its owner could not be identified",
                       data_dir.string(), kTakeoverDeadline.count());
  }
  if (current && incumbent && current->pid != incumbent->pid) {
    return fmt::format(
        "daemon (pid {}) took over {} before we could — it is serving, so nothing to do",
        current->pid, data_dir.string());
  }
  // At least one of the two is set here, as the first test returned when both were empty; so
  // `incumbent` can be dereferenced when `current` is empty.
  return fmt::format("daemon (pid {}) still owns {} after {}s — not forcing it",
                     current ? current->pid : incumbent->pid, data_dir.string(),
                     kTakeoverDeadline.count());
}

// Runs the takeover in order: ask, first wait, kill, second wait. The parameters are taken by
// value, so the coroutine keeps its own copies across its suspensions.
asio::awaitable<tl::expected<DaemonLockStepOutcome, std::string>> take_over(
    fs::path data_dir, std::optional<fs::path> own_socket_path,
    std::optional<proto::LockOwner> incumbent, TakeoverTimings timings) {
  // Fixed before the owner is asked, so the time spent on its answer counts against the whole.
  const auto deadline = Clock::now() + timings.takeover_deadline;

  // `incumbent` is passed as a copy because the kill and the final message below still need it.
  const auto refusal = co_await ask_incumbent(incumbent, timings);
  Clock::time_point first_wait_end;
  if (!refusal) {
    log::info(kReplaceLogTarget, "incumbent accepted the shutdown request");
    // The grace period cannot outrun the overall deadline: with 5 s of grace and 3 s left, the
    // first wait lasts 3 s.
    first_wait_end = std::min(deadline, Clock::now() + timings.stand_down_grace);
  } else {
    log::warn(kReplaceLogTarget, "incumbent did not answer over IPC", {{"error", *refusal}});
    // A wait ending now makes no attempt at all: wait_for_daemon_lock checks the clock before
    // trying, reports a timeout, and control goes straight on to the kill.
    first_wait_end = Clock::now();
  }

  auto waited = co_await wait_for_daemon_lock(data_dir, own_socket_path, first_wait_end,
                                              timings.lock_retry_interval);
  // An error here is a failed lock operation, which ends the takeover; running out of time is a
  // normal value and falls through.
  if (!waited) co_return tl::unexpected(std::move(waited.error()));
  if (auto* lock = std::get_if<HeldDaemonLock>(&*waited)) co_return std::move(*lock);

  if (incumbent) {
    // Failing to kill is only logged, because the lock may still come free before the deadline.
    if (auto terminated = terminate_wedged_incumbent(*incumbent); !terminated) {
      log::warn(kReplaceLogTarget, "cannot force the incumbent", {{"error", terminated.error()}});
    }
  }
  // An owner nobody can name is never signalled, but it may still let go of the lock
  // on its own (an instance that is just stopping, or one started by hand): keep
  // attempting until the deadline before giving up, as for a known owner.
  waited = co_await wait_for_daemon_lock(data_dir, own_socket_path, deadline,
                                         timings.lock_retry_interval);
  if (!waited) co_return tl::unexpected(std::move(waited.error()));
  if (auto* lock = std::get_if<HeldDaemonLock>(&*waited)) co_return std::move(*lock);

  // Reached when the second wait has also timed out, so the lock was not obtained.
  co_return tl::unexpected(final_failure(data_dir, incumbent));
}

}  // namespace

// The pid appears only when the owner is known; the advice to use --replace is given either way.
std::string daemon_lock_busy_message(const fs::path& data_dir,
                                     const std::optional<proto::LockOwner>& owner) {
  const std::string who = owner ? fmt::format("another Veltrino daemon (pid {})", owner->pid)
                                : std::string("another Veltrino daemon");
  return fmt::format("{} already owns {} — run with --replace to stop it and take over.", who,
                     data_dir.string());
}

// Makes one attempt and sorts its result. A busy lock without `replace` is returned as a value,
// not an error, so that the caller can tell "already running" from a failure and choose another
// exit status.
asio::awaitable<tl::expected<DaemonLockStepOutcome, std::string>> daemon_lock_step_outcome(
    fs::path data_dir, std::optional<fs::path> own_socket_path, bool replace,
    TakeoverTimings timings) {
  auto attempt = proto::daemon_lock_acquire(data_dir, own_socket_path);
  if (auto* acquired = std::get_if<proto::lock_outcome::Acquired>(&attempt)) {
    co_return std::move(acquired->file);
  }
  if (auto* failed = std::get_if<proto::lock_outcome::Failed>(&attempt)) {
    // Without `replace` the bare system text is returned, such as "Permission denied"; the
    // takeover form puts "lock" and the directory before it.
    if (!replace) co_return tl::unexpected(failed->error.message());
    co_return lock_failure(data_dir, failed->error);
  }
  auto& busy = std::get<proto::lock_outcome::Busy>(attempt);
  if (!replace) co_return DaemonLockBusy{daemon_lock_busy_message(data_dir, busy.owner)};
  co_return co_await take_over(data_dir, own_socket_path, std::move(busy.owner), timings);
}

// Does not return when the lock is busy and `replace` is off: the message goes to stderr and the
// process exits with kExitAlreadyRunning. A caller that must survive this case uses
// daemon_lock_step_outcome.
asio::awaitable<tl::expected<HeldDaemonLock, std::string>> daemon_lock_step(
    fs::path data_dir, std::optional<fs::path> own_socket_path, bool replace,
    TakeoverTimings timings) {
  auto outcome = co_await daemon_lock_step_outcome(data_dir, own_socket_path, replace, timings);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  if (auto* busy = std::get_if<DaemonLockBusy>(&*outcome)) {
    std::fprintf(stderr, "%s\n", busy->message.c_str());
    std::fflush(stderr);
    std::exit(kExitAlreadyRunning);
  }
  co_return std::move(std::get<HeldDaemonLock>(*outcome));
}

asio::awaitable<tl::expected<DaemonLockWaitOutcome, std::string>> wait_for_daemon_lock(
    fs::path data_dir, std::optional<fs::path> own_socket_path, Clock::time_point deadline,
    Clock::duration retry_interval) {
  // The clock is checked before each attempt and the pause is not shortened to fit. With 1 s to go
  // and a 400 ms interval, attempts fall at about 0, 400 and 800 ms and the timeout is returned at
  // about 1200 ms.
  while (Clock::now() < deadline) {
    auto attempt = proto::daemon_lock_acquire(data_dir, own_socket_path);
    if (auto* acquired = std::get_if<proto::lock_outcome::Acquired>(&attempt)) {
      co_return std::move(acquired->file);
    }
    // Only a busy lock is retried; a failed operation ends the wait at once.
    if (auto* failed = std::get_if<proto::lock_outcome::Failed>(&attempt)) {
      co_return lock_failure(data_dir, failed->error);
    }
    co_await sleep_for(retry_interval);
  }
  co_return DaemonLockTimedOut{};
}

// Has no time limit of its own: a daemon that accepts the connection and stays silent would hold
// it forever, so ask_incumbent races it against a timer. Success means that the daemon agreed to
// stop, not that it has released the lock.
asio::awaitable<tl::expected<void, std::string>> incumbent_request_shutdown(fs::path socket_path) {
  auto endpoint = local_socket_endpoint(socket_path);
  if (!endpoint) co_return tl::unexpected("invalid socket path: " + endpoint.error());

  stream_protocol::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] =
      co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return tl::unexpected("connect: " + connect_error.message());

  std::string request;
  proto::ipc_request_to_json(request, proto::IpcRequest{proto::ipc_request::Shutdown{}});
  proto::line_frame(request);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return tl::unexpected("write: " + write_error.message());
  if (written != request.size()) {
    co_return tl::unexpected(std::string("write: failed to write whole buffer"));
  }

  LineReader reader(socket);
  std::string refusal;
  // Reads on past lines judged Skip until the daemon accepts, refuses, or the stream ends or
  // fails.
  for (;;) {
    auto line = co_await reader.next();
    if (!line) {
      switch (line.error().kind) {
        case LinesEnd::Kind::EndOfStream:
          co_return tl::unexpected(std::string("connection closed before the daemon answered"));
        case LinesEnd::Kind::TooLong:
          co_return tl::unexpected(
              fmt::format("read: {}", proto::line_error_text(proto::LineError::TooLong)));
        // Leaves the switch for the shared return below, which reports the system error of the
        // read.
        case LinesEnd::Kind::ReadFailed:
          break;
      }
      co_return tl::unexpected("read: " + line.error().error.message());
    }
    const auto verdict = judge_line(*line, refusal);
    if (verdict == AnswerVerdict::Accepted) co_return tl::expected<void, std::string>{};
    if (verdict == AnswerVerdict::Refused) {
      co_return tl::unexpected("daemon refused shutdown: " + refusal);
    }
  }
}

// Signals the owner only when its pid still belongs to the process recorded with the lock, which
// the start time proves. On success the lock may still be held for a moment.
tl::expected<void, std::string> terminate_wedged_incumbent(const proto::LockOwner& owner) {
  // The process is opened before its start time is read. In the other order, the pid could pass to
  // a new process between the check and the signal.
  const auto process = ProcessHandle::open(owner.pid);
  if (!process) {
    // Both branches refuse; a recorded start time only decides whether the message can say that
    // the process is gone.
    if (owner.start_time) {
      return tl::unexpected(fmt::format("pid {} is gone, but the lock is still held", owner.pid));
    }
    return tl::unexpected(std::string("cannot verify the owner's identity; refusing to signal"));
  }
  if (!owner.start_time) {
    return tl::unexpected(std::string("cannot verify the owner's identity; refusing to signal"));
  }
  const auto start_time = proto::process_start_time(process->pid());
  if (!start_time) {
    return tl::unexpected(fmt::format("pid {} is gone, but the lock is still held", owner.pid));
  }
  // Pids are reused. If the lock recorded pid 812 with start time 5000 and pid 812 now shows 9000,
  // it is another process and must be left alone.
  if (*start_time != *owner.start_time) {
    return tl::unexpected(fmt::format(
        "pid {} has been recycled (start time differs); refusing to signal it", owner.pid));
  }
  log::warn(kReplaceLogTarget, "incumbent is wedged; terminating", {{"pid", owner.pid}});
  if (auto error = process->kill()) {
    return tl::unexpected(
        fmt::format("failed to terminate pid {}: {}", owner.pid, error.message()));
  }
  return {};
}

}  // namespace orb::daemon
