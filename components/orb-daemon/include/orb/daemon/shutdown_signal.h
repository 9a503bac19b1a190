// The process-wide shutdown notification through which a client's "shutdown" request
// stops the service. It keeps at most one pending wake-up: a notification given while
// nobody waits is stored and the next wait completes at once; more notifications
// before that wait add nothing. Safe to use from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace orb::daemon {

inline constexpr std::chrono::milliseconds kShutdownDelay{250};

// Gives the notification (wakes the waiter, or stores the wake-up for the next one).
void shutdown_notify();

// Completes once a notification has been given, consuming it.
boost::asio::awaitable<void> shutdown_notified();

// Starts a detached task on `executor` that sleeps kShutdownDelay and then gives the
// notification, so the caller's "ok" reply reaches the client before the stop begins.
// Returns at once; never fails.
void request_shutdown(const boost::asio::any_io_executor& executor);

}  // namespace orb::daemon
