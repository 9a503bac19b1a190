// Files from one service to another on the test LAN, as a user sends them: a send
// request at the sender's socket until transfer_complete on both sides, the receiver
// accepting by itself because the sender is a paired device with auto-accept on. One run
// measures, side by side:
//   plain_tcp_copy      the same file copied over plain TCP between the same namespaces
//                       (file -> socket -> file with fdatasync, as in the stream
//                       benchmark): the baseline every other case is read against;
//   service_send_tcp    one file to a receiver that does not advertise QUIC, so the send
//                       takes the TCP byte stream;
//   service_send_quic   one file to a receiver that advertises QUIC;
//   service_batch_quic  20 files of a twentieth of that size as one batch over QUIC;
//   tar_socat_copy      a folder of 10,000 files of 1-64 KiB in nested folders, as
//                       `tar -c | socat` into `socat | tar -x` between the same
//                       namespaces: the baseline of the two folder cases;
//   service_folder_quic, service_folder_tcp
//                       that folder sent as one batch over QUIC and over the byte stream;
//   connect_and_handshake
//                       a bare TCP connect from the sender's namespace to the TCP-only
//                       receiver's (connect_peer, as a send dials) and the device
//                       handshake on it, until the responder has checked the Auth: the
//                       baseline of the two first-byte cases;
//   first_byte_tcp, first_byte_quic
//                       a small file sent from the request at the sender's socket until
//                       its first bytes land in the receiver's partial file (seen
//                       through inotify: the receiver's progress events come once per
//                       confirmation interval, so they would time that interval too).
//
// Counters: wall throughput (bytes_per_second), CPU seconds per GiB of each side (the
// whole service process, from /proc/<pid>/stat) and each service's peak RSS (VmHWM).
// Sources, save folders and the services' data folders live in /dev/shm, so the disk
// does not set the pace (VELTRINO_TRANSFER_BENCH_DEST moves the save folders). 1 GiB (the
// batch 20 x 50 MiB), or VELTRINO_TRANSFER_BENCH_MIB mebibytes. Needs root (it builds
// network namespaces); nothing leaves them.
//
// The TCP-only receiver is a service whose QUIC endpoint cannot bind: its namespace's
// ephemeral port range is narrowed to a few ports this process holds on UDP, so the
// service takes the same fallback as on a machine where no UDP port is free, and
// advertises its TCP listener alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "namespace_shell.h"
#include "paired_sender.h"
#include "plain_tcp_copy.h"
#include "orb/identity/device_identity.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/rt/clock.h"
#include "orb/share/stream/receiver_handshake.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "process_figures.h"
#include "service_under_bench.h"
#include "share_events.h"
#include "support/daemon_process.h"
#include "support/namespace_io_thread.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orb::test::DaemonProcess;
using Clock = std::chrono::steady_clock;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::uint16_t kPlainPort = 47311;
constexpr std::size_t kBatchFiles = 20;
constexpr std::size_t kSmallFiles = 10000;
constexpr std::uint16_t kTarPort = 47312;
// The ephemeral range of the TCP-only receiver's namespace, every port of it held on UDP.
constexpr std::uint16_t kHeldUdpFirst = 47400;
constexpr std::uint16_t kHeldUdpLast = 47407;

constexpr std::size_t kSenderDevice = 1;
constexpr std::size_t kQuicDevice = 2;
constexpr std::size_t kTcpDevice = 3;

std::uint64_t bench_bytes() {
  if (const char* mib = std::getenv("VELTRINO_TRANSFER_BENCH_MIB"))
    return std::strtoull(mib, nullptr, 10) << 20;
  return 1ull << 30;
}

// 50 MiB for the default GiB.
std::uint64_t batch_file_bytes() {
  return std::max<std::uint64_t>(bench_bytes() / kBatchFiles >> 20, 1) << 20;
}

const orb::bench::BenchFolder kSource("share-lan-bench-src");
const orb::bench::BenchFolder kDestination("share-lan-bench-dst",
                                           std::getenv("VELTRINO_TRANSFER_BENCH_DEST")
                                               ? std::getenv("VELTRINO_TRANSFER_BENCH_DEST")
                                               : "/dev/shm");
