// A queue between the threaded client's threads and the UI's run loop: many senders,
// one receiver. It closes when its last sender is gone or its receiver closes it; items
// already queued are still handed out. The receiver can wait for an item until a
// deadline on the UI's clock, and the queue has a descriptor that is readable while an
// item (or the close) waits, so the run loop can poll it beside the terminal.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "orb/client/clock.h"

namespace orb::client {

template <class T>
class BlockingQueue {
 public:
  BlockingQueue() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~BlockingQueue() {
    if (event_fd_ >= 0) ::close(event_fd_);
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False (the item dropped) once the queue is closed.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    signal();
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // The last sender leaving closes the queue.
  void remove_sender() {
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      if (senders_ > 0 && --senders_ == 0 && !closed_) closing = closed_ = true;
    }
    if (closing) signal();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    signal();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next item; nullopt once closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }
  // Never waits.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }
  // Closed and nothing left to take.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  struct TimedOut {};
  struct Closed {};
  // The next item, or Closed, or TimedOut once the clock reaches the deadline. The
  // clock may be a manual one, so the wait looks at it again every few milliseconds.
  std::variant<T, Closed, TimedOut> pop_until(TuiClock::time_point deadline, const TuiClock& clock) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (auto item = take_locked()) return std::move(*item);
      if (closed_) return Closed{};
      const auto now = clock.now();
      if (now >= deadline) return TimedOut{};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      changed_.wait_for(lock, std::min(left + std::chrono::milliseconds(1), std::chrono::milliseconds(10)));
    }
  }

  // Readable while an item or the close waits.
  int ready_fd() const { return event_fd_; }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) {
      if (closed_) return std::nullopt;
      drain();
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    if (items_.empty() && !closed_) drain();
    return item;
  }
  void signal() {
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
  }
  void drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof count);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  int event_fd_ = -1;
};

}  // namespace orb::client
