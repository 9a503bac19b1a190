// One file from one service to another on the test LAN, as a user sends it: a send
// request at the sender's socket until the receiver's transfer_complete, the receiver
// accepting by itself because the sender is a paired device with auto-accept on. Read
// against the plain copy of the same file between the same two namespaces in the same
// run (file -> socket -> file with fdatasync, as in the stream benchmark).
//
// Counters: wall throughput (bytes_per_second), CPU seconds per GiB of each side (the
// whole service process, from /proc/<pid>/stat) and each service's peak RSS (VmHWM).
// The source lives in /dev/shm; the save folder is under /var/tmp, or under
// VELTRINO_TRANSFER_BENCH_DEST (/dev/shm takes the disk out). 1 GiB, or
// VELTRINO_TRANSFER_BENCH_MIB mebibytes. Needs root (it builds network namespaces).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"
#include "plain_tcp_copy.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orb::test::DaemonProcess;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::uint16_t kPlainPort = 47311;

std::uint64_t bench_bytes() {
  if (const char* mib = std::getenv("VELTRINO_TRANSFER_BENCH_MIB"))
    return std::strtoull(mib, nullptr, 10) << 20;
  return 1ull << 30;
}

fs::path make_folder(const fs::path& base, const std::string& name) {
  auto folder = base / (name + "-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

const fs::path kSourceFolder = make_folder("/dev/shm", "share-lan-bench-src");
const fs::path kDestinationFolder = make_folder(std::getenv("VELTRINO_TRANSFER_BENCH_DEST")
                                                    ? std::getenv("VELTRINO_TRANSFER_BENCH_DEST")
                                                    : "/var/tmp",
                                                "share-lan-bench-dst");

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(kSourceFolder, ignored);
    fs::remove_all(kDestinationFolder, ignored);
  }
} cleanup;

const fs::path& source_file() {
  static const fs::path path = [] {
    const auto file = kSourceFolder / "random.bin";
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::mt19937_64 generator(7);
    for (std::uint64_t written = 0; written < bench_bytes();) {
      for (auto& word : block)
        word = generator();
      const auto take = std::min<std::uint64_t>(block.size() * 8, bench_bytes() - written);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
      written += take;
    }
    return file;
  }();
  return path;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double peak_rss_mib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::vector<std::uint8_t> base64_key(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size());
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return {};
  std::size_t padding = 0;
  for (auto c = text.rbegin(); c != text.rend() && *c == '='; ++c)
    ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

struct Service {
  DaemonProcess daemon;
  orb::test::IpcClient client;
  std::string id;

  std::optional<nlohmann::json> request(const nlohmann::json& line) {
    auto reply = client.request(line.dump());
    if (!reply) return std::nullopt;
    return reply->json["data"];
  }
};

// Two services on a LAN of two, each seeing the other, the receiver trusting the sender.
struct Rig {
  std::optional<orb::test::TestLan> lan;
  std::optional<Service> sender;
  std::optional<Service> receiver;
  std::string error;

  static Rig& get() {
    static std::unique_ptr<Rig> rig = [] {
      auto lan = orb::test::TestLan::create(2);
      auto made = std::make_unique<Rig>();
      if (!lan) {
        made->error = lan.error();
        return made;
      }
      made->lan.emplace(std::move(*lan));
      made->start();
      return made;
    }();
    return *rig;
  }

  std::optional<Service> start_on(std::size_t device) {
    orb::test::DaemonOptions options;
    options.program = orb::test::orb_daemon_path();
    options.network_namespace = lan->netns_path(device);
    options.env = {{"VELTRINO_LOG", "warn"}};
    auto daemon = DaemonProcess::start(std::move(options));
    if (!daemon) {
      error = daemon.error();
      return std::nullopt;
    }
    auto client = daemon->connect(20s);
    if (!client) {
      error = client.error();
      return std::nullopt;
    }
    Service service{std::move(*daemon), std::move(*client), {}};
    const auto snapshot = service.request({{"cmd", "get_snapshot"}});
    if (!snapshot) return std::nullopt;
    service.id = (*snapshot)["snapshot"]["device_id"];
    return service;
  }

  void start() {
    sender = start_on(1);
    receiver = start_on(2);
    if (!sender || !receiver) return;
    fs::create_directories(kDestinationFolder / "saved");
    receiver->request({{"cmd", "set_setting"},
                       {"key", "save_dir"},
                       {"value", (kDestinationFolder / "saved").string()}});
    // The receiver pairs with the key the sender announces; the sender needs nothing.
    std::string sender_key;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sender_key.empty() && std::chrono::steady_clock::now() < deadline) {
      const auto snapshot = receiver->request({{"cmd", "get_snapshot"}});
      for (const auto& device : (*snapshot)["snapshot"]["devices"]) {
        if (device.value("id", "") == sender->id) sender_key = device.value("public_key", "");
      }
      const auto seen = sender->request({{"cmd", "get_snapshot"}});
      bool sees_receiver = false;
      for (const auto& device : (*seen)["snapshot"]["devices"])
        sees_receiver = sees_receiver || device.value("id", "") == receiver->id;
      if (!sees_receiver) sender_key.clear();
      if (sender_key.empty()) std::this_thread::sleep_for(200ms);
    }
    if (sender_key.empty()) {
      error = "the two services never saw each other";
      return;
    }
    auto store = orb::identity::identity_store_open(receiver->daemon.data_dir() / "identity.db");
    if (!store) {
      error = "identity.db of the receiver: " + store.error().display();
      return;
    }
    const auto key = base64_key(sender_key);
    if (!orb::identity::identity_store_upsert_paired_device(*store, sender->id, key) ||
        !orb::identity::identity_store_set_auto_accept(*store, sender->id, true)) {
      error = "could not pair the receiver with the sender";
    }
  }
};

