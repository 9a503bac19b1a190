// Operations side by side inside one task (a batch's per-file sends, the dials of a
// race). Each operation runs on the task's strand, so the task and its operations never
// run at once and share the task's state without locks; the task takes their results
// in the order they end. The set's owner bounds how many it starts.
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
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orb/rt/queue.h"

namespace orb::rt {

template <class T>
class OperationSet {
 public:
  explicit OperationSet(boost::asio::any_io_executor strand)
      : strand_(std::move(strand)), state_(std::make_shared<State>()) {
    auto [sender, receiver] = unbounded_queue<T>();
    state_->sender.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  OperationSet(const OperationSet&) = delete;
  OperationSet& operator=(const OperationSet&) = delete;
  ~OperationSet() { abandon(); }

  // Started and not yet taken by next.
  std::size_t running() const { return running_; }

  void start(boost::asio::awaitable<T> operation) {
    // The operation's completion handler holds its signal: the coroutine's slot points
    // into it until the coroutine has ended, whatever became of the set.
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    state_->signals.push_back(signal);
    ++running_;
    boost::asio::co_spawn(strand_, run(state_, std::move(operation)),
                          boost::asio::bind_cancellation_slot(signal->slot(),
                                                              [signal](const std::exception_ptr&) {}));
  }

  // The result of the next operation to end; none when none is running.
  boost::asio::awaitable<std::optional<T>> next() {
    if (running_ == 0) co_return std::nullopt;
    auto value = co_await receiver_->recv();
    if (value) --running_;
    co_return value;
  }

  // Completes once a result is waiting (at once when one is), taking nothing: a wait
  // abandoned by a select loses no result. Never completes while nothing runs.
  boost::asio::awaitable<void> ready() { co_await receiver_->ready(); }

  // The result of an operation that has already ended, without waiting; none when no
  // result is waiting.
  std::optional<T> try_next() {
    if (running_ == 0) return std::nullopt;
    auto value = receiver_->try_recv();
    if (!value) return std::nullopt;
    --running_;
    return std::move(*value);
  }

  // Every running operation ends at its next suspension point; their results are lost.
  void abandon() {
    // An emit from outside the strand reaches its operation through the strand: the
    // signals stay until the strand has run every emit.
    auto signals = std::make_shared<std::vector<std::shared_ptr<boost::asio::cancellation_signal>>>(
        std::move(state_->signals));
    state_->signals.clear();
    for (auto& signal : *signals) signal->emit(boost::asio::cancellation_type::terminal);
    boost::asio::post(strand_, [signals] {});
    running_ = 0;
  }

 private:
  struct State {
    std::optional<UnboundedSender<T>> sender;
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
  };

  // The signals stay until the set is abandoned (its owner bounds how many it starts):
  // one emitted after its operation ended finds nothing to cancel.
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state,
                                          boost::asio::awaitable<T> operation) {
    T value = co_await std::move(operation);
    (void)state->sender->try_send(std::move(value));
  }

  boost::asio::any_io_executor strand_;
  std::shared_ptr<State> state_;
  std::optional<QueueReceiver<T>> receiver_;
  std::size_t running_ = 0;
};

}  // namespace orb::rt
