// A broadcast channel of fixed capacity: every receiver sees every message sent after it
// subscribed, in order, as long as it keeps up. Sending never waits. The channel holds
// the last `capacity` messages; a receiver that falls further behind loses the oldest
// ones and learns it once, as a Lagged error carrying the exact number it missed, and
// then goes on with the oldest message still held (the IPC server turns that into one
// "resync" event). When every sender is gone, receivers get what is still held for
// them and then Closed. A message is stored once and shared by every receiver: the
// channel's lock is held only to take a reference, and a receiver that wants no copy of
// its own takes the shared message (recv_shared), which also carries what one receiver
// derived from it for all the others (the IPC server encodes each event once).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tl/expected.hpp>
#include <typeinfo>
#include <utility>
#include <vector>

#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

struct BroadcastRecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // Lagged only

  // "receiver lagged behind by 44 messages", "broadcast channel closed",
  // "no broadcast message waiting".
  std::string display() const;
  bool operator==(const BroadcastRecvError&) const = default;
};

// One published message as all receivers share it.
template <class T>
class SharedMessage {
 public:
  explicit SharedMessage(T value) : value_(std::move(value)) {}
  SharedMessage(const SharedMessage&) = delete;
  SharedMessage& operator=(const SharedMessage&) = delete;

  const T& value() const { return value_; }

  // What `make(value())` gives, made by the first receiver that asks and handed to every
  // later one; a `make` that throws leaves it unmade for the next caller. Every caller
  // on a channel derives the same type D (another type is a programming error and
  // throws std::logic_error).
  template <class D, class Make>
  const D& derived(Make&& make) const {
    std::lock_guard lock(derive_mutex_);
    if (!derived_) {
      derived_ = std::make_shared<const D>(make(value_));
      derived_type_ = &typeid(D);
    } else if (*derived_type_ != typeid(D)) {
      throw std::logic_error("a broadcast message was derived as two different types");
    }
    return *static_cast<const D*>(derived_.get());
  }

 private:
  T value_;
  mutable std::mutex derive_mutex_;
  mutable std::shared_ptr<const void> derived_;
  mutable const std::type_info* derived_type_ = nullptr;
};

template <class T>
using SharedMessagePtr = std::shared_ptr<const SharedMessage<T>>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  std::uint64_t oldest_held() const {
    return next_seq > slots.size() ? next_seq - slots.size() : 0;
  }

  std::mutex mutex;
  WaitList waiters;
  std::vector<SharedMessagePtr<T>> slots;  // message n lives at n % capacity
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // The next message, a Lagged report, or Closed; never Empty.
  boost::asio::awaitable<tl::expected<T, BroadcastRecvError>> recv() {
    auto shared = co_await recv_shared();
    if (!shared) co_return tl::unexpected(shared.error());
    co_return (*shared)->value();
  }

  // As recv, without a copy of the message.
  boost::asio::awaitable<tl::expected<SharedMessagePtr<T>, BroadcastRecvError>> recv_shared() {
    for (;;) {
      std::optional<tl::expected<SharedMessagePtr<T>, BroadcastRecvError>> result;
      {
        std::lock_guard lock(state_->mutex);
        result = poll_locked();
      }
      if (result) co_return std::move(*result);
      co_await detail::wait_on({state_, &state_->mutex, &state_->waiters}, 0,
                               [this] { return next_ < state_->next_seq || state_->senders == 0; });
    }
  }

  // Waits until recv would answer at once (a message, a Lagged report or Closed) and
  // takes nothing: a loop that also waits on a timer races only this wait, so a
  // message is never taken by a branch whose result is thrown away.
  boost::asio::awaitable<void> ready() {
    co_await detail::wait_on({state_, &state_->mutex, &state_->waiters}, 0, [this] {
      return next_ < state_->next_seq || state_->senders == 0 || next_ < state_->oldest_held();
    });
  }

  // As recv, but Empty instead of waiting.
  tl::expected<T, BroadcastRecvError> try_recv() {
    auto shared = try_recv_shared();
    if (!shared) return tl::unexpected(shared.error());
    return (*shared)->value();
  }

  // As recv_shared, but Empty instead of waiting.
  tl::expected<SharedMessagePtr<T>, BroadcastRecvError> try_recv_shared() {
    std::lock_guard lock(state_->mutex);
    if (auto result = poll_locked()) return std::move(*result);
    return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty});
  }

 private:
  template <class>
  friend class BroadcastSender;

  explicit BroadcastReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq;
  }

  std::optional<tl::expected<SharedMessagePtr<T>, BroadcastRecvError>> poll_locked() {
    if (const auto oldest = state_->oldest_held(); next_ < oldest) {
      const auto missed = oldest - next_;
      next_ = oldest;
      return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
    }
    if (next_ < state_->next_seq) {
      SharedMessagePtr<T> message = state_->slots[next_ % state_->slots.size()];
      ++next_;
      return message;
    }
    if (state_->senders == 0) {
      return tl::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    }
    return std::nullopt;
  }

  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
  using State = detail::BroadcastState<T>;

 public:
  // A channel that holds the last `capacity` messages (at least one), with no
  // receivers yet.
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { leave(); }

  // Publishes to every current receiver and returns how many there are; with none the
  // message goes nowhere and the result is 0.
  std::size_t send(T message) {
    if (receiver_count() == 0) return 0;
    auto shared = std::make_shared<const SharedMessage<T>>(std::move(message));
    // The message pushed out of its slot is released after the unlock.
    SharedMessagePtr<T> dropped;
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    dropped =
        std::exchange(state_->slots[state_->next_seq % state_->slots.size()], std::move(shared));
    ++state_->next_seq;
    state_->waiters.take_all(wakes);
    return state_->receivers;
  }

  // A receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void leave() {
    if (!state_) return;
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.take_all(wakes);
  }

  std::shared_ptr<State> state_;
};

}  // namespace orb::rt
