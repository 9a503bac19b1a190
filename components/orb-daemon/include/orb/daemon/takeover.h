// One service per data directory. The first step of a run takes the exclusive lock
// on the data directory's lock file. When another instance holds it, the service
// either stops with a message naming the owner (exit code 3), or, when told to
// replace it, takes over: it asks the running instance over its local socket to shut
// down, waits for the lock within a fixed deadline and kills the instance only when
// its process start time still equals the one recorded in the lock file, so a pid
// that was recycled is never signalled.
//
// Every failure is a text that fails the run (the caller logs "daemon failed" and
// exits 1); only a busy lock without replace has an outcome of its own. The
// coroutines take their arguments by value, so a frame never outlives what it reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "orb/proto/lock_file.h"
#include "orb/proto/unique_fd.h"

namespace orb::daemon {

inline constexpr std::string_view kReplaceLogTarget = "orb_daemon::replace";

// The take-over's bounds. The texts that report them always name these values.
inline constexpr std::chrono::seconds kTakeoverDeadline{10};
inline constexpr std::chrono::seconds kStandDownGrace{5};
inline constexpr std::chrono::seconds kIncumbentReplyTimeout{2};
inline constexpr std::chrono::milliseconds kLockRetryInterval{50};

// The bounds the take-over actually waits for; tests shorten them.
struct TakeoverTimings {
  // From the moment the lock is first found busy; no attempt is made after it.
  std::chrono::steady_clock::duration takeover_deadline = kTakeoverDeadline;
  // How long an incumbent that accepted the shutdown request has to let go.
  std::chrono::steady_clock::duration stand_down_grace = kStandDownGrace;
  // Connecting, sending the request and receiving the answer together.
  std::chrono::steady_clock::duration incumbent_reply_timeout = kIncumbentReplyTimeout;
  std::chrono::steady_clock::duration lock_retry_interval = kLockRetryInterval;
};

// The lock file's descriptor: the lock is held for as long as it stays open, and
// closing it releases the lock (the file stays).
using HeldDaemonLock = proto::UniqueFd;

// The lock is busy and replacing was not asked for. `message` is the line for
// standard error, without its line break.
struct DaemonLockBusy {
  std::string message;
};

using DaemonLockStepOutcome = std::variant<HeldDaemonLock, DaemonLockBusy>;

// "another Veltrino daemon (pid {pid}) already owns {dir} — run with --replace to
// stop it and take over.", without "(pid …)" when the owner is unknown.
std::string daemon_lock_busy_message(const std::filesystem::path& data_dir,
                                     const std::optional<proto::LockOwner>& owner);

// The lock step with its busy outcome handed back instead of ending the process.
// Without replace a lock failure is the I/O error's text alone; with replace it is
// "lock {dir}: {error}", and a busy lock leads to the take-over, which yields the
// held lock or one of its final texts.
boost::asio::awaitable<tl::expected<DaemonLockStepOutcome, std::string>> daemon_lock_step_outcome(
    std::filesystem::path data_dir, std::optional<std::filesystem::path> own_socket_path,
    bool replace, TakeoverTimings timings = {});

// The lock step of the run: on a busy lock without replace it writes the busy
// message and a line break on standard error and ends the process with exit code 3.
boost::asio::awaitable<tl::expected<HeldDaemonLock, std::string>> daemon_lock_step(
    std::filesystem::path data_dir, std::optional<std::filesystem::path> own_socket_path,
    bool replace, TakeoverTimings timings = {});

struct DaemonLockTimedOut {
  bool operator==(const DaemonLockTimedOut&) const = default;
};

using DaemonLockWaitOutcome = std::variant<HeldDaemonLock, DaemonLockTimedOut>;

// Attempts the lock every `retry_interval` until it is had or `deadline` has come (a
// deadline already past makes no attempt). Fails with "lock {dir}: {error}".
boost::asio::awaitable<tl::expected<DaemonLockWaitOutcome, std::string>> wait_for_daemon_lock(
    std::filesystem::path data_dir, std::optional<std::filesystem::path> own_socket_path,
    std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::duration retry_interval = kLockRetryInterval);

// Asks the instance listening on `socket_path` to shut down: succeeds once it
// answers "ok"; events and lines that are not an answer are skipped. Unbounded in
// time: the caller puts its own bound around it. Fails with "invalid socket path:
// {reason}", "connect: {error}", "write: {error}", "read: {error}", "daemon refused
// shutdown: {message}" or "connection closed before the daemon answered".
boost::asio::awaitable<tl::expected<void, std::string>> incumbent_request_shutdown(
    std::filesystem::path socket_path);

// Kills the lock owner's process (SIGKILL) when its start time still equals the
// owner record's start_time. Fails, without signalling anything, with "pid {} is
// gone, but the lock is still held", "cannot verify the owner's identity; refusing
// to signal" or "pid {} has been recycled (start time differs); refusing to signal
// it"; a refused signal gives "failed to terminate pid {}: {error}".
tl::expected<void, std::string> terminate_wedged_incumbent(const proto::LockOwner& owner);

}  // namespace orb::daemon
