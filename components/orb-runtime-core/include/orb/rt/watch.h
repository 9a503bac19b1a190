// A watch value: one sender holds the current value, any number of receivers read it and
// wait for the next publish. Every send replaces the value and notifies every receiver,
// also when the new value equals the old one (a counter bump, a repeated "true"), and it
// stores the value even when nobody listens. A receiver only learns that at least one
// publish happened since it last looked, never how many. Once the sender is gone a
// receiver still reports a publish it has not seen, and then WatchClosed.
//
// A sender may be given a relay: a function that each send hands the new value to on the
// sending thread, after storing it. It forwards every value where a task that watched
// the channel would only see the latest one when it got to run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

struct WatchClosed {
  std::string display() const { return "watch sender dropped"; }
  bool operator==(const WatchClosed&) const = default;
};

namespace detail {

template <class T>
struct WatchState {
  template <class U>
  explicit WatchState(U&& initial) : value(std::forward<U>(initial)) {}

  std::mutex mutex;
  WaitList waiters;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  // Called by the sender only.
  std::function<void(const T&)> relay;
};

}  // namespace detail

template <class T>
class WatchReceiver {
  using State = detail::WatchState<T>;

 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { leave(); }

  // The current value; does not count as having seen it.
  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Whether a publish happened that this receiver has not seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Whether the sender is gone (a publish not seen yet may still be waiting).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  // Waits for a publish not seen yet, marks everything up to now as seen and returns
  // the value as it is now.
  boost::asio::awaitable<tl::expected<T, WatchClosed>> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return state_->value;
        }
        if (!state_->sender_alive) co_return tl::unexpected(WatchClosed{});
      }
      co_await detail::wait_on({state_, &state_->mutex, &state_->waiters}, 0, [this] {
        return state_->version != seen_ || !state_->sender_alive;
      });
    }
  }

 private:
  template <class>
  friend class WatchSender;

  // Without `seen`, the current value counts as seen.
  WatchReceiver(std::shared_ptr<State> state, std::optional<std::uint64_t> seen)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = seen.value_or(state_->version);
  }

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
  using State = detail::WatchState<T>;

 public:
  explicit WatchSender(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  WatchSender(T initial, std::function<void(const T&)> relay)
      : state_(std::make_shared<State>(std::move(initial))) {
    state_->relay = std::move(relay);
  }

  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { leave(); }

  void send(T value) {
    {
      detail::WakeBatch wakes;
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      state_->waiters.take_all(wakes);
    }
    // Only this sender writes the value and the relay, so both are read here without
    // the lock.
    if (state_->relay) state_->relay(state_->value);
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_, std::nullopt); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void leave() {
    if (!state_) return;
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.take_all(wakes);
  }

  std::shared_ptr<State> state_;
};

}  // namespace orb::rt
