// One data channel between two processes on two devices of a test LAN (namespaces the
// benchmark builds itself; nothing leaves them): 256 MiB from the offerer in 16 KiB
// messages, each end a webrtc-bench-peer process driving a Peer on one UDP socket.
// Beside it in every iteration, the same bytes between the same two devices as a socat
// TCP copy. Reported (medians over the iterations):
// - webrtc_MBps, socat_MBps and webrtc_vs_socat, the ratio of the two;
// - offerer_ and answerer_cpu_s_per_gib over the transfer;
// - datagrams per sendmmsg and per recvmmsg call on each side;
// - open time on the offerer: ice_ms (both descriptions in hand to ICE connected),
//   dtls_ms (to its first application-data record) and channel_ms (to the channel open).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "process_figures.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace {

using namespace std::chrono_literals;
using orb::test::NetnsChild;
using orb::test::SpawnOptions;

constexpr std::uint64_t kTransferBytes = 256ull << 20;
constexpr std::size_t kMessage = 16384;
constexpr std::uint16_t kSocatPort = 40720;
constexpr auto kTransferWait = std::chrono::milliseconds(300s);

std::map<std::string, double> figures_of(const std::string& text) {
  std::map<std::string, double> figures;
  std::istringstream lines(text);
  std::string name;
  double value = 0;
  while (lines >> name >> value) figures[name] = value;
  return figures;
}

tl::expected<NetnsChild, std::string> spawn_on(const orb::test::TestLan& lan, std::size_t device,
                                               std::filesystem::path program, std::vector<std::string> args) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.network_namespace = lan.netns_path(device);
  return NetnsChild::spawn(options);
}

double megabytes_per_second(double seconds) { return seconds > 0 ? kTransferBytes / 1e6 / seconds : 0; }

void DataChannelBesideSocat(benchmark::State& state) {
  auto lan = orb::test::TestLan::create(2);
  if (!lan) {
    state.SkipWithError(lan.error().c_str());
    return;
  }
  const auto socat = orb::test::system_program("socat");
  if (!socat) {
    state.SkipWithError("socat is not installed");
    return;
  }
  std::map<std::string, std::vector<double>> samples;
  for (auto _ : state) {
    orb::test::TempDir folder("bench-webrtc");
    const auto peer = [&](const char* role, std::size_t device) {
      return spawn_on(*lan, device, WEBRTC_BENCH_PEER,
                      {role, lan->ipv4_address(device), folder.path().string(), std::to_string(kTransferBytes),
                       std::to_string(kMessage)});
    };
    auto answerer = peer("answer", 2);
    auto offerer = peer("offer", 1);
    if (!answerer || !offerer) {
      state.SkipWithError("could not start the peers");
      return;
    }
    auto offered = offerer->wait_for_result(kTransferWait);
    auto answered = answerer->wait_for_result(kTransferWait);
    if (!offered || !answered || !(offered->status == orb::test::ExitStatus::exited(0)) || !(answered->status == orb::test::ExitStatus::exited(0))) {
      const std::string why = (offered ? offered->stderr_text : offered.error()) + " / " +
                              (answered ? answered->stderr_text : answered.error());
      state.SkipWithError(why.c_str());
      return;
    }
    auto offer = figures_of(offered->stdout_text);
    auto answer = figures_of(answered->stdout_text);
    if (answer["received"] != static_cast<double>(kTransferBytes)) {
      state.SkipWithError("bytes missing");
      return;
    }
    const double gib = kTransferBytes / double(1u << 30);
    samples["webrtc_MBps"].push_back(megabytes_per_second(answer["transfer_s"]));
    samples["offerer_cpu_s_per_gib"].push_back(offer["cpu_s"] / gib);
    samples["answerer_cpu_s_per_gib"].push_back(answer["cpu_s"] / gib);
    samples["offerer_datagrams_per_send_call"].push_back(offer["datagrams_per_send_call"]);
    samples["answerer_datagrams_per_receive_call"].push_back(answer["datagrams_per_receive_call"]);
    samples["answerer_datagrams_per_send_call"].push_back(answer["datagrams_per_send_call"]);
    samples["offerer_datagrams_per_receive_call"].push_back(offer["datagrams_per_receive_call"]);
    samples["ice_ms"].push_back(offer["ice_ms"]);
    samples["dtls_ms"].push_back(offer["dtls_ms"]);
    samples["channel_ms"].push_back(offer["channel_ms"]);

    // The baseline: socat copying the same number of bytes over TCP between the devices.
    auto sink = spawn_on(*lan, 2, *socat,
                         {"-u", "TCP4-LISTEN:" + std::to_string(kSocatPort) + ",bind=" + lan->ipv4_address(2) + ",reuseaddr",
                          "GOPEN:/dev/null"});
    const auto started = std::chrono::steady_clock::now();
    auto source = spawn_on(*lan, 1, *socat,
                           {"-u", "OPEN:/dev/zero,readbytes=" + std::to_string(kTransferBytes),
                            "TCP4:" + lan->ipv4_address(2) + ":" + std::to_string(kSocatPort) + ",retry=500,interval=0.01"});
    if (!sink || !source) {
      state.SkipWithError("could not start socat");
      return;
    }
    const auto sank = sink->wait_exit(kTransferWait);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!sank || !(*sank == orb::test::ExitStatus::exited(0)) || !source->wait_exit(kTransferWait)) {
      state.SkipWithError("the socat copy failed");
      return;
    }
    samples["socat_MBps"].push_back(megabytes_per_second(seconds));
    samples["webrtc_vs_socat"].push_back(samples["webrtc_MBps"].back() / samples["socat_MBps"].back());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTransferBytes) * state.iterations());
  for (const auto& [name, values] : samples) state.counters[name] = orb::bench::median(values);
}
BENCHMARK(DataChannelBesideSocat)
    ->Name("Throughput/DataChannelBesideSocat")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