// A share module event of `type`: for the sender's own transfer `id`, or for any transfer
// when `id` is empty (the receiving side names a transfer by its own id).
bool is_share_event(const std::string& line, std::string_view type, const std::string& id) {
  const auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object() || message.value("kind", "") != "event") return false;
  const auto& data = message["data"];
  if (data.value("type", "") != "module" || data.value("module", "") != "share") return false;
  const auto& payload = data["payload"];
  if (payload.value("type", "") != type) return false;
  return id.empty() || payload.value("transfer_id", "") == id;
}

void service_send(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty() || !rig.sender || !rig.receiver) {
    state.SkipWithError(rig.error.empty() ? "the services did not start" : rig.error.c_str());
    return;
  }
  const auto& source = source_file();
  const auto received = kDestinationFolder / "saved" / source.filename();
  double sender_cpu = 0, receiver_cpu = 0, bytes = 0;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove(received, ignored);
    const double sender_before = cpu_seconds_of(rig.sender->daemon.pid());
    const double receiver_before = cpu_seconds_of(rig.receiver->daemon.pid());
    const auto start = std::chrono::steady_clock::now();
    const auto reply = rig.sender->request(
        {{"cmd", "module"},
         {"module", "share"},
         {"payload",
          {{"cmd", "send"}, {"file", source.string()}, {"device_id", rig.receiver->id}}}});
    const std::string id = reply ? (*reply)["payload"].value("transfer_id", "") : std::string();
    if (id.empty()) {
      state.SkipWithError(("send refused: " + (reply ? reply->dump() : "no reply")).c_str());
      return;
    }
    bool complete = false;
    const auto deadline = start + 600s;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
      auto line = rig.receiver->client.read_line(1s);
      if (!line) continue;
      complete = is_share_event(*line, "transfer_complete", {});
      if (is_share_event(*line, "transfer_failed", {})) {
        state.SkipWithError(("transfer failed: " + *line).c_str());
        return;
      }
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    if (!complete) {
      state.SkipWithError("no transfer_complete at the receiver");
      return;
    }
    state.SetIterationTime(wall.count());
    sender_cpu += cpu_seconds_of(rig.sender->daemon.pid()) - sender_before;
    receiver_cpu += cpu_seconds_of(rig.receiver->daemon.pid()) - receiver_before;
    bytes += static_cast<double>(bench_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = bytes / kGiB;
  if (gib <= 0) return;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receiver_cpu / gib;
  state.counters["sender_peak_rss_MiB"] = peak_rss_mib_of(rig.sender->daemon.pid());
  state.counters["receiver_peak_rss_MiB"] = peak_rss_mib_of(rig.receiver->daemon.pid());
}

double child_cpu_seconds(pid_t pid, bool& ok) {
  int status = 0;
  rusage usage{};
  ok = ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void plain_tcp_copy(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto& source = source_file();
  const auto destination = kDestinationFolder / "plain-copy.bin";
  const std::string receiver_address = rig.lan->ipv4_address(2);
  double sender_cpu = 0, receiver_cpu = 0, bytes = 0;
  for (auto _ : state) {
    // The listener is made inside the receiver's namespace before either side starts.
    int listener = -1;
    const auto made = rig.lan->in_device(2, [&] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kPlainPort);
      ::inet_pton(AF_INET, receiver_address.c_str(), &address.sin_addr);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 4) != 0) {
        ::close(listener);
        listener = -1;
      }
    });
    if (!made || listener < 0) {
      state.SkipWithError("no listener in the receiver's namespace");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t receiving = ::fork();
    if (receiving == 0) {
      ::_exit(orb::bench::plain_copy_receive(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC),
                                             destination, bench_bytes()));
    }
    const pid_t sending = ::fork();
    if (sending == 0) {
      int code = 1;
      (void)rig.lan->in_device(1, [&] {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPlainPort);
        ::inet_pton(AF_INET, receiver_address.c_str(), &address.sin_addr);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
          code = orb::bench::plain_copy_send(source, socket);
      });
      ::_exit(code);
    }
    ::close(listener);
    bool sent = false, received = false;
    sender_cpu += child_cpu_seconds(sending, sent);
    receiver_cpu += child_cpu_seconds(receiving, received);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    std::error_code ignored;
    fs::remove(destination, ignored);
    if (!sent || !received) {
      state.SkipWithError("a side of the plain copy failed");
      return;
    }
    state.SetIterationTime(wall.count());
    bytes += static_cast<double>(bench_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = bytes / kGiB;
  if (gib <= 0) return;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receiver_cpu / gib;
}

}  // namespace

BENCHMARK(plain_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(service_send)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(plain_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
