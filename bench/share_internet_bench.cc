// One file from a service to another across the test internet, as a user sends it: a send
// request at the sender's socket until transfer_complete on both sides, the receiver
// taking the offer by itself because the sender is a paired device with auto-accept on.
// The receiver sits on a LAN behind a port-preserving NAT router, with a second sender
// beside it; the far sender is behind a router of its own; coturn and the signaling
// server (https with a test CA) are on the wan. One run measures each route of a send
// beside a plain TCP copy of the same file over the same routed path:
//   lan_tcp_copy          socat over TCP between the two devices of the receiver's LAN;
//   lan_direct            the send from the sender on the receiver's LAN;
//   forwarded_tcp_copy    socat from the far sender's device to a port forward on the
//                         receiver's router, on to the receiver's device;
//   punched_cold          the send from the far sender, both NATs punched (coturn's relay
//                         ports dropped, so the relayed candidate cannot win), the receiver
//                         gathering its candidates only when the offer comes (each
//                         send waits until the set the last one gathered is too old to
//                         answer with);
//   punched_warm          the same with the receiver's app in front, so it answers from
//                         the candidates it gathered ahead;
//   rendezvous_tcp_copy   socat from both devices to a socat rendezvous in coturn's
//                         namespace, which copies one connection into the other;
//   relayed               the far send with UDP on both devices only to and from coturn,
//                         so every byte crosses the relay (the receiver cold, as above).
//
// Counters: first_bytes_ms (send request to the receiver's first progress event with
// bytes), wall throughput (bytes_per_second, send request to transfer_complete on both
// sides), CPU seconds per GiB of each side (the whole service process from
// /proc/<pid>/stat; for a copy its socat processes) and of coturn where it carries the
// bytes, and each service case's ratios to the copy of its path (throughput_vs_tcp,
// sender_cpu_vs_tcp, receiver_cpu_vs_tcp). A service case's label is the transport its
// history row names and the kind of candidate the sender punched. 256 MiB, or
// VELTRINO_INTERNET_BENCH_MIB mebibytes; sources and save folders in /dev/shm. Needs root
// (it builds network namespaces); nothing leaves them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "internet_services.h"
#include "namespace_shell.h"
#include "paired_sender.h"
#include "plain_tcp_copy.h"
#include "process_figures.h"
#include "service_under_bench.h"
#include "share_events.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Service = orb::bench::ServiceUnderBench;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr const char* kTurnSecret = "bench-turn-secret";
constexpr std::uint16_t kCopyPort = 47611;
constexpr std::uint16_t kRendezvousReceiverPort = 47612;
constexpr const char* kPunched = "QUIC connection established by punching an exchanged candidate";
constexpr const char* kPregathered = "pre-gathered this device's QUIC candidates";
// A set the receiver gathered answers further offers for 20 s; a cold send waits it out.
constexpr auto kReuseWindow = std::chrono::seconds(21);
// Logged by every gather of a fresh endpoint set; an answer from the warm set makes none.
constexpr const char* kGatheredFresh = "gathered a fresh QUIC endpoint set for the candidate exchange";
// The sender's connection lines and the receiver's warm endpoints, nothing louder.
constexpr const char* kLogFilter = "warn,orb_mesh::connection=info,orb_mesh::connection::quic::exchange=debug";

std::uint64_t bench_bytes() { return orb::bench::mib_from_env("VELTRINO_INTERNET_BENCH_MIB", 256); }

// Made before, and so removed after, every static the cases make.
const orb::bench::BenchFolder kWork("share-internet-bench");

const fs::path& work_folder() { return kWork.path; }

// Written when a case first needs it.
const fs::path& source_file() {
  static const fs::path path = orb::bench::random_file(kWork, "random.bin", bench_bytes(), 47);
  return path;
}

// What a copy measured, read by the service cases of its path.
struct CopyFigures {
  double bytes_per_second = 0;
  double sender_cpu_per_gib = 0;
  double receiver_cpu_per_gib = 0;
};
std::map<std::string, CopyFigures>& copies() {
  static std::map<std::string, CopyFigures> measured;
  return measured;
}