const fs::path& kSourceFolder = kSource.path;
const fs::path& kDestinationFolder = kDestination.path;

using orb::bench::write_random;

const fs::path& source_file() {
  static const fs::path path = orb::bench::random_file(kSource, "random.bin", bench_bytes(), 7);
  return path;
}

// A folder of kBatchFiles random files.
const fs::path& batch_folder() {
  static const fs::path path = [] {
    const auto folder = kSourceFolder / "batch";
    fs::create_directories(folder);
    for (std::size_t n = 0; n < kBatchFiles; ++n) {
      write_random(folder / ("part-" + std::to_string(n) + ".bin"), batch_file_bytes(), 100 + n);
    }
    return folder;
  }();
  return path;
}

// kSmallFiles random files of 1-64 KiB, ten folders of ten folders of a hundred files.
struct SmallFiles {
  fs::path folder;
  std::uint64_t bytes = 0;
};

const SmallFiles& small_files() {
  static const SmallFiles made = [] {
    SmallFiles files{kSourceFolder / "small", 0};
    std::mt19937_64 sizes(11);
    for (std::size_t n = 0; n < kSmallFiles; ++n) {
      const auto folder = files.folder / ("d" + std::to_string(n / 1000)) /
                          ("e" + std::to_string(n / 100 % 10));
      fs::create_directories(folder);
      const std::uint64_t size = 1024 + sizes() % (63 * 1024 + 1);
      write_random(folder / ("f" + std::to_string(n) + ".bin"), size, 1000 + n);
      files.bytes += size;
    }
    return files;
  }();
  return made;
}

using Service = orb::bench::ServiceUnderBench;

// A LAN of three: the sender, a receiver that advertises QUIC and one that cannot, both
// trusting the sender.
struct Rig {
  std::optional<orb::test::TestLan> lan;
  std::vector<int> held_udp;
  std::optional<Service> sender;
  std::optional<Service> quic_receiver;
  std::optional<Service> tcp_receiver;
  std::string error;

  ~Rig() {
    sender.reset();
    quic_receiver.reset();
    tcp_receiver.reset();
    for (const int socket : held_udp)
      ::close(socket);
  }

