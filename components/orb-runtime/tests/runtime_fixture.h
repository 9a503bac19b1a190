// A real runtime for in-process tests: started by runtime_start on an io_context of the
// test's own, with a manual clock, a fresh data directory (a real identity.db) and a
// Wi-Fi lookup that answers what the test says and counts its calls. Coroutines are run
// to completion by polling the context; minutes of timers pass by advancing the clock in
// small steps, so every periodic task beats on the way as it would in real time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "orb/account/account_client.h"
#include "orb/proto/health_policy.h"
#include "orb/proto/ipc_response.h"
#include "orb/rt/clock.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_start.h"
#include "support/fake_mdns_responder.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace orb::runtime::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// "(token)" for a token, else the message of the plain error reply: for a token refresh.
inline std::string token_or_message(const tl::expected<std::string, proto::IpcResponse>& outcome) {
  if (outcome) return "(token)";
  const auto* error = std::get_if<proto::ipc_response::Error>(&outcome.error());
  if (!error) return "(not an error)";
  return error->message;
}

class RuntimeFixture : public ::testing::Test {
 protected:
  // The message of a plain error reply, which carries no failure record and no
  // diagnosis; "(no error)" for any other reply.
  static std::string error_of(const proto::IpcResponse& reply) {
    const auto* error = std::get_if<proto::ipc_response::Error>(&reply);
    if (!error) return "(no error)";
    EXPECT_FALSE(error->record.has_value());
    EXPECT_FALSE(error->diagnosis.has_value());
    return error->message;
  }
  static bool is_ok(const proto::IpcResponse& reply) {
    return std::holds_alternative<proto::ipc_response::Ok>(reply);
  }

  void TearDown() override {
    stop_runtime();
    // A task still asleep on the manual clock (a signaling attempt's time limit, say)
    // holds the clock and would never be freed: its sleep is ended and it unwinds.
    clock->abort_sleepers();
    settle();
    // Ends the browse channel, so no pool thread waits on it when the pool is joined.
    mdns->shutdown();
  }

  RuntimeOptions options() {
    RuntimeOptions options;
    options.executor = context.get_executor();
    options.clock = clock;
    options.data_dir = data_dir.path();
    options.blocking_pool = pool;
    options.server_base_url = server_base_url;
    options.wall_clock = [now = wall_now] { return now->load(); };
    auto responder = mdns;
    options.mdns_responder =
        [responder]() -> tl::expected<std::shared_ptr<mesh::mdns::Responder>, std::string> {
      return responder;
    };
    // No in-process test reaches the machine's system bus: Bluetooth is absent unless
    // the test gives a platform.
    options.ble_platform = ble_platform ? ble_platform : BlePlatformFactory([] {
      return tl::expected<std::shared_ptr<mesh::ble::BlePlatform>, mesh::DiscoveryError>(
          tl::unexpect, mesh::DiscoveryError::bluetooth("no Bluetooth adapter: none in this test"));
    });
    auto wifi = wifi_;
    options.wifi_ssid_probe = [wifi] {
      std::lock_guard lock(wifi->mutex);
      ++wifi->probes;
      return wifi->name;
    };
    return options;
  }

  // Starts the runtime on the fixture's data directory and keeps it in `runtime`.
  std::shared_ptr<Runtime> start_runtime() {
    auto started = run(runtime_start(kTransferPort, options()));
    EXPECT_TRUE(started.has_value()) << (started ? std::string() : started.error());
    if (!started) return nullptr;
    runtime = *started;
    return runtime;
  }

  // Ends the runtime's tasks and lets it go, as a restart would.
  void stop_runtime() {
    if (!runtime) return;
    runtime_shutdown(*runtime);
    settle();
    runtime.reset();
    // The watchdog's driver ends at its next tick once the watchdog is gone.
    advance(std::chrono::milliseconds(proto::health_policy().watchdog_tick_ms) + 1s);
  }

  void settle() {
    for (int round = 0; round < 100; ++round) {
      context.restart();
      if (context.poll() == 0) return;
    }
  }

  // Runs `body` to its end; blocking-pool work and the loopback servers complete from
  // other threads, so the context is also run with a short wait when nothing is ready.
  // The bound is real time, not rounds: the runtime's own tasks keep the context busy,
  // and a slow machine may take many busy rounds before another thread answers.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::co_spawn(context, store_into(outcome, std::move(body)),
                   [outcome](std::exception_ptr error) {
                     outcome->done = true;
                     outcome->error = error;
                   });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!outcome->done && std::chrono::steady_clock::now() < until) {
      context.restart();
      if (context.poll() == 0) context.run_one_for(1ms);
    }
    if (!outcome->done) throw std::runtime_error("coroutine did not finish");
    if (outcome->error) std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
  }

  void run_void(asio::awaitable<void> body) { run(wrap(std::move(body))); }

  // Runs the context until nothing sleeps on the manual clock any more, for at most five
  // seconds of real time: after a server a runtime retries against has gone, so no
  // attempt's time limit is left waiting on the clock.
  void drain_sleepers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clock->sleepers() > 0 && std::chrono::steady_clock::now() < until) {
      context.restart();
      context.run_one_for(std::chrono::milliseconds(1));
    }
  }

  // Moves the clock forward in steps of at most `step`, settling after each.
  void advance(rt::Clock::duration total, rt::Clock::duration step = 1s) {
    settle();
    while (total > rt::Clock::duration::zero()) {
      const auto now = std::min(step, total);
      clock->advance(now);
      total -= now;
      settle();
    }
  }

  void set_wifi(std::optional<std::string> name) {
    std::lock_guard lock(wifi_->mutex);
    wifi_->name = std::move(name);
  }
  int wifi_probes() const {
    std::lock_guard lock(wifi_->mutex);
    return wifi_->probes;
  }

  static constexpr std::uint16_t kTransferPort = 47123;

  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  BlePlatformFactory ble_platform;
  orb::test::TempDir data_dir{"orb-runtime"};
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(2);
  // Discovery's responder: sends nothing; tests push what a browse would report.
  std::shared_ptr<test::FakeMdnsResponder> mdns = std::make_shared<test::FakeMdnsResponder>();
  // The built-in server, whose name is never looked up: every signaling connect and
  // account request fails at once, before the manual clock moves on.
  std::string server_base_url = std::string(account::kBuiltInServerUrl);
  std::shared_ptr<Runtime> runtime;
  // What the runtime's wall clock reads, in seconds since the Unix epoch.
  std::shared_ptr<std::atomic<std::int64_t>> wall_now =
      std::make_shared<std::atomic<std::int64_t>>(1'900'000'000);

 private:
  struct Wifi {
    mutable std::mutex mutex;
    std::optional<std::string> name;
    int probes = 0;
  };

  template <class T>
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };

  // The result is stored by the coroutine itself: lock guards are not default
  // constructible, which a result passed through co_spawn would need.
  template <class T>
  static asio::awaitable<void> store_into(std::shared_ptr<Outcome<T>> outcome,
                                          asio::awaitable<T> body) {
    outcome->value.emplace(co_await std::move(body));
  }

  static asio::awaitable<bool> wrap(asio::awaitable<void> body) {
    co_await std::move(body);
    co_return true;
  }

  std::shared_ptr<Wifi> wifi_ = std::make_shared<Wifi>();
};

}  // namespace orb::runtime::testing