struct Rig {
  orb::bench::InternetServices net;
  std::size_t receiver_lan = 0;
  orb::test::InternetHost far_host, near_host, receiver_host;
  std::optional<Service> far_sender, near_sender, receiver;
  std::string error;

  static Rig& get() { return orb::bench::bench_rig<Rig>(); }

  std::string build() {
    if (auto failed = net.build(kTurnSecret); !failed.empty()) return failed;
    auto far = net.device_on_new_lan(orb::test::Nat::PortPreserving);
    if (!far) return far.error();
    far_host = *far;
    auto lan = net.internet->add_lan(orb::test::Nat::PortPreserving);
    if (!lan) return lan.error();
    receiver_lan = *lan;
    for (auto* host : {&receiver_host, &near_host}) {
      auto device = net.internet->add_device(receiver_lan);
      if (!device) return device.error();
      *host = *device;
    }
    for (auto [host, service] : {std::pair{&receiver_host, &receiver}, std::pair{&far_host, &far_sender},
                                 std::pair{&near_host, &near_sender}}) {
      auto started = net.start_service(*host, {{"VELTRINO_LOG", kLogFilter}}, work_folder());
      if (!started) return started.error();
      service->emplace(std::move(*started));
    }
    for (auto* sender : {&*far_sender, &*near_sender}) {
      if (auto failed = orb::bench::trust_sender(*receiver, *sender); !failed.empty()) return failed;
    }
    return {};
  }

  const orb::test::InternetHost& router() const { return net.internet->router(receiver_lan); }

  // Drops what crosses coturn's relay ports (its default range), so a relayed candidate
  // never completes a handshake and the punched one carries the send; or (false) that rule
  // gone. Allocations on its listening port still succeed.
  bool relay_ports_dropped(bool on) {
    const std::string script =
        on ? "add table inet norelay; "
             "add chain inet norelay in { type filter hook input priority 0; }; "
             "add rule inet norelay in udp dport 49152-65535 drop; "
             "add chain inet norelay out { type filter hook output priority 0; }; "
             "add rule inet norelay out udp sport 49152-65535 drop"
           : "delete table inet norelay";
    return net.internet->namespaces().run_expecting_success(net.turn_host.namespace_name, {"nft", script}).has_value();
  }
};

// Whether the service logged `message` after the first `from` bytes of its log.
bool logged_after(const Service& service, std::size_t from, const std::string& message) {
  return service.daemon.stdout_text().find(message, from) != std::string::npos;
}

std::size_t count_after(const std::string& log, std::size_t from, const std::string& text) {
  std::size_t count = 0;
  for (auto at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// Waits (10 s at most) until every punch-back the receiver began after `from` has ended.
// It punches back for a few offers at once only, and each punch-back runs out its budget
// after the sender's connection is up: a send right after the last would find none
// punching back for it, and the receiver's NAT closed.
void await_punch_backs(const Service& receiver, std::size_t from) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const std::string log = receiver.daemon.stdout_text();
    std::size_t ended = 0;
    for (const char* end : {"a punch-back completed a handshake", "punch-back sent; dropping it",
                            "a punch-back failed", "a punch-back that was following a gather ran out"})
      ended += count_after(log, from, end);
    if (ended >= count_after(log, from, "punching back to open this device's NAT")) return;
    std::this_thread::sleep_for(50ms);
  }
}

// The kind of candidate the sender last punched after `from`, or "no exchange".
std::string punched_kind(const Service& sender, std::size_t from) {
  const std::string log = sender.daemon.stdout_text();
  const auto at = log.rfind(kPunched);
  if (at == std::string::npos || at < from) return "no exchange";
  const auto end = log.find('\n', at);
  const auto kind = log.find("kind=", at);
  if (kind == std::string::npos || kind > end) return "no kind";
  return log.substr(kind + 5, log.find_first_of(" \n", kind) - kind - 5);
}

