// One file from a sender to a receiver over loopback TCP, each side a process of its
// own, against the plainest copy of the same bytes in the same run: file -> socket ->
// file with one read/write loop per side and an fdatasync at the end, which is what
// the receiver does with a verified file too. The transfer adds the handshake,
// reading and hashing once, compression where it pays, sealing and opening, the
// receiver's hash check and its acknowledgements.
//
// Counters per run: wall throughput (bytes_per_second), CPU seconds per GiB and peak
// RSS of each side (from wait4 of its process). The source lives in /dev/shm when
// there is one, so the source disk does not set the pace; the destination is a folder
// under /var/tmp (a real disk, as a save folder would be), or under
// VELTRINO_TRANSFER_BENCH_DEST (/dev/shm takes the disk out of both). The size is
// 1 GiB, or VELTRINO_TRANSFER_BENCH_MIB mebibytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "orb/crypto/cipher_suite.h"
#include "orb/crypto/sodium_init.h"
#include "orb/identity/device_identity.h"
#include "orb/rt/clock.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/queue.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_receiver.h"
#include "orb/share/stream/stream_sender.h"
#include "plain_tcp_copy.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using orb::crypto::CipherSuite;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::uint64_t bench_bytes() {
  if (const char* mib = std::getenv("VELTRINO_TRANSFER_BENCH_MIB")) {
    return std::strtoull(mib, nullptr, 10) << 20;
  }
  return 1ull << 30;
}

std::filesystem::path make_folder(const std::filesystem::path& base, const std::string& name) {
  auto folder = base / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  return folder;
}

// Made before `cleanup` below, so that they are still there when it runs at exit.
const std::filesystem::path kSourceFolder = make_folder(
    std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/var/tmp", "stream-bench-src");
const std::filesystem::path kDestinationFolder = make_folder(
    std::getenv("VELTRINO_TRANSFER_BENCH_DEST") ? std::getenv("VELTRINO_TRANSFER_BENCH_DEST")
                                                : "/var/tmp",
    "stream-bench-dst");

const std::filesystem::path& source_folder() {
  return kSourceFolder;
}
const std::filesystem::path& destination_folder() {
  return kDestinationFolder;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(kSourceFolder, ignored);
    std::filesystem::remove_all(kDestinationFolder, ignored);
  }
} cleanup;

// Written in 1 MiB blocks, so the benchmark process itself never holds the file.
const std::filesystem::path& source_of(bool text) {
  static const std::filesystem::path paths[2] = {source_folder() / "random.bin",
                                                 source_folder() / "text.txt"};
  const auto& path = paths[text ? 1 : 0];
  if (std::filesystem::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::mt19937_64 generator(text ? 1 : 2);
  static constexpr std::string_view kWords =
      "a device sends a file to another over a byte stream, chunk after chunk; ";
  for (std::uint64_t written = 0; written < bench_bytes(); written += block.size()) {
    if (text) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = kWords[(written + i + generator() % 3) % kWords.size()];
      }
    } else {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(block.data() + i, &word, 8);
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(
                                std::min<std::uint64_t>(block.size(), bench_bytes() - written)));
  }
  return path;
}

// A loopback listener made before the sides are forked, so both find it.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The plain copy's sender: file -> socket.
int raw_send(const std::filesystem::path& source, std::uint16_t port) {
  return orb::bench::plain_copy_send(source, connect_loopback(port));
}

// The plain copy's receiver: socket -> file, then fdatasync.
int raw_receive(int listener, const std::filesystem::path& destination, std::uint64_t expected) {
  return orb::bench::plain_copy_receive(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC),
                                        destination, expected);
}

orb::identity::DeviceSigningKey key_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return orb::identity::DeviceSigningKey::from_secret(secret);
}

const orb::proto::Uuid kTransfer{{0xBE, 0x7C, 0x4}};

// The transfer's sender: the real handshake and session, the receiver's key pinned.
int stream_send(const std::filesystem::path& source, std::uint16_t port, CipherSuite suite) {
  orb::crypto::ensure_sodium();
  orb::crypto::ScopedAesAccelerationOverride choice(suite == CipherSuite::Aes256Gcm);
  asio::thread_pool blocking(4);
  asio::io_context context;
  orb::rt::SteadyClock clock;
  orb::rt::CancelToken cancel;
  const auto own = key_from(1);
  const auto peer = key_from(2);
  std::array<std::uint8_t, 32> peer_key{};
  std::copy(peer.public_key().begin(), peer.public_key().end(), peer_key.begin());

  auto body = [&]() -> asio::awaitable<int> {
    tcp::socket socket(context);
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    orb::share::TcpPeerStream stream(std::move(socket));
    orb::share::FrameBuffer buffer(stream);
    auto session =
        co_await orb::share::sender_handshake(buffer, kTransfer, own, peer_key, cancel, clock);
    if (!session) co_return 1;
    orb::share::StreamSenderInput input;
    input.transfer_id = kTransfer;
    input.file.path = source;
    input.file.sender_device_id = orb::proto::Uuid{{1}};
    input.file.sender_name = "bench";
    input.cipher = session->cipher;
    input.send_key = &session->send_key;
    input.cancel = cancel;
    input.clock = &clock;
    input.blocking = &blocking;
    auto sent = co_await orb::share::sender_session(buffer, std::move(input));
    co_return sent ? 0 : 1;
  };
  auto result = asio::co_spawn(context, body(), asio::use_future);
  context.run();
  return result.get();
}

