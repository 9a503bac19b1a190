// The per-file operations of one QUIC batch, side by side inside the batch's task. Each
// operation runs on the task's strand, so the task and its operations never run at
// once and share the batch's state without locks; the task takes their results in the
// order they end. The set's owner bounds how many it starts (8 per batch).
//
// Dropping the set abandons the operations still running: each ends at its next
// suspension point, and what it holds (streams, pipelines) is released there. The
// operations therefore own (or share) everything they touch; none borrows the task's
// locals.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "orb/rt/queue.h"

namespace orb::share {

template <class T>
class QuicOperationSet {
 public:
  explicit QuicOperationSet(boost::asio::any_io_executor strand)
      : strand_(std::move(strand)), state_(std::make_shared<State>()) {
    auto [sender, receiver] = rt::unbounded_queue<T>();
    state_->sender.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  QuicOperationSet(const QuicOperationSet&) = delete;
  QuicOperationSet& operator=(const QuicOperationSet&) = delete;
  ~QuicOperationSet() { abandon(); }

  // Started and not yet taken by next.
  std::size_t running() const { return running_; }

  void start(boost::asio::awaitable<T> operation) {
    auto& signal = state_->signals.emplace_back();
    ++running_;
    boost::asio::co_spawn(strand_, run(state_, std::move(operation)),
                          boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  }

  // The result of the next operation to end; none when none is running.
  boost::asio::awaitable<std::optional<T>> next() {
    if (running_ == 0) co_return std::nullopt;
    auto value = co_await receiver_->recv();
    if (value) --running_;
    co_return value;
  }

  // Every running operation ends at its next suspension point; their results are lost.
  void abandon() {
    for (auto& signal : state_->signals) signal.emit(boost::asio::cancellation_type::terminal);
    running_ = 0;
  }

 private:
  struct State {
    std::optional<rt::UnboundedSender<T>> sender;
    std::list<boost::asio::cancellation_signal> signals;
  };

  // The signals stay for the set's life (a batch starts one per file): one emitted after
  // its operation ended finds nothing to cancel.
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state,
                                          boost::asio::awaitable<T> operation) {
    T value = co_await std::move(operation);
    (void)state->sender->try_send(std::move(value));
  }

  boost::asio::any_io_executor strand_;
  std::shared_ptr<State> state_;
  std::optional<rt::QueueReceiver<T>> receiver_;
  std::size_t running_ = 0;
};

}  // namespace orb::share
