// The queue between the responder's thread and a reader of browse events: unbounded,
// many readers may wait on it, closing wakes them all. The responder pushes; a test's
// stand-in responder pushes the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "orb/mesh/discovery/mdns/browse_event.h"

namespace orb::mesh::mdns {

class BrowseChannel {
 public:
  // Dropped once the channel is closed.
  void push(BrowseEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Events pushed and not yet taken by a reader.
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // The next event; none once closed and drained.
  std::optional<BrowseEvent> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    return take_locked();
  }

  std::optional<BrowseEvent> recv_for(std::chrono::milliseconds timeout, bool& timed_out) {
    std::unique_lock lock(mutex_);
    timed_out = !ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
    if (timed_out) return std::nullopt;
    return take_locked();
  }

 private:
  std::optional<BrowseEvent> take_locked() {
    if (queue_.empty()) return std::nullopt;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BrowseEvent> queue_;
  bool closed_ = false;
};

}  // namespace orb::mesh::mdns
