// get_snapshot round trips over the local socket with 0, 50 and 500 devices in the
// runtime's tables: a real runtime (on a temporary data directory, the Wi-Fi lookup
// answered at once) behind the real IPC server in this process, and a client that sends
// the request and reads the whole reply line. Half the devices are also known through
// signaling (source "both") and every fifth one is paired, so the paired-flag lookups
// and the merge run as they would.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>

#include "orb/daemon/ipc_server.h"
#include "orb/identity/paired_devices.h"
#include "orb/runtime/runtime_start.h"
#include "orb/share/module/share_module.h"
#include "support/ipc_client.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace orb;

struct SnapshotServer {
  explicit SnapshotServer(int devices) {
    // The runtime's threads start in a network namespace of their own, so nothing it
    // does can reach a network (the socket it serves lives in the file system).
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) needs root");
    work.emplace(asio::make_work_guard(io));
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io.run(); });
    ::setenv("VELTRINO_SERVER_URL", "http://127.0.0.1:9", 1);
    runtime::RuntimeOptions options;
    options.executor = io.get_executor();
    options.data_dir = data.path();
    options.wifi_ssid_probe = [] { return std::optional<std::string>("bench"); };
    // The machine's system bus stays untouched: no Bluetooth here.
    options.ble_platform = []() -> tl::expected<std::shared_ptr<mesh::ble::BlePlatform>, mesh::DiscoveryError> {
      return tl::unexpected(mesh::DiscoveryError::bluetooth("no Bluetooth adapter: none in this bench"));
    };
    auto started = asio::co_spawn(io, runtime::runtime_start(0, options), asio::use_future).get();
    if (!started) throw std::runtime_error(started.error());
    rt = *started;
    asio::co_spawn(io, fill(devices), asio::use_future).get();
    const auto socket = data.path() / "run" / "orb-daemon";
    auto modules = std::make_shared<const runtime::ModuleMap>();
    auto server = daemon::ipc_server_start(
        io.get_executor(), socket, daemon::IpcContext{rt, modules, rt}, rt->events, rt->watchdog);
    if (!server) throw std::runtime_error(server.error());
    auto connected = test::IpcClient::connect(socket);
    if (!connected) throw std::runtime_error(connected.error());
    client = std::move(*connected);
  }

  ~SnapshotServer() {
    runtime::runtime_shutdown(*rt);
    work.reset();
    io.stop();
    for (auto& thread : threads)
      thread.join();
  }

  asio::awaitable<void> fill(int devices) {
    for (int i = 0; i < devices; ++i) {
      runtime::DiscoveredDevice device;
      device.id.bytes[0] = static_cast<std::uint8_t>(i >> 8);
      device.id.bytes[1] = static_cast<std::uint8_t>(i);
      device.id.bytes[6] = 0x40;
      device.display_name = fmt::format("Device {:03}", (i * 37) % devices);
      device.public_key.assign(32, static_cast<std::uint8_t>(i));
      device.addresses.push_back(
          {asio::ip::make_address(fmt::format("198.18.{}.{}", i / 250, i % 250 + 1)), 40000});
      device.platform = "linux";
      device.last_seen = rt->clock->now();
      {
        auto local = co_await rt->local_devices.write();
        (*local)[device.id] = device;
      }
      if (i % 2 == 0) {
        device.source = runtime::DeviceSource::Remote;
        auto remote = co_await rt->remote_devices.write();
        (*remote)[device.id] = device;
      }
      if (i % 5 == 0) {
        rt->with_identity_store([&](identity::IdentityStore& store) {
          return identity::identity_store_upsert_paired_device(
              store, proto::uuid_to_string(device.id), device.public_key);
        });
      }
    }
  }

  test::TempDir data{"veltrino-bench"};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<runtime::Runtime> rt;
  test::IpcClient client;
};

void BM_SnapshotRoundTrip(benchmark::State& state) {
  SnapshotServer server(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The raw line: parsing it here would time the benchmark's JSON library instead.
    auto sent = server.client.send_line(R"({"cmd":"get_snapshot"})");
    auto line = sent ? server.client.read_line() : std::nullopt;
    if (!line) {
      state.SkipWithError("no snapshot reply");
      break;
    }
    bytes = line->size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotRoundTrip)->Arg(0)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