  static Rig& get() {
    static std::unique_ptr<Rig> rig = [] {
      auto lan = orb::test::TestLan::create(3);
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

  // Leaves no ephemeral UDP port free in the device's namespace.
  bool take_udp_ports(std::size_t device) {
    const bool ok =
        orb::test::hold_ephemeral_udp_ports(*lan, device, kHeldUdpFirst, kHeldUdpLast, held_udp);
    if (!ok) error = "could not take the UDP ports of device " + std::to_string(device);
    return ok;
  }

  std::optional<Service> start_on(std::size_t device) {
    orb::test::DaemonOptions options;
    options.program = orb::test::orb_daemon_path();
    options.network_namespace = lan->netns_path(device);
    options.env = {{"VELTRINO_LOG", "warn"}};
    options.folders.data = std::make_shared<orb::test::TempDir>("/dev/shm", "share-bench-data");
    options.folders.home = std::make_shared<orb::test::TempDir>("/dev/shm", "share-bench-home");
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
    Service service{std::move(*daemon), std::move(*client), {}, {}};
    const auto snapshot = service.request({{"cmd", "get_snapshot"}});
    if (!snapshot) return std::nullopt;
    service.id = (*snapshot)["snapshot"]["device_id"];
    service.save_dir = kDestinationFolder / ("saved-" + std::to_string(device));
    fs::create_directories(service.save_dir);
    service.request(
        {{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", service.save_dir.string()}});
    return service;
  }

  // The receiver pairs with the key the sender announces, once each sees the other; the
  // sender needs nothing.
  bool trust_sender(Service& receiver) {
    error = orb::bench::trust_sender(receiver, *sender);
    return error.empty();
  }

  void start() {
    if (!take_udp_ports(kTcpDevice)) return;
    sender = start_on(kSenderDevice);
    quic_receiver = start_on(kQuicDevice);
    tcp_receiver = start_on(kTcpDevice);
    if (!sender || !quic_receiver || !tcp_receiver) return;
    if (!trust_sender(*quic_receiver)) return;
    (void)trust_sender(*tcp_receiver);
  }
};

using orb::bench::await_ending;
using orb::bench::Ending;

// Both sides' endings of one send of `payload` whose request goes out now (the caller
// took `start` just before); the error names what failed when either did not complete.
struct BothEndings {
  Ending sent;
  Ending got;
  std::string error;
};

BothEndings send_until_both_end(Service& sender, Service& receiver, const nlohmann::json& payload,
                                Clock::time_point deadline) {
  // The receiver's events are read from the start, so its end is timed as it comes.
  std::atomic<bool> sender_failed = false;
  const std::atomic<bool> never = false;
  auto received_end = std::async(std::launch::async, [&] {
    return await_ending(receiver.client, {}, deadline, sender_failed);
  });
  BothEndings ends;
  const auto reply = sender.share(payload);
  const std::string id = reply ? reply->value("transfer_id", "") : std::string();
  if (id.empty()) {
    sender_failed = true;
    (void)received_end.get();
    ends.error = "send refused: " + (reply ? reply->dump() : "no reply");
    return ends;
  }
  ends.sent = await_ending(sender.client, id, deadline, never);
  sender_failed = !ends.sent.complete;
  ends.got = received_end.get();
  if (!ends.sent.complete || !ends.got.complete) {
    ends.error = "transfer did not complete: sender " + ends.sent.failure + "; receiver " +
                 ends.got.failure;
  }
  return ends;
}

// Sends `payload` (its device_id filled in) to `receiver` once per iteration, from the
// request until both sides report transfer_complete, and checks the receiver's row names
// `transport`. `received_name` is removed from its save folder before each send.
void measure_service_send(benchmark::State& state, std::optional<Service> Rig::*receiver_of,
                          nlohmann::json payload, const fs::path& received_name,
                          std::uint64_t bytes_per_send, std::string_view transport) {
  auto& rig = Rig::get();
  if (!rig.error.empty() || !rig.sender || !(rig.*receiver_of)) {
    state.SkipWithError(rig.error.empty() ? "the services did not start" : rig.error.c_str());
    return;
  }
  Service& sender = *rig.sender;
  Service& receiver = *(rig.*receiver_of);
  payload["device_id"] = receiver.id;
  const fs::path received = receiver.save_dir / received_name;
  double sender_cpu = 0, receiver_cpu = 0, bytes = 0;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove_all(received, ignored);
    const double sender_before = orb::bench::process_cpu_seconds(sender.daemon.pid());
    const double receiver_before = orb::bench::process_cpu_seconds(receiver.daemon.pid());
    const auto start = Clock::now();
    const BothEndings ends = send_until_both_end(sender, receiver, payload, start + 600s);
    if (!ends.error.empty()) {
      state.SkipWithError(ends.error.c_str());
      return;
    }
    const std::chrono::duration<double> wall = std::max(ends.sent.at, ends.got.at) - start;
    state.SetIterationTime(wall.count());
    sender_cpu += orb::bench::process_cpu_seconds(sender.daemon.pid()) - sender_before;
    receiver_cpu += orb::bench::process_cpu_seconds(receiver.daemon.pid()) - receiver_before;
    bytes += static_cast<double>(bytes_per_send);
    if (const auto took = orb::bench::history_transport(receiver, ends.got.transfer_id);
        took != transport) {
      state.SkipWithError(("the receiver's row names transport " + took).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = bytes / kGiB;
  if (gib <= 0) return;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receiver_cpu / gib;
  state.counters["sender_peak_rss_MiB"] = orb::bench::status_mib(sender.daemon.pid(), "VmHWM:");
  state.counters["receiver_peak_rss_MiB"] = orb::bench::status_mib(receiver.daemon.pid(), "VmHWM:");
}

void service_send_tcp(benchmark::State& state) {
  const auto& source = source_file();
  measure_service_send(state, &Rig::tcp_receiver, {{"cmd", "send"}, {"file", source.string()}},
                       source.filename(), bench_bytes(), "tcp");
}

void service_send_quic(benchmark::State& state) {
  const auto& source = source_file();
  measure_service_send(state, &Rig::quic_receiver, {{"cmd", "send"}, {"file", source.string()}},
                       source.filename(), bench_bytes(), "quic");
}

void service_batch_quic(benchmark::State& state) {
  const auto& folder = batch_folder();
  measure_service_send(state, &Rig::quic_receiver,
                       {{"cmd", "send_files"}, {"files", {folder.string()}}}, folder.filename(),
                       batch_file_bytes() * kBatchFiles, "quic");
}

void service_folder_quic(benchmark::State& state) {
  const auto& files = small_files();
  measure_service_send(state, &Rig::quic_receiver,
                       {{"cmd", "send_files"}, {"files", {files.folder.string()}}},
                       files.folder.filename(), files.bytes, "quic");
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(kSmallFiles * state.iterations()), benchmark::Counter::kIsRate);
}

void service_folder_tcp(benchmark::State& state) {
  const auto& files = small_files();
  measure_service_send(state, &Rig::tcp_receiver,
                       {{"cmd", "send_files"}, {"files", {files.folder.string()}}},
                       files.folder.filename(), files.bytes, "tcp");
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(kSmallFiles * state.iterations()), benchmark::Counter::kIsRate);
}

void plain_tcp_copy(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto& source = source_file();
  const auto destination = kDestinationFolder / "plain-copy.bin";
  const std::string receiver_address = rig.lan->ipv4_address(kQuicDevice);
  double sender_cpu = 0, receiver_cpu = 0, bytes = 0;
  for (auto _ : state) {
    // The listener is made inside the receiver's namespace before either side starts.
    int listener = -1;
    const auto made = rig.lan->in_device(kQuicDevice, [&] {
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
    const auto start = Clock::now();
    const pid_t receiving = ::fork();
    if (receiving == 0) {
      ::_exit(orb::bench::plain_copy_receive(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC),
                                             destination, bench_bytes()));
    }
    const pid_t sending = ::fork();
    if (sending == 0) {
      int code = 1;
      (void)rig.lan->in_device(kSenderDevice, [&] {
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
    sender_cpu += orb::bench::child_cpu_seconds(sending, sent);
    receiver_cpu += orb::bench::child_cpu_seconds(receiving, received);
    const std::chrono::duration<double> wall = Clock::now() - start;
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

void tar_socat_copy(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto& files = small_files();
  const auto destination = kDestinationFolder / "tar-copy";
  const std::string address = rig.lan->ipv4_address(kQuicDevice);
  double sender_cpu = 0, receiver_cpu = 0, bytes = 0;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    fs::create_directories(destination);
    const auto start = Clock::now();
    const pid_t receiving = orb::bench::shell_in_namespace(
        rig.lan->namespace_name(kQuicDevice),
        "socat -u TCP-LISTEN:" + std::to_string(kTarPort) + ",bind=" + address +
            ",reuseaddr STDOUT | tar -x -C '" + destination.string() + "'");
    const pid_t sending = orb::bench::shell_in_namespace(
        rig.lan->namespace_name(kSenderDevice),
        "tar -c -C '" + files.folder.parent_path().string() + "' '" +
            files.folder.filename().string() + "' | socat -u STDIN TCP:" + address + ":" +
            std::to_string(kTarPort) + ",retry=200,interval=0.01");
    bool sent = false, received = false;
    sender_cpu += orb::bench::child_cpu_seconds(sending, sent);
    receiver_cpu += orb::bench::child_cpu_seconds(receiving, received);
    const std::chrono::duration<double> wall = Clock::now() - start;
    if (!sent || !received) {
      state.SkipWithError("a side of the tar copy failed");
      return;
    }
    state.SetIterationTime(wall.count());
    bytes += static_cast<double>(files.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(kSmallFiles * state.iterations()), benchmark::Counter::kIsRate);
  const double gib = bytes / kGiB;
  if (gib <= 0) return;
  state.counters["sender_cpu_s_per_GiB"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receiver_cpu / gib;
}

// The middle one of `samples` (the mean of the two middle ones), in milliseconds.
double median_ms(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  const double seconds = samples.size() % 2 != 0 ? samples[middle]
                                                 : (samples[middle - 1] + samples[middle]) / 2;
  return seconds * 1000.0;
}

namespace asio = boost::asio;
using orb::identity::DeviceSigningKey;

DeviceSigningKey fresh_key() {
  std::array<std::uint8_t, 32> secret{};
  std::random_device random;
  for (auto& byte : secret)
    byte = static_cast<std::uint8_t>(random());
  return DeviceSigningKey::from_secret(secret);
}

std::array<std::uint8_t, 32> public_of(const DeviceSigningKey& key) {
  std::array<std::uint8_t, 32> out{};
  std::copy(key.public_key().begin(), key.public_key().end(), out.begin());
  return out;
}

// The responding end: one connection taken, the receiving handshake run on it; when the
// Auth was checked, none when anything failed.
asio::awaitable<std::optional<Clock::time_point>> respond_once(asio::ip::tcp::acceptor& listener,
                                                               const DeviceSigningKey& identity,
                                                               orb::rt::Clock& clock) {
  auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  orb::share::TcpPeerStream stream(std::move(socket));
  auto session = co_await orb::share::receiver_handshake(stream, identity, clock);
  if (!session) co_return std::nullopt;
  co_return Clock::now();
}

// The dialling end: connect_peer over TCP as a send dials, then the sending handshake
// with the responder's key pinned.
asio::awaitable<bool> initiate_once(orb::mesh::ConnectPeerParams params,
                                    const DeviceSigningKey& identity,
                                    std::array<std::uint8_t, 32> responder, orb::rt::Clock& clock) {
  auto connected = co_await orb::mesh::connect_peer(params, clock);
  if (!connected) co_return false;
  auto* stream = std::get_if<orb::mesh::connected_peer::Stream>(&*connected);
  if (stream == nullptr) co_return false;
  auto* tcp = std::get_if<orb::mesh::PeerConnection::Tcp>(&stream->connection.stream);
  if (tcp == nullptr) co_return false;
  orb::share::TcpPeerStream peer(std::move(tcp->socket));
  orb::share::FrameBuffer buffer(peer);
  const orb::rt::CancelToken cancel;
  auto session = co_await orb::share::sender_handshake(buffer, orb::proto::uuid_new_v4(), identity,
                                                       responder, cancel, clock);
  co_return session.has_value();
}

// A listener on `address`, any port, made on the responder's thread in its namespace.
asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> listen_on(std::string address) {
  co_return std::make_shared<asio::ip::tcp::acceptor>(
      co_await asio::this_coro::executor,
      asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
}

asio::awaitable<void> close_listener(std::shared_ptr<asio::ip::tcp::acceptor> listener) {
  listener->close();
  co_return;
}

void connect_and_handshake(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  auto dialler = orb::test::NamespaceIoThread::start(rig.lan->netns_path(kSenderDevice));
  auto responder = orb::test::NamespaceIoThread::start(rig.lan->netns_path(kTcpDevice));
  if (!dialler || !responder) {
    state.SkipWithError((!dialler ? dialler.error() : responder.error()).c_str());
    return;
  }
  const std::string address = rig.lan->ipv4_address(kTcpDevice);
  auto listener = (*responder)->run(listen_on(address));
  const DeviceSigningKey initiator = fresh_key();
  const DeviceSigningKey answerer = fresh_key();
  orb::rt::SteadyClock clock;
  orb::mesh::ConnectPeerParams params;
  params.device_id = orb::proto::uuid_new_v4();
  params.route = orb::mesh::SendRoute::StreamOnly;
  params.tcp_addresses = {orb::mesh::SocketAddress{listener->local_endpoint().address(),
                                                   listener->local_endpoint().port(), 0}};
  params.identity_key = public_of(initiator);
  params.pinned_key = public_of(answerer);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answered = (*responder)->spawn(respond_once(*listener, answerer, clock));
    const bool dialled =
        (*dialler)->run(initiate_once(params, initiator, public_of(answerer), clock));
    if (answered.wait_for(10s) != std::future_status::ready) {
      state.SkipWithError("the responder did not finish its handshake");
      return;
    }
    const auto checked = answered.get();
    if (!dialled || !checked) {
      state.SkipWithError("the connect or the handshake failed");
      return;
    }
    const std::chrono::duration<double> took = *checked - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count());
  }
  (*responder)->run(close_listener(listener));
  state.counters["median_ms"] = median_ms(std::move(samples));
}

// The moment the first received bytes land in a folder: the first write, after the
// watch began, that leaves a file there non-empty.
class FirstWrite {
 public:
  explicit FirstWrite(fs::path folder)
      : folder_(std::move(folder)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder_.c_str(), IN_MODIFY) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FirstWrite(const FirstWrite&) = delete;
  FirstWrite& operator=(const FirstWrite&) = delete;
  ~FirstWrite() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool watching() const { return fd_ >= 0; }

  // None when `deadline` or `stop` came first.
  std::optional<Clock::time_point> wait(Clock::time_point deadline, const std::atomic<bool>& stop) {
    alignas(inotify_event) char events[4096];
    while (Clock::now() < deadline && !stop) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const auto seen = Clock::now();
      const ssize_t got = ::read(fd_, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        struct stat status {};
        if (event->len > 0 && ::stat((folder_ / event->name).c_str(), &status) == 0 &&
            status.st_size > 0) {
          return seen;
        }
      }
    }
    return std::nullopt;
  }

 private:
  fs::path folder_;
  int fd_ = -1;
};

constexpr std::uint64_t kFirstByteFileBytes = 4 << 20;

// A small file to `receiver` once per iteration: the time from the send request to its
// first bytes in the receiver's partial file; each send runs to its end on both sides
// before the next, and the next waits `gap` more (untimed).
void measure_first_byte(benchmark::State& state, std::optional<Service> Rig::*receiver_of,
                        std::string_view transport, std::chrono::milliseconds gap) {
  auto& rig = Rig::get();
  if (!rig.error.empty() || !rig.sender || !(rig.*receiver_of)) {
    state.SkipWithError(rig.error.empty() ? "the services did not start" : rig.error.c_str());
    return;
  }
  static const fs::path source =
      orb::bench::random_file(kSource, "first-byte.bin", kFirstByteFileBytes, 13);
  Service& sender = *rig.sender;
  Service& receiver = *(rig.*receiver_of);
  const nlohmann::json payload = {
      {"cmd", "send"}, {"file", source.string()}, {"device_id", receiver.id}};
  std::vector<double> samples;
  for (auto _ : state) {
    if (!samples.empty()) std::this_thread::sleep_for(gap);
    std::error_code ignored;
    fs::remove_all(receiver.save_dir / source.filename(), ignored);
    FirstWrite watch(receiver.save_dir);
    if (!watch.watching()) {
      state.SkipWithError("cannot watch the receiver's save folder");
      return;
    }
    std::atomic<bool> ended = false;
    const auto start = Clock::now();
    const auto deadline = start + 60s;
    auto first = std::async(std::launch::async, [&] { return watch.wait(deadline, ended); });
    const BothEndings ends = send_until_both_end(sender, receiver, payload, deadline);
    ended = true;
    const auto first_at = first.get();
    if (!ends.error.empty()) {
      state.SkipWithError(ends.error.c_str());
      return;
    }
    if (!first_at) {
      state.SkipWithError("no write into the receiver's save folder was seen");
      return;
    }
    const std::chrono::duration<double> took = *first_at - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count());
    if (const auto took_transport = orb::bench::history_transport(receiver, ends.got.transfer_id);
        took_transport != transport) {
      state.SkipWithError(("the receiver's row names transport " + took_transport).c_str());
      return;
    }
  }
  state.counters["median_ms"] = median_ms(std::move(samples));
}

void first_byte_tcp(benchmark::State& state) {
  measure_first_byte(state, &Rig::tcp_receiver, "tcp", 0ms);
}

void first_byte_quic(benchmark::State& state) {
  // A service takes at most 16 QUIC dials to one peer in 30 s; every send dials anew.
  measure_first_byte(state, &Rig::quic_receiver, "quic", 2000ms);
}

}  // namespace

// The baseline before and after the service cases, so a machine whose pace changed
// during the run shows it.
BENCHMARK(plain_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(service_send_tcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(service_send_quic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(service_batch_quic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(plain_tcp_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(tar_socat_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(service_folder_quic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(service_folder_tcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(tar_socat_copy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Time to the first byte: the baseline, both paths, the baseline again.
BENCHMARK(connect_and_handshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(25);
BENCHMARK(first_byte_tcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(25);
BENCHMARK(first_byte_quic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(25);
BENCHMARK(connect_and_handshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(25);
