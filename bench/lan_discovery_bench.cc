// Local discovery between real services on the test LAN (namespaces on a bridge that
// the benchmark builds itself; nothing leaves them):
// - TimeToDeviceFound: from the start of the second service until both clients have
//   received device_found for the other;
// - IdleDiscoveryCpu: CPU time of the mDNS responder thread of a service with one peer
//   on the link, over a minute of nothing else happening (and of the whole service,
//   for comparison).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/daemon_process.h"
#include "support/test_lan.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Service {
  orb::test::DaemonProcess daemon;
  orb::test::IpcClient client;
  std::string id;
};

std::optional<Service> start_on(orb::test::TestLan& lan, std::size_t device) {
  orb::test::DaemonOptions options;
  options.program = orb::test::orb_daemon_path();
  options.network_namespace = lan.netns_path(device);
  auto daemon = orb::test::DaemonProcess::start(std::move(options));
  if (!daemon) return std::nullopt;
  auto client = daemon->connect(20s);
  if (!client) return std::nullopt;
  auto reply = client->request(R"({"cmd":"get_snapshot"})");
  if (!reply) return std::nullopt;
  std::string id = reply->json["data"]["snapshot"]["device_id"];
  return Service{std::move(*daemon), std::move(*client), std::move(id)};
}

bool saw_found(Service& service, const std::string& other_id, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    auto line = service.client.read_line(100ms);
    if (!line) continue;
    auto message = nlohmann::json::parse(*line, nullptr, false);
    if (message.is_object() && message["kind"] == "event" &&
        message["data"]["type"] == "device_found" &&
        message["data"]["device"]["id"] == other_id) {
      return true;
    }
  }
  return false;
}

void BM_TimeToDeviceFound(benchmark::State& state) {
  for (auto _ : state) {
    auto lan = orb::test::TestLan::create(2);
    if (!lan) {
      state.SkipWithError(lan.error().c_str());
      return;
    }
    auto first = start_on(*lan, 1);
    if (!first) {
      state.SkipWithError("first service did not start");
      return;
    }
    const auto started = Clock::now();
    auto second = start_on(*lan, 2);
    if (!second) {
      state.SkipWithError("second service did not start");
      return;
    }
    const auto deadline = started + 60s;
    const bool both = saw_found(*first, second->id, deadline) && saw_found(*second, first->id, deadline);
    const auto took = std::chrono::duration<double>(Clock::now() - started).count();
    if (!both) {
      state.SkipWithError("the services did not find each other within 60 s");
      return;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_TimeToDeviceFound)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// utime + stime of /proc/<pid>/task/<tid>/stat (or of the process), in seconds.
double cpu_seconds(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::filesystem::path> responder_thread(pid_t pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orb-mdns") return task.path() / "stat";
  }
  return std::nullopt;
}

void BM_IdleDiscoveryCpu(benchmark::State& state) {
  const auto seconds = state.range(0);
  for (auto _ : state) {
    auto lan = orb::test::TestLan::create(2);
    if (!lan) {
      state.SkipWithError(lan.error().c_str());
      return;
    }
    auto watched = start_on(*lan, 1);
    auto peer = start_on(*lan, 2);
    if (!watched || !peer || !saw_found(*watched, peer->id, Clock::now() + 60s)) {
      state.SkipWithError("the services did not find each other");
      return;
    }
    const auto pid = watched->daemon.pid();
    const auto thread = responder_thread(pid);
    const auto process = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
    const double thread_before = thread ? cpu_seconds(*thread) : 0;
    const double process_before = cpu_seconds(process);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double thread_after = thread ? cpu_seconds(*thread) : 0;
    const double process_after = cpu_seconds(process);
    state.counters["responder_cpu_ms"] = (thread_after - thread_before) * 1000.0;
    state.counters["service_cpu_ms"] = (process_after - process_before) * 1000.0;
    state.counters["idle_s"] = static_cast<double>(seconds);
    state.SetIterationTime(static_cast<double>(seconds));
  }
}
BENCHMARK(BM_IdleDiscoveryCpu)->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
