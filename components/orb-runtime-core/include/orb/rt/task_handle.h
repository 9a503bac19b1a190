// Spawning a task on its own strand, and the handle that can abort it or wait for its
// end. Abort is posted to the task's strand and delivered there as a terminal
// cancellation, so it never races the task's own code: the task ends at the suspension
// point where it waits (a timer, a channel, a lock, any Asio operation), unwinding
// normally, so every guard and buffer it holds is released. A task that is running when
// abort is asked ends at its next suspension point; one that finishes first keeps its
// result. Dropping the handle leaves the task running. A task body that throws ends as
// Failed; nothing escapes the handle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

struct TaskError {
  enum class Kind { Aborted, Failed };
  Kind kind;
  std::string detail;  // Failed: what the body threw

  // "task aborted", "task failed: {detail}".
  std::string display() const;
  bool operator==(const TaskError&) const = default;
};

namespace detail {

// A new strand of `executor`, made out of line so that this header needs only the
// type-erased executor.
boost::asio::any_io_executor new_task_strand(const boost::asio::any_io_executor& executor);

// The part of a task's state that does not depend on its result type.
struct TaskControl {
  explicit TaskControl(boost::asio::any_io_executor task_strand) : strand(std::move(task_strand)) {}

  // Posts the abort to the strand; there it emits a terminal cancellation unless the
  // task has finished.
  static void request_abort(const std::shared_ptr<TaskControl>& control);
  // On the strand, once the body has ended; `error` is what it threw, if anything.
  void finish(std::exception_ptr error);
  virtual void fail_locked(TaskError error) = 0;
  virtual ~TaskControl() = default;

  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // emitted on the strand only
  bool abort_requested = false;             // strand only
  bool body_ended = false;                  // strand only

  std::mutex mutex;
  WaitList joiners;
  bool finished = false;
};

template <class T>
struct TaskState final : TaskControl {
  using TaskControl::TaskControl;
  void fail_locked(TaskError error) override { result = tl::unexpected(std::move(error)); }
  std::optional<tl::expected<T, TaskError>> result;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    std::lock_guard lock(state->mutex);
    state->result.emplace();
  } else {
    T value = co_await std::move(body);
    std::lock_guard lock(state->mutex);
    state->result.emplace(std::move(value));
  }
}

}  // namespace detail

template <class T>
class TaskHandle {
  using State = detail::TaskState<T>;

 public:
  // Ends the task at its current or next suspension point. Safe from any thread, any
  // number of times, also after the task has ended.
  void abort() const { detail::TaskControl::request_abort(state_); }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // The task's result, or Aborted, or Failed. Any number of tasks may join.
  boost::asio::awaitable<tl::expected<T, TaskError>> join()
      const requires std::is_void_v<T> || std::is_copy_constructible_v<T> {
    return join_state(state_);
  }

 private:
  static boost::asio::awaitable<tl::expected<T, TaskError>> join_state(
      std::shared_ptr<State> state) {
    co_await detail::wait_on({state, &state->mutex, &state->joiners}, 0,
                             [&state] { return state->finished; });
    std::lock_guard lock(state->mutex);
    co_return *state->result;
  }

  template <class U>
  friend TaskHandle<U> spawn(const boost::asio::any_io_executor& executor,
                             boost::asio::awaitable<U> body);

  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts `body` on a new strand of `executor`.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::new_task_strand(executor));
  boost::asio::co_spawn(
      state->strand, detail::run_task<T>(state, std::move(body)),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(), [state](std::exception_ptr error) { state->finish(error); }));
  return TaskHandle<T>(std::move(state));
}

}  // namespace orb::rt
