// One file from a service to another across the test internet, each device behind a
// port-preserving NAT router of its own, the receiver announcing no QUIC, so the send
// falls back to a WebRTC data channel (signaling server over https, coturn on the wan).
// One run measures, side by side:
//   socat_tcp_copy     the same file copied by socat over TCP from the sender's device to
//                      a wan server (the receiver behind its NAT takes no TCP from
//                      outside): the baseline the service cases are read against;
//   webrtc_direct      the service's send over the data channel, ICE free to pair the
//                      server-reflexive candidates;
//   webrtc_relay       the same with UDP dropped on both devices except to and from
//                      coturn, so every byte crosses the relay.
//
// Counters: wall throughput (bytes_per_second, send request to transfer_complete on both
// sides), CPU seconds per GiB of each service and of coturn (from /proc/<pid>/stat), and
// the send-to-open time read off the sender's log, in its steps: gathering (attempt
// start to the SDP offer), the SDP round trip (to the accepted answer), ICE (to the
// state change to connected), DTLS (to its handshake done) and SCTP with the channel's
// own handshake (to "WebRTC data channel established"). 256 MiB, or VELTRINO_WEBRTC_BENCH_MIB mebibytes; sources and save
// folders in /dev/shm. Needs root (it builds network namespaces); nothing leaves them.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_folder.h"
#include "internet_services.h"
#include "namespace_shell.h"
#include "process_figures.h"
#include "service_under_bench.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr const char* kTurnSecret = "bench-turn-secret";
constexpr std::uint16_t kSocatPort = 47511;

std::uint64_t bench_bytes() { return orb::bench::mib_from_env("VELTRINO_WEBRTC_BENCH_MIB", 256); }

// Made before, and so removed after, every static the cases make.
const orb::bench::BenchFolder kWork("webrtc-share-bench");

const fs::path& work_folder() { return kWork.path; }

// Written when a case first needs it.
const fs::path& source_file() {
  static const fs::path path = orb::bench::random_file(kWork, "random.bin", bench_bytes(), 46);
  return path;
}

using Service = orb::bench::ServiceUnderBench;

struct Rig {
  orb::bench::InternetServices net;
  orb::test::InternetHost sender_host, receiver_host;
  std::optional<Service> sender, receiver;
  std::string error;

  static Rig& get() { return orb::bench::bench_rig<Rig>(); }

  std::string build() {
    if (auto failed = net.build(kTurnSecret); !failed.empty()) return failed;
    for (auto* host : {&sender_host, &receiver_host}) {
      auto device = net.device_on_new_lan(orb::test::Nat::PortPreserving);
      if (!device) return device.error();
      *host = *device;
    }
    for (auto [host, service, no_quic] : {std::tuple{&sender_host, &sender, false}, std::tuple{&receiver_host, &receiver, true}}) {
      orb::test::EnvChanges env{{"VELTRINO_LOG", "warn,orb_mesh::connection=info,orb_mesh::connection::webrtc=debug"}};
      if (no_quic) env.push_back({"VELTRINO_TEST_NO_QUIC", "1"});
      auto started = net.start_service(*host, std::move(env), work_folder());
      if (!started) return started.error();
      service->emplace(std::move(*started));
    }
    if (!sender->lists_remote(receiver->id) || !receiver->lists_remote(sender->id)) return "the services never met";
    return {};
  }

  // UDP on both devices only to and from coturn, or (false) that rule gone.
  bool udp_only_to_coturn(bool on) { return net.udp_only_to_coturn({&sender_host, &receiver_host}, on); }
};

// The instant of a console line ("2026-12-20T00:38:02.572Z  INFO ..."), in ms of the day.
std::optional<double> line_ms(const std::string& line) {
  if (line.size() < 24 || line[10] != 'T') return std::nullopt;
  const int hours = std::stoi(line.substr(11, 2)), minutes = std::stoi(line.substr(14, 2));
  const double seconds = std::stod(line.substr(17, 6));
  return (hours * 3600 + minutes * 60) * 1000.0 + seconds * 1000.0;
}

// The instant of the last line holding `message` (and `also`, when given) at or after
// `from` in `log`.
std::optional<double> last_ms(const std::string& log, const std::string& message, std::size_t from,
                              const std::string& also = {}) {
  for (auto at = log.rfind(message); at != std::string::npos && at >= from;
       at = at == 0 ? std::string::npos : log.rfind(message, at - 1)) {
    const auto line_start = log.rfind('\n', at);
    const auto begin = line_start == std::string::npos ? 0 : line_start + 1;
    const auto end = log.find('\n', at);
    if (!also.empty() && log.substr(begin, end - begin).find(also) == std::string::npos) continue;
    return line_ms(log.substr(begin, 24));
  }
  return std::nullopt;
}

