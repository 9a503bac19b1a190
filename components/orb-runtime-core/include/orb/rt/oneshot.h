// A one-shot reply: one value from one sender to one receiver, with each side able to
// tell when the other is gone. A receiver whose sender went away without sending gets
// SenderGone instead of waiting forever; a sender whose receiver went away gets its
// value back from send, and can wait on closed() to stop work nobody will read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

struct OneshotError {
  enum class Kind { Empty, SenderGone };
  Kind kind;

  // "no reply yet", "reply sender dropped without replying".
  std::string display() const;
  bool operator==(const OneshotError&) const = default;
};

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  WaitList receive_waiters;
  WaitList close_waiters;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
  using State = detail::OneshotState<T>;

 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Hands the value to the receiver. When the receiver is gone, or a value was sent
  // already, the value comes back.
  tl::expected<void, T> send(T value) {
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->sender_done) return tl::unexpected(std::move(value));
    state_->value = std::move(value);
    state_->sender_done = true;
    state_->receive_waiters.take_all(wakes);
    return {};
  }

  // Whether this sender can send no more: it sent its value, or it was moved from.
  bool is_spent() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_done;
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Completes once the receiver is gone.
  boost::asio::awaitable<void> closed() const {
    State* state = state_.get();
    co_await detail::wait_on({state_, &state->mutex, &state->close_waiters}, 0,
                             [state] { return !state->receiver_alive; });
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();

  explicit OneshotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void finish() {
    if (!state_) return;
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    state_->sender_done = true;
    state_->receive_waiters.take_all(wakes);
  }

  std::shared_ptr<State> state_;
};

template <class T>
class OneshotReceiver {
  using State = detail::OneshotState<T>;

 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { finish(); }

  // The value, or SenderGone once the sender is gone without one (or the value was
  // already taken).
  boost::asio::awaitable<tl::expected<T, OneshotError>> recv() { return receive(state_); }

  // As recv, but Empty while the sender may still send.
  tl::expected<T, OneshotError> try_recv() { return take(*state_); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();

  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<tl::expected<T, OneshotError>> receive(
      std::shared_ptr<State> state) {
    co_await detail::wait_on({state, &state->mutex, &state->receive_waiters}, 0,
                             [&state] { return state->sender_done; });
    co_return take(*state);
  }

  static tl::expected<T, OneshotError> take(State& state) {
    std::lock_guard lock(state.mutex);
    if (state.value) {
      T value = std::move(*state.value);
      state.value.reset();
      return value;
    }
    if (!state.sender_done) return tl::unexpected(OneshotError{OneshotError::Kind::Empty});
    return tl::unexpected(OneshotError{OneshotError::Kind::SenderGone});
  }

  void finish() {
    if (!state_) return;
    std::optional<T> unread;  // destroyed after the unlock
    detail::WakeBatch wakes;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    unread = std::move(state_->value);
    state_->value.reset();
    state_->close_waiters.take_all(wakes);
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace orb::rt
