// Signaling clients against the test server: an io thread in the client's network
// namespace, client configurations with a test identity, the events a client fans
// out collected for the test thread, and waits with generous deadlines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery_fixture.h"
#include "orb/mesh/signaling/client.h"
#include "orb/rt/clock.h"
#include "support/namespace_io_thread.h"
#include "support/signaling_test_server.h"

namespace orb::mesh {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kSignalingWait = 30s;

// Polls `done` until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kSignalingWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every event one receiver saw, in order.
class EventLog {
 public:
  void push(SignalingEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<SignalingEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class T>
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (const auto& event : events_) found += std::holds_alternative<T>(event) ? 1 : 0;
    return found;
  }
  template <class T>
  bool wait_count(std::size_t wanted, std::chrono::milliseconds limit = kSignalingWait) const {
    return eventually([&] { return count<T>() >= wanted; }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SignalingEvent> events_;
};

// Clients on one io thread in one network namespace (the test's own by default).
class SignalingHarness {
 public:
  explicit SignalingHarness(const std::filesystem::path& netns = "/proc/self/ns/net") {
    auto started = test::NamespaceIoThread::start(netns);
    if (!started) throw std::runtime_error(started.error());
    io_ = std::move(*started);
  }

  ~SignalingHarness() {
    for (auto& client : clients_) signaling_client_close(*client);
    for (auto& client : clients_) {
      eventually([&] { return !client->task() || client->task()->is_finished(); }, 20s);
    }
    // Sockets of abandoned sessions may still be closing on the manual clock; run its
    // time out so every such wait ends and nothing is left holding the clock.
    if (clock) {
      eventually([&] {
        if (clock->sleepers() == 0) return true;
        clock->advance(1min);
        return false;
      }, 20s);
    }
    clients_.clear();
    logs_.clear();
    // A manual clock goes before the io thread, so the sleeps it aborts can unwind.
    clock.reset();
    io_.reset();
  }

  SignalingConnectConfig config(const identity::DeviceIdentity& identity, std::string url) {
    SignalingConnectConfig made{std::move(url), identity, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    made.environment.clock = clock;
    return made;
  }

  tl::expected<std::shared_ptr<SignalingClient>, MeshError> connect(SignalingConnectConfig config) {
    auto client = io_->run(signaling_client_connect(std::move(config)), 30s);
    if (client) clients_.push_back(*client);
    return client;
  }

  // Collects every event of the client's first subscription.
  std::shared_ptr<EventLog> collect(const std::shared_ptr<SignalingClient>& client) {
    auto log = std::make_shared<EventLog>();
    logs_.push_back(log);
    boost::asio::co_spawn(io_->executor(), pump(signaling_subscribe(*client), log), boost::asio::detached);
    return log;
  }

  template <class T>
  T run(boost::asio::awaitable<T> body, std::chrono::milliseconds limit = 60s) {
    return io_->run(std::move(body), limit);
  }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> body) {
    return io_->spawn(std::move(body));
  }

  std::shared_ptr<rt::ManualClock> clock;  // none: the steady clock

 private:
  static boost::asio::awaitable<void> pump(rt::BroadcastReceiver<SignalingEvent> receiver,
                                           std::shared_ptr<EventLog> log) {
    for (;;) {
      auto event = co_await receiver.recv();
      if (event) {
        log->push(std::move(*event));
      } else if (event.error().kind == rt::BroadcastRecvError::Kind::Closed) {
        co_return;
      }
    }
  }

  std::unique_ptr<test::NamespaceIoThread> io_;
  std::vector<std::shared_ptr<SignalingClient>> clients_;
  std::vector<std::shared_ptr<EventLog>> logs_;
};

// The register texts a server connection record holds.
inline std::size_t texts_of_type(const test::SignalingConnectionRecord& record, std::string_view type) {
  std::size_t found = 0;
  const std::string needle = std::string(R"("type":")") + std::string(type) + "\"";
  for (const auto& text : record.texts) found += text.find(needle) != std::string::npos ? 1 : 0;
  return found;
}

}  // namespace orb::mesh
