// The desktop program's request road (one cached Asio connection under its async lock,
// with the retry that never fires here) beside the command line's blocking client, both
// asking one real orb-daemon the same small request over and over. Read the pair as a
// ratio: what the coroutine road costs per request over a plain blocking exchange.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>

#include "orb/client/daemon_connection.h"
#include "listening_daemon.h"
#include "orb/gui/link/ipc_request_path.h"

namespace {

namespace asio = boost::asio;

orb::test::DaemonProcess& shared_daemon() {
  static std::optional<orb::test::DaemonProcess> daemon = [] {
    orb::test::DaemonOptions options;
    options.program = orb::test::orb_daemon_path();
    return std::optional(orb::bench::start_listening_daemon(std::move(options)));
  }();
  return *daemon;
}

orb::proto::PathsEnvironment daemon_paths() {
  orb::proto::PathsEnvironment paths;
  paths.data_dir = shared_daemon().data_dir().string();
  paths.xdg_runtime_dir = shared_daemon().runtime_dir().string();
  return paths;
}

const orb::proto::IpcRequest kRequest = orb::proto::ipc_request::GetSetting{"language"};

void BM_GuiIpcRequest(benchmark::State& state) {
  asio::thread_pool blocking(1);
  orb::gui::link::IpcRequestPath path(blocking, daemon_paths());
  asio::io_context io;
  for (auto _ : state) {
    bool answered = false;
    auto ask = [&]() -> asio::awaitable<void> {
      auto reply = co_await orb::gui::link::gui_ipc_request(path, kRequest);
      answered = reply.has_value();
    };
    asio::co_spawn(io, ask(), asio::detached);
    io.restart();
    io.run();
    if (!answered) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuiIpcRequest)->Unit(benchmark::kMicrosecond);

void BM_BlockingClientRequest(benchmark::State& state) {
  auto connection = orb::client::cli_ipc_pipe_connect(daemon_paths());
  if (!connection) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    auto reply = orb::client::cli_ipc_send_request(*connection, kRequest);
    if (!reply) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(*reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingClientRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
