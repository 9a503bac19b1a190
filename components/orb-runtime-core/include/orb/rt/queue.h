// Queues from many senders to one receiver, bounded (a send waits for room) or unbounded
// (a send never waits). Nothing is dropped silently: when the senders are all gone, or
// the receiver closes the queue, the receiver still gets every item already queued and
// only then learns the queue is closed; a send that cannot be delivered (receiver gone
// or closed, or a full queue for try_send) hands the item back to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

enum class QueueFailure { Full, Closed, Empty };

// "queue full", "queue closed", "queue empty".
std::string_view queue_failure_display(QueueFailure failure);

// A send that did not happen, with the item it did not deliver.
template <class T>
struct QueueSendError {
  QueueFailure reason;  // Full or Closed
  T item;
};

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::optional<std::size_t> capacity) : capacity(capacity) {}

  bool accepting() const { return receiver_alive && !closed_by_receiver; }
  bool has_room() const { return !capacity || items.size() < *capacity; }

  // Wakes every waiting receiver, async and blocking; called with the mutex held.
  void wake_receivers(WakeBatch& wakes) {
    receive_waiters.take_all(wakes);
    blocking_receivers.notify_all();
  }

  std::mutex mutex;
  WaitList receive_waiters;
  std::condition_variable blocking_receivers;
  WaitList send_waiters;
  std::deque<T> items;
  std::optional<std::size_t> capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed_by_receiver = false;
};

// The sending side shared by both kinds: counts itself among the senders.
template <class T>
class QueueSenderBase {
 public:
  QueueSenderBase(const QueueSenderBase& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSenderBase& operator=(const QueueSenderBase& other) {
    if (this != &other) *this = QueueSenderBase(other);
    return *this;
  }
  QueueSenderBase(QueueSenderBase&&) noexcept = default;
  QueueSenderBase& operator=(QueueSenderBase&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSenderBase() { leave(); }

  // Whether the receiver is gone or has closed the queue.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->accepting();
  }

  tl::expected<void, QueueSendError<T>> try_send(T item) {
    WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    if (!state_->accepting())
      return tl::unexpected(QueueSendError<T>{QueueFailure::Closed, std::move(item)});
    if (!state_->has_room())
      return tl::unexpected(QueueSendError<T>{QueueFailure::Full, std::move(item)});
    state_->items.push_back(std::move(item));
    state_->wake_receivers(wakes);
    return {};
  }

 protected:
  explicit QueueSenderBase(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<QueueState<T>> state_;

 private:
  void leave() {
    if (!state_) return;
    WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_receivers(wakes);
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;
template <class T>
class BoundedSender;
template <class T>
class UnboundedSender;
template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded_queue();

template <class T>
class QueueReceiver {
  using State = detail::QueueState<T>;

 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { leave(); }

  // The next item; nullopt once the queue is closed and every queued item was taken.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto next = try_recv();
      if (next) co_return std::move(*next);
      if (next.error() == QueueFailure::Closed) co_return std::nullopt;
      co_await detail::wait_on({state_, &state_->mutex, &state_->receive_waiters}, 0,
                               [this] { return !state_->items.empty() || closed_locked(); });
    }
  }

  // Completes once an item is queued or the queue is closed, taking nothing: a wait
  // abandoned by a select loses no item. recv or try_recv then takes it.
  boost::asio::awaitable<void> ready() {
    co_await detail::wait_on({state_, &state_->mutex, &state_->receive_waiters}, 0,
                             [this] { return !state_->items.empty() || closed_locked(); });
  }

  // The next item, blocking the calling thread until one comes; nullopt once the queue
  // is closed and every queued item was taken. For a thread of its own that drains the
  // queue, never for a task on the async runtime.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->blocking_receivers.wait(lock,
                                    [this] { return !state_->items.empty() || closed_locked(); });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    detail::WakeBatch wakes;
    state_->send_waiters.take_all(wakes);
    lock.unlock();
    return item;
  }

  // As recv_blocking, but gives up at `deadline`: Empty then, Closed once the queue is
  // closed and every queued item was taken.
  template <class Clock, class Duration>
  tl::expected<T, QueueFailure> recv_blocking_until(
      std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->blocking_receivers.wait_until(
        lock, deadline, [this] { return !state_->items.empty() || closed_locked(); });
    if (state_->items.empty()) {
      return tl::unexpected(closed_locked() ? QueueFailure::Closed : QueueFailure::Empty);
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    detail::WakeBatch wakes;
    state_->send_waiters.take_all(wakes);
    lock.unlock();
    return item;
  }

  // The next item, or Empty, or Closed once nothing more can come; never waits.
  tl::expected<T, QueueFailure> try_recv() {
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return tl::unexpected(closed_locked() ? QueueFailure::Closed : QueueFailure::Empty);
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    // Every waiting sender re-checks: one that was woken but has since been aborted
    // must not swallow the only wake-up.
    state_->send_waiters.take_all(wakes);
    return item;
  }

  // Refuses further items; those already queued stay for recv.
  void close() {
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    state_->closed_by_receiver = true;
    state_->send_waiters.take_all(wakes);
    state_->wake_receivers(wakes);
  }

 private:
  friend std::pair<BoundedSender<T>, QueueReceiver<T>> bounded_queue<T>(std::size_t);
  friend std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded_queue<T>();

  explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool closed_locked() const { return state_->senders == 0 || state_->closed_by_receiver; }

  void leave() {
    if (!state_) return;
    std::deque<T> undelivered;  // nobody can take these any more; destroyed after the unlock
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    undelivered.swap(state_->items);
    state_->send_waiters.take_all(wakes);
  }

  std::shared_ptr<State> state_;
};

template <class T>
class BoundedSender : public detail::QueueSenderBase<T> {
 public:
  // Waits for room; fails with Closed, handing the item back, when the receiver is
  // gone or closed the queue.
  boost::asio::awaitable<tl::expected<void, QueueSendError<T>>> send(T item) {
    return send_to(this->state_, std::move(item));
  }

 private:
  static boost::asio::awaitable<tl::expected<void, QueueSendError<T>>> send_to(
      std::shared_ptr<detail::QueueState<T>> state, T item) {
    for (;;) {
      {
        detail::WakeBatch wakes;
        std::lock_guard lock(state->mutex);
        if (!state->accepting()) {
          co_return tl::unexpected(QueueSendError<T>{QueueFailure::Closed, std::move(item)});
        }
        if (state->has_room()) {
          state->items.push_back(std::move(item));
          state->wake_receivers(wakes);
          co_return tl::expected<void, QueueSendError<T>>{};
        }
      }
      co_await detail::wait_on({state, &state->mutex, &state->send_waiters}, 0,
                               [&state] { return state->has_room() || !state->accepting(); });
    }
  }

  friend std::pair<BoundedSender<T>, QueueReceiver<T>> bounded_queue<T>(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::QueueState<T>> state)
      : detail::QueueSenderBase<T>(std::move(state)) {}
};

template <class T>
class UnboundedSender : public detail::QueueSenderBase<T> {
 public:
  // Never waits; fails with Closed, handing the item back, when the receiver is gone or
  // closed the queue.
  tl::expected<void, QueueSendError<T>> send(T item) { return this->try_send(std::move(item)); }

 private:
  friend std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded_queue<T>();
  explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> state)
      : detail::QueueSenderBase<T>(std::move(state)) {}
};

// A queue that holds at most `capacity` items (at least one).
template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), QueueReceiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>(std::nullopt);
  return {UnboundedSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace orb::rt
