// The queue between the responder's thread and a reader of browse events: bounded, and
// holding only the latest state of each instance (and of each search), so a reader
// that falls behind a flood finds one event per instance waiting rather than a
// backlog of stale ones. An event for an instance that already waits replaces the
// waiting one in its place. Many readers may wait on it, closing wakes them all. The
// responder pushes; a test's stand-in responder pushes the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orb/mesh/discovery/mdns/browse_event.h"
#include "orb/mesh/discovery/mdns/dns_message.h"

namespace orb::mesh::mdns {

class BrowseChannel {
 public:
  // More instances than the responder ever follows at once, with room for the searches.
  static constexpr std::size_t kCapacity = 1024;

  // Dropped once the channel is closed, and when kCapacity other instances wait
  // (false then).
  bool push(BrowseEvent event) {
    std::string key = key_of(event);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      auto waiting = latest_.find(key);
      if (waiting != latest_.end()) {
        waiting->second = std::move(event);
      } else {
        if (order_.size() >= kCapacity) return false;
        latest_.emplace(key, std::move(event));
        order_.push_back(std::move(key));
      }
    }
    ready_.notify_one();
    return true;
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
    return order_.size();
  }

  // The next event; none once closed and drained.
  std::optional<BrowseEvent> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !order_.empty(); });
    return take_locked();
  }

  std::optional<BrowseEvent> recv_for(std::chrono::milliseconds timeout, bool& timed_out) {
    std::unique_lock lock(mutex_);
    timed_out = !ready_.wait_for(lock, timeout, [this] { return closed_ || !order_.empty(); });
    if (timed_out) return std::nullopt;
    return take_locked();
  }

 private:
  // Instances by their full name, searches by their type; the two never meet.
  static std::string key_of(const BrowseEvent& event) {
    return std::visit(
        [](const auto& value) -> std::string {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, browse_event::ServiceResolved>) {
            return "i" + name_key(value.service.fullname);
          } else if constexpr (std::is_same_v<T, browse_event::ServiceFound> ||
                               std::is_same_v<T, browse_event::ServiceRemoved>) {
            return "i" + name_key(value.fullname);
          } else {
            return "s" + name_key(value.service_type);
          }
        },
        event);
  }

  std::optional<BrowseEvent> take_locked() {
    if (order_.empty()) return std::nullopt;
    auto waiting = latest_.find(order_.front());
    auto event = std::move(waiting->second);
    latest_.erase(waiting);
    order_.pop_front();
    return event;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> order_;
  std::map<std::string, BrowseEvent> latest_;
  bool closed_ = false;
};

}  // namespace orb::mesh::mdns