// The receiver with its app in front (true: once it has gathered ahead) or behind it.
bool set_foreground(Service& receiver, bool foreground) {
  const std::size_t from = receiver.daemon.stdout_text().size();
  if (!receiver.request({{"cmd", "set_app_foreground"}, {"foreground", foreground}})) return false;
  if (!foreground) return true;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    if (logged_after(receiver, from, kPregathered)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

enum class Route { Lan, Punched, Relayed };

// Sends the file from `sender` to the receiver once per iteration, from the request
// until both sides report transfer_complete; checks the receiver's row names "quic" and
// the connection took the route the case names.
void measure_send(benchmark::State& state, std::optional<Service> Rig::*sender_of, Route route,
                  bool warm, const std::string& copy) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  Service& sender = *(rig.*sender_of);
  Service& receiver = *rig.receiver;
  const auto& source = source_file();
  const bool relayed = route == Route::Relayed;
  if (relayed && !rig.net.udp_only_to_coturn({&rig.far_host, &rig.receiver_host}, true)) {
    state.SkipWithError("could not restrict UDP to coturn");
    return;
  }
  const bool punched = route == Route::Punched;
  if (punched && !rig.relay_ports_dropped(true)) {
    state.SkipWithError("could not drop coturn's relay ports");
    return;
  }
  double sender_cpu = 0, receiver_cpu = 0, coturn_cpu = 0, bytes = 0, seconds = 0, first_bytes_ms = 0;
  std::string kind, transport, failure;
  // In front for the whole case: the warm set is refreshed while it lasts, and every
  // send is answered from it.
  if (warm && !set_foreground(receiver, true)) failure = "the receiver did not gather ahead";
  for (auto _ : state) {
    if (!failure.empty()) break;
    if (!warm && route != Route::Lan) std::this_thread::sleep_for(kReuseWindow);
    std::error_code ignored;
    fs::remove(receiver.save_dir / source.filename(), ignored);
    const std::size_t log_from = sender.daemon.stdout_text().size();
    const std::size_t receiver_log_from = receiver.daemon.stdout_text().size();
    const double sender_before = orb::bench::process_cpu_seconds(sender.daemon.pid());
    const double receiver_before = orb::bench::process_cpu_seconds(receiver.daemon.pid());
    const double coturn_before = orb::bench::process_cpu_seconds(rig.net.coturn->pid());
    const auto start = Clock::now();
    const auto deadline = start + 600s;
    // The receiver's events are read from the start, so its first bytes are timed as
    // they come.
    std::atomic<bool> sender_failed = false;
    const std::atomic<bool> never = false;
    auto received_end = std::async(std::launch::async, [&] {
      return orb::bench::await_ending(receiver.client, {}, deadline, sender_failed);
    });
    const auto reply = sender.share({{"cmd", "send"}, {"file", source.string()}, {"device_id", receiver.id}});
    const std::string id = reply ? reply->value("transfer_id", "") : std::string();
    if (id.empty()) {
      sender_failed = true;
      (void)received_end.get();
      failure = "send refused: " + (reply ? reply->dump() : "no reply");
      break;
    }
    const auto sent = orb::bench::await_ending(sender.client, id, deadline, never);
    sender_failed = !sent.complete;
    const auto got = received_end.get();
    if (!sent.complete || !got.complete || !got.first_bytes_at) {
      failure = "transfer did not complete: sender " + sent.failure + "; receiver " + got.failure;
      break;
    }
    const std::chrono::duration<double> wall = std::max(sent.at, got.at) - start;
    state.SetIterationTime(wall.count());
    seconds += wall.count();
    first_bytes_ms += std::chrono::duration<double, std::milli>(*got.first_bytes_at - start).count();
    sender_cpu += orb::bench::process_cpu_seconds(sender.daemon.pid()) - sender_before;
    receiver_cpu += orb::bench::process_cpu_seconds(receiver.daemon.pid()) - receiver_before;
    coturn_cpu += orb::bench::process_cpu_seconds(rig.net.coturn->pid()) - coturn_before;
    bytes += static_cast<double>(bench_bytes());
    transport = orb::bench::history_transport(receiver, got.transfer_id);
    kind = punched_kind(sender, log_from);
    const bool gathered_fresh = logged_after(receiver, receiver_log_from, kGatheredFresh);
    await_punch_backs(receiver, receiver_log_from);
    if (route != Route::Lan && gathered_fresh == warm) {
      failure = warm ? "the warm receiver gathered a fresh endpoint set to answer"
                     : "the cold receiver answered without gathering";
      break;
    }
    const bool right_route = route == Route::Relayed   ? kind == "Relayed"
                             : route == Route::Punched ? kind == "ServerReflexive"
                                                       : kind != "Relayed";
    if (transport != "quic" || !right_route) {
      failure = "the send took transport " + transport + ", candidate " + kind;
      break;
    }
  }
  if (relayed) rig.net.udp_only_to_coturn({&rig.far_host, &rig.receiver_host}, false);
  if (punched) rig.relay_ports_dropped(false);
  if (warm) set_foreground(receiver, false);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.SetLabel(transport + ", " + kind);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = bytes / kGiB;
  const double runs = static_cast<double>(state.iterations());
  if (gib <= 0 || runs <= 0 || seconds <= 0) return;
  state.counters["first_bytes_ms"] = first_bytes_ms / runs;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receiver_cpu / gib;
  if (relayed) state.counters["coturn_cpu_s_per_GiB"] = coturn_cpu / gib;
  if (const auto baseline = copies().find(copy); baseline != copies().end()) {
    state.counters["throughput_vs_tcp"] = bytes / seconds / baseline->second.bytes_per_second;
    state.counters["sender_cpu_vs_tcp"] = sender_cpu / gib / baseline->second.sender_cpu_per_gib;
    state.counters["receiver_cpu_vs_tcp"] = receiver_cpu / gib / baseline->second.receiver_cpu_per_gib;
  }
}

// A plain TCP copy of the file per iteration: the shell lines `lines` gives, each in its
// namespace, started together: the receiving side first, the sending side second, then
// any relay between them. The sides' CPU time comes from their rusage. `name` keeps the
// figures for the service cases of the same path.
void measure_copy(benchmark::State& state, const std::string& name,
                  const std::function<std::vector<std::pair<std::string, std::string>>(const fs::path&)>& lines) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  (void)source_file();  // written before the first copy's clock starts
  const auto destination = work_folder() / "copy.bin";
  double sender_cpu = 0, receiver_cpu = 0, bytes = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (const auto& [namespace_name, line] : lines(destination))
      children.push_back(orb::bench::shell_in_namespace(namespace_name, line));
    bool ok = true, each = false;
    const double receiver_side = orb::bench::child_cpu_seconds(children[0], each);
    ok &= each;
    const double sender_side = orb::bench::child_cpu_seconds(children[1], each);
    ok &= each;
    for (std::size_t n = 2; n < children.size(); ++n) {
      orb::bench::child_cpu_seconds(children[n], each);
      ok &= each;
    }
    const std::chrono::duration<double> wall = Clock::now() - start;
    std::error_code ignored;
    if (!ok || fs::file_size(destination, ignored) != bench_bytes()) {
      state.SkipWithError("the copy did not arrive whole");
      return;
    }
    fs::remove(destination, ignored);
    state.SetIterationTime(wall.count());
    seconds += wall.count();
    sender_cpu += sender_side;
    receiver_cpu += receiver_side;
    bytes += static_cast<double>(bench_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = bytes / kGiB;
  if (gib <= 0 || seconds <= 0) return;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receiver_cpu / gib;
  copies()[name] = CopyFigures{bytes / seconds, sender_cpu / gib, receiver_cpu / gib};
}

std::string socat_listen(std::uint16_t port, const std::string& address) {
  return "TCP-LISTEN:" + std::to_string(port) + ",bind=" + address + ",reuseaddr";
}
std::string socat_dial(std::uint16_t port, const std::string& address) {
  return "TCP:" + address + ":" + std::to_string(port) + ",retry=500,interval=0.01";
}
// socat moving the plain copy's 256 KiB a read, not its default 8 KiB.
std::string socat() { return "socat -u -b " + std::to_string(orb::bench::kPlainCopyBuffer) + " "; }
std::string socat_send(const fs::path& source, const std::string& to) {
  return socat() + "OPEN:'" + source.string() + "' " + to;
}
std::string socat_save(const std::string& from, const fs::path& destination) {
  return socat() + from + " OPEN:'" + destination.string() + "',creat,trunc";
}

void lan_tcp_copy(benchmark::State& state) {
  auto& rig = Rig::get();
  measure_copy(state, "lan", [&](const fs::path& destination) {
    const auto& to = rig.receiver_host.ipv4;
    return std::vector<std::pair<std::string, std::string>>{
        {rig.receiver_host.namespace_name, socat_save(socat_listen(kCopyPort, to), destination)},
        {rig.near_host.namespace_name, socat_send(source_file(), socat_dial(kCopyPort, to))}};
  });
}

// A port forward on the receiver's router for the copy, or (false) gone.
bool forward_copy_port(Rig& rig, bool on) {
  const std::string port = std::to_string(kCopyPort);
  const std::string script =
      on ? "add table ip forward; add chain ip forward pre { type nat hook prerouting priority dstnat; }; "
           "add rule ip forward pre iifname \"wan0\" tcp dport " + port + " dnat to " + rig.receiver_host.ipv4 + ":" + port
         : "delete table ip forward";
  return rig.net.internet->namespaces().run_expecting_success(rig.router().namespace_name, {"nft", script}).has_value();
}

void forwarded_tcp_copy(benchmark::State& state) {
  auto& rig = Rig::get();
  if (rig.error.empty() && !forward_copy_port(rig, true)) {
    state.SkipWithError("could not forward the copy's port");
    return;
  }
  measure_copy(state, "forwarded", [&](const fs::path& destination) {
    return std::vector<std::pair<std::string, std::string>>{
        {rig.receiver_host.namespace_name,
         socat_save(socat_listen(kCopyPort, rig.receiver_host.ipv4), destination)},
        {rig.far_host.namespace_name, socat_send(source_file(), socat_dial(kCopyPort, rig.router().ipv4))}};
  });
  if (rig.error.empty()) forward_copy_port(rig, false);
}

void rendezvous_tcp_copy(benchmark::State& state) {
  auto& rig = Rig::get();
  measure_copy(state, "rendezvous", [&](const fs::path& destination) {
    const auto& relay = rig.net.turn_host.ipv4;
    return std::vector<std::pair<std::string, std::string>>{
        {rig.receiver_host.namespace_name, socat_save(socat_dial(kRendezvousReceiverPort, relay), destination)},
        {rig.far_host.namespace_name, socat_send(source_file(), socat_dial(kCopyPort, relay))},
        {rig.net.turn_host.namespace_name,
         socat() + socat_listen(kCopyPort, relay) + " " + socat_listen(kRendezvousReceiverPort, relay)}};
  });
}

void lan_direct(benchmark::State& state) { measure_send(state, &Rig::near_sender, Route::Lan, false, "lan"); }
void punched_cold(benchmark::State& state) {
  measure_send(state, &Rig::far_sender, Route::Punched, false, "forwarded");
}
void punched_warm(benchmark::State& state) {
  measure_send(state, &Rig::far_sender, Route::Punched, true, "forwarded");
}
void relayed(benchmark::State& state) { measure_send(state, &Rig::far_sender, Route::Relayed, false, "rendezvous"); }

}  // namespace

// Each copy right before the service cases of its path; the cold case before any warm
// one, so the receiver has never gathered ahead.
BENCHMARK(lan_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(lan_direct)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(forwarded_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(punched_cold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(punched_warm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(rendezvous_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(relayed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
