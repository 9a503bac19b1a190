// Worker threads that each run an event loop of their own. A connection's task placed
// on a lane stays on that lane's one thread from its first step to its last: its socket
// readiness, its timers and the wake-ups of the jobs it waits for all come back to the
// thread that waits, instead of waking whichever worker of a shared pool is idle and
// handing the connection from thread to thread on every step.
//
// The lanes run from start until stop (or destruction); stop ends each loop at once,
// abandoning what still waits on it, as stopping any event loop does.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace orb::rt {

class WorkerLanes {
 public:
  // `count` lanes, none running yet.
  explicit WorkerLanes(std::size_t count);
  WorkerLanes(const WorkerLanes&) = delete;
  WorkerLanes& operator=(const WorkerLanes&) = delete;
  ~WorkerLanes();

  // One thread per lane; each first runs `on_thread_start` when given.
  void start(std::function<void()> on_thread_start = {});
  // Ends every lane's loop and waits for its thread. Later calls do nothing.
  void stop();

  std::size_t size() const { return lanes_.size(); }

  // The executor of the next lane, in turn. Only valid while the lanes exist.
  boost::asio::any_io_executor next();

 private:
  struct Lane;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

// The lanes a service with `processors` worker threads gives its connections: half of
// them (rounded down), the other half staying with the shared pool; none on a single
// processor.
std::size_t worker_lanes_for(std::size_t processors);

// Runs `body` on `executor` and resumes the caller on its own with the result (or the
// exception). Cancelling the caller cancels the body.
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor,
                                 boost::asio::awaitable<T> body) {
  co_return co_await boost::asio::co_spawn(std::move(executor), std::move(body),
                                           boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> run_on(boost::asio::any_io_executor executor,
                                           boost::asio::awaitable<void> body) {
  co_await boost::asio::co_spawn(std::move(executor), std::move(body), boost::asio::use_awaitable);
}

}  // namespace orb::rt
