// A cancellation token: a flag that is set once, from any thread, and that tasks can
// test or wait for (each send, accept and receive has one; the shutdown notification is
// one). Setting it never runs a waiter on the setter's thread: every waiting task is
// resumed on its own executor. Copies share the flag; once the last copy is gone, a
// task still waiting ends its wait with operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace orb::rt {

class CancelToken {
 public:
  CancelToken();

  // Sets the flag and wakes every waiter; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the flag is set (at once when it already is).
  boost::asio::awaitable<void> cancelled() const;
  // The same wait for racing an operation that nearly always wins: it gives true once
  // the flag is set and false once the wait itself is cancelled or the token is gone,
  // and throws nothing, so the common end costs no unwinding.
  boost::asio::awaitable<bool> set_or_abandoned() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orb::rt