void webrtc_send(benchmark::State& state, bool relayed) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  if (!rig.udp_only_to_coturn(relayed) && relayed) {
    state.SkipWithError("could not restrict UDP to coturn");
    return;
  }
  const auto& source = source_file();
  double sender_cpu = 0, receiver_cpu = 0, coturn_cpu = 0, bytes = 0;
  double gather_ms = 0, sdp_ms = 0, ice_ms = 0, dtls_ms = 0, sctp_ms = 0;
  bool wrong_path = false;
  for (auto _ : state) {
    const std::size_t log_from = rig.sender->daemon.stdout_text().size();
    const double sender_before = orb::bench::process_cpu_seconds(rig.sender->daemon.pid());
    const double receiver_before = orb::bench::process_cpu_seconds(rig.receiver->daemon.pid());
    const double coturn_before = orb::bench::process_cpu_seconds(rig.net.coturn->pid());
    const auto start = Clock::now();
    const auto started = rig.sender->share({{"cmd", "send"}, {"file", source.string()}, {"device_id", rig.receiver->id}});
    const std::string id = started ? started->value("transfer_id", "") : "";
    const auto offer = rig.receiver->next_event("incoming_transfer", "", 120s);
    if (id.empty() || !offer) {
      state.SkipWithError("the offer did not arrive");
      break;
    }
    const std::string rid = offer->value("transfer_id", "");
    rig.receiver->share({{"cmd", "accept"}, {"transfer_id", rid}, {"save_path", nullptr}});
    const bool sent = rig.sender->next_event("transfer_complete", id, 600s).has_value();
    const bool received = rig.receiver->next_event("transfer_complete", rid, 120s).has_value();
    const std::chrono::duration<double> wall = Clock::now() - start;
    if (!sent || !received) {
      state.SkipWithError("the transfer did not complete");
      break;
    }
    state.SetIterationTime(wall.count());
    bytes += static_cast<double>(bench_bytes());
    sender_cpu += orb::bench::process_cpu_seconds(rig.sender->daemon.pid()) - sender_before;
    receiver_cpu += orb::bench::process_cpu_seconds(rig.receiver->daemon.pid()) - receiver_before;
    coturn_cpu += orb::bench::process_cpu_seconds(rig.net.coturn->pid()) - coturn_before;
    const std::string log = rig.sender->daemon.stdout_text();
    const auto begun = last_ms(log, "starting WebRTC attempt", log_from);
    const auto offered = last_ms(log, "sending SDP offer", log_from);
    const auto answered = last_ms(log, "SDP answer accepted", log_from);
    const auto connected = last_ms(log, "ICE state change", log_from, "state=connected");
    const auto secured = last_ms(log, "DTLS handshake done", log_from);
    const auto opened = last_ms(log, "WebRTC data channel established", log_from);
    if (begun && offered && answered && connected && secured && opened) {
      gather_ms += *offered - *begun;
      sdp_ms += *answered - *offered;
      ice_ms += *connected - *answered;
      dtls_ms += *secured - *connected;
      sctp_ms += *opened - *secured;
    }
    const auto history = rig.sender->share({{"cmd", "transfer_history"}});
    for (const auto& row : history ? (*history)["transfers"] : nlohmann::json::array()) {
      if (row.value("id", "") == id)
        wrong_path |= row.value("transport", "") != (relayed ? "webrtc-relay" : "webrtc-direct");
    }
    std::error_code ignored;
    fs::remove(rig.receiver->save_dir / source.filename(), ignored);
  }
  if (relayed) rig.udp_only_to_coturn(false);
  if (wrong_path) state.SkipWithError("the send took another path than the case names");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = bytes / kGiB;
  const double runs = static_cast<double>(state.iterations());
  if (gib <= 0 || runs <= 0) return;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receiver_cpu / gib;
  state.counters["coturn_cpu_s_per_GiB"] = coturn_cpu / gib;
  state.counters["gather_ms"] = gather_ms / runs;
  state.counters["sdp_round_trip_ms"] = sdp_ms / runs;
  state.counters["ice_ms"] = ice_ms / runs;
  state.counters["dtls_ms"] = dtls_ms / runs;
  state.counters["sctp_dcep_ms"] = sctp_ms / runs;
  state.counters["send_to_open_ms"] = (gather_ms + sdp_ms + ice_ms + dtls_ms + sctp_ms) / runs;
}

void webrtc_direct(benchmark::State& state) { webrtc_send(state, false); }
void webrtc_relay(benchmark::State& state) { webrtc_send(state, true); }

void socat_tcp_copy(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto& source = source_file();
  const auto destination = work_folder() / "socat-copy.bin";
  double bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t receiving = orb::bench::shell_in_namespace(rig.net.turn_host.namespace_name,
                                     "socat -u TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=" +
                                         rig.net.turn_host.ipv4 + ",reuseaddr OPEN:'" + destination.string() +
                                         "',creat,trunc");
    const pid_t sending = orb::bench::shell_in_namespace(rig.sender_host.namespace_name,
                                   "socat -u OPEN:'" + source.string() + "' TCP:" + rig.net.turn_host.ipv4 + ":" +
                                       std::to_string(kSocatPort) + ",retry=200,interval=0.01");
    int status = 0;
    ::waitpid(sending, &status, 0);
    ::waitpid(receiving, &status, 0);
    const std::chrono::duration<double> wall = Clock::now() - start;
    std::error_code ignored;
    if (fs::file_size(destination, ignored) != bench_bytes()) {
      state.SkipWithError("the socat copy did not arrive whole");
      break;
    }
    fs::remove(destination, ignored);
    state.SetIterationTime(wall.count());
    bytes += static_cast<double>(bench_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

// The baseline before and after the service cases, so a machine whose pace changed
// during the run shows it.
BENCHMARK(socat_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(webrtc_direct)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(webrtc_relay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(socat_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