// The transfer's receiver: the real responder handshake and session, playing routing
// itself by accepting the offer into `save_dir`, with a checkpoint store of its own.
int stream_receive(int listener, const std::filesystem::path& save_dir,
                   const std::filesystem::path& state_db, CipherSuite suite) {
  orb::crypto::ensure_sodium();
  orb::crypto::ScopedAesAccelerationOverride choice(suite == CipherSuite::Aes256Gcm);
  asio::thread_pool blocking(4);
  asio::io_context context;
  orb::rt::SteadyClock clock;
  orb::share::FailureStore failures;
  auto store = orb::share::resume_state_open(state_db);
  if (!store) return 1;
  auto receive_context = std::make_shared<const orb::share::ReceiveContext>(
      orb::share::ReceiveContext{&blocking, &clock, &failures});
  auto identity = std::make_shared<const orb::identity::DeviceIdentity>(
      orb::identity::DeviceIdentity{orb::proto::Uuid{{2}}, "bench receiver", key_from(2), 0});
  tcp::acceptor acceptor(context, tcp::v4(), ::dup(listener));

  auto body = [&]() -> asio::awaitable<int> {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    auto queue = orb::rt::bounded_queue<orb::share::IncomingOffer>(1);
    auto& offers_in = queue.first;
    auto& offers = queue.second;
    orb::share::ReceiverSessionInputs inputs{
        std::make_unique<orb::share::TcpPeerStream>(std::move(socket)),
        {},
        identity,
        orb::share::ReceiveSettings{},
        receive_context,
        *store,
        std::move(offers_in),
        nullptr,
        std::nullopt};
    auto route = [&]() -> asio::awaitable<void> {
      auto incoming = co_await offers.recv();
      if (incoming) (void)incoming->decision.send(orb::share::TransferDecision::accept(save_dir));
    };
    auto [received, routed] =
        co_await orb::rt::join(orb::share::receiver_session(std::move(inputs)), route());
    (void)routed;
    co_return received ? 0 : 1;
  };
  auto result = asio::co_spawn(context, body(), asio::use_future);
  context.run();
  const int code = result.get();
  orb::share::resume_state_shutdown(*store);
  return code;
}

struct SideUsage {
  double cpu_seconds = 0;
  double peak_rss_mib = 0;
  bool ok = false;
};

pid_t fork_side(const std::function<int()>& side) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(side());
  return pid;
}

SideUsage wait_side(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Runs both sides per iteration and reports the counters.
// `before_each` runs outside the measured time.
void measure(benchmark::State& state, const std::function<void()>& before_each,
             const std::function<int(int listener)>& receiver,
             const std::function<int(std::uint16_t port)>& sender) {
  SideUsage send_total, receive_total;
  double bytes = 0;
  for (auto _ : state) {
    before_each();
    Listener listener;
    const auto start = std::chrono::steady_clock::now();
    const pid_t receiving = fork_side([&] { return receiver(listener.fd); });
    const pid_t sending = fork_side([&] { return sender(listener.port); });
    const SideUsage sent = wait_side(sending);
    const SideUsage received = wait_side(receiving);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(wall.count());
    if (!sent.ok || !received.ok) {
      state.SkipWithError("a side failed");
      break;
    }
    send_total.cpu_seconds += sent.cpu_seconds;
    receive_total.cpu_seconds += received.cpu_seconds;
    send_total.peak_rss_mib = std::max(send_total.peak_rss_mib, sent.peak_rss_mib);
    receive_total.peak_rss_mib = std::max(receive_total.peak_rss_mib, received.peak_rss_mib);
    bytes += static_cast<double>(bench_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double gib = bytes / kGiB;
  if (gib <= 0) return;
  state.counters["sender_cpu_s_per_GiB"] = send_total.cpu_seconds / gib;
  state.counters["receiver_cpu_s_per_GiB"] = receive_total.cpu_seconds / gib;
  state.counters["sender_peak_rss_MiB"] = send_total.peak_rss_mib;
  state.counters["receiver_peak_rss_MiB"] = receive_total.peak_rss_mib;
}

void raw_tcp_copy(benchmark::State& state, bool text) {
  const auto source = source_of(text);
  const auto destination = destination_folder() / "raw-copy";
  measure(
      state, [&] { std::filesystem::remove(destination); },
      [&](int listener) { return raw_receive(listener, destination, bench_bytes()); },
      [&](std::uint16_t port) { return raw_send(source, port); });
  std::filesystem::remove(destination);
}

void stream_transfer(benchmark::State& state, bool text, CipherSuite suite) {
  const auto source = source_of(text);
  const auto save_dir = destination_folder() / "received";
  const auto state_db = destination_folder() / "transfer_state.db";
  // Each run starts with nothing received and no checkpoint, so none resumes.
  auto fresh = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(save_dir, ignored);
    std::filesystem::create_directories(save_dir);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(state_db.string() + suffix, ignored);
    }
  };
  measure(
      state, fresh,
      [&](int listener) { return stream_receive(listener, save_dir, state_db, suite); },
      [&](std::uint16_t port) { return stream_send(source, port, suite); });
  std::error_code ignored;
  std::filesystem::remove_all(save_dir, ignored);
}

}  // namespace

BENCHMARK_CAPTURE(raw_tcp_copy, random, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(stream_transfer, random_chacha, false, CipherSuite::ChaCha20Poly1305)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(stream_transfer, random_aes, false, CipherSuite::Aes256Gcm)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(raw_tcp_copy, text, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(stream_transfer, text_zstd_chacha, true, CipherSuite::ChaCha20Poly1305)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
