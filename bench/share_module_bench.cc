// The share module's tables, requests and outcome recorder at the load of a busy device:
// the snapshot's active transfers with 50 running and 200 finished transfers that wait
// for their retirement, and with 250 running, against an empty snapshot's encoding, a
// share request routed to the module as the IPC dispatcher routes it up to its reply
// line, the "transfer_progress" events one transfer publishing flat out yields against
// the raw reads of its progress channel, and how often a client's event forward falls
// behind by the whole event channel (a "resync") with one and with three clients writing
// every event as its line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy_history.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_value.h"
#include "orb/proto/transfer_records.h"
#include "orb/runtime/module_routing.h"
#include "orb/share/module/share_module.h"
#include "orb/share/send/transfer_manager.h"
#include "orb/share/module/transfer_outcome.h"
#include "orb/share/module/transfer_tables.h"

namespace {

using namespace orb;
using namespace orb::share;
using Kind = proto::TransferState::Kind;

proto::Uuid id_of(std::uint32_t n) {
  proto::Uuid id;
  id.bytes[0] = 0x11;
  id.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  id.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// The snapshot payload as the IPC reply carries it, encoded to text.
std::size_t encode_snapshot(const ShareTables& tables) {
  const proto::ShareSnapshot snapshot{share_active_transfers(tables),
                                      share_pending_offers_list(tables)};
  const auto value = proto::share_snapshot_to_value(snapshot);
  std::string text;
  proto::json_value_write(text, value);
  return text.size();
}

void BM_SnapshotActiveTransfers(benchmark::State& state) {
  const auto running = static_cast<std::uint32_t>(state.range(0));
  const auto retained = static_cast<std::uint32_t>(state.range(1));
  auto tables = share_tables_new(std::make_shared<FailureStore>(),
                                 std::make_shared<TransferPerfTable>(), nullptr);
  std::vector<TransferChannels> channels;
  channels.reserve(running + retained);
  for (std::uint32_t n = 0; n < running + retained; ++n) {
    channels.push_back(transfer_channels_new(id_of(n), 1 << 30));
    auto value = channels.back().progress.value();
    value.state = {n < running ? Kind::Transferring : Kind::Completed, {}};
    value.bytes_transferred = n * 4096ULL;
    value.elapsed = std::chrono::milliseconds(1234);
    channels.back().progress.send(value);
    std::vector<std::uint64_t> sizes;
    if (n % 5 == 0) sizes.assign(8, 1 << 20);
    share_register_transfer(tables, id_of(n),
                            {channels.back().receiver, n % 2 == 1, id_of(1000000 + n),
                             std::move(sizes), std::nullopt, channels.back().cancel});
  }
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = encode_snapshot(tables);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotActiveTransfers)
    ->Args({0, 0})
    ->Args({50, 200})
    ->Args({250, 0})
    ->Unit(benchmark::kMicrosecond);

// A share module built as the service builds it, over a data directory whose history
// holds a busy device's transfers, never started: the requests measured need no runtime.
// Its listeners are bound (nothing is sent) on a context that never runs, so the QUIC
// endpoint's pending receive cannot keep a request's context busy.
class RoutedShareModule {
 public:
  RoutedShareModule() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrino-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    data_dir_ = pattern;
    bench::seed_busy_history(data_dir_);
    std::array<std::uint8_t, 32> secret{};
    secret.fill(9);
    const identity::DeviceIdentity identity{proto::Uuid{}, "workbench",
                                            identity::DeviceSigningKey::from_secret(secret),
                                            1700000000};
    auto built = share_module_new(identity, data_dir_ / "Downloads", data_dir_,
                                  listeners_io_.get_executor());
    if (!built) {
      std::fprintf(stderr, "cannot build the share module: %s\n", built.error().display().c_str());
      std::exit(1);
    }
    modules_[std::string((*built)->name())] = std::move(*built);
  }
  ~RoutedShareModule() {
    modules_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }

  // The reply line to one "module" request carrying `payload` for the share module.
  std::string reply_line(const proto::JsonValue& payload) {
    requests_io_.restart();
    std::optional<proto::IpcResponse> reply;
    boost::asio::co_spawn(requests_io_,
                          runtime::route_module_request(modules_, nullptr, "share", payload),
                          [&](std::exception_ptr, proto::IpcResponse answer) {
                            reply = std::move(answer);
                          });
    requests_io_.run();
    if (!reply) std::abort();
    return proto::daemon_response_line(*reply);
  }

 private:
  std::filesystem::path data_dir_;
  boost::asio::io_context listeners_io_;
  boost::asio::io_context requests_io_;
  runtime::ModuleMap modules_;
};

void share_request(benchmark::State& state, std::string_view payload_text) {
  static RoutedShareModule module;
  const auto payload = proto::parse_json_value(payload_text);
  if (!payload) {
    state.SkipWithError("payload does not parse");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = module.reply_line(*payload).size();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_ShareRequestCancelOfNoTransfer(benchmark::State& state) {
  share_request(state,
                R"({"cmd":"cancel_transfer","transfer_id":"6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"})");
}
BENCHMARK(BM_ShareRequestCancelOfNoTransfer)->Unit(benchmark::kMicrosecond);

void BM_ShareRequestHistoryOfABusyDevice(benchmark::State& state) {
  share_request(state, R"({"cmd":"transfer_history"})");
}
BENCHMARK(BM_ShareRequestHistoryOfABusyDevice)->Unit(benchmark::kMicrosecond);

// One transfer's task publishes as fast as it can for a fixed time on its own thread.
struct FlatOutPublisher {
  explicit FlatOutPublisher(ProgressSender progress) : progress_(std::move(progress)) {}
  void run(std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    auto value = progress_.value();
    value.state = {Kind::Transferring, {}};
    while (std::chrono::steady_clock::now() < until) {
      value.bytes_transferred += 262144;
      progress_.send(value);
      ++published;
    }
    value.state = {Kind::Completed, {}};
    progress_.send(value);
  }
  ProgressSender progress_;
  std::uint64_t published = 0;
};

// A client's event forward: every event becomes its line and is written to a pipe that
// another thread drains; a receiver that falls behind the channel counts one resync.
struct ClientForward {
  explicit ClientForward(rt::BroadcastReceiver<proto::IpcEvent> events)
      : events_(std::move(events)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) std::abort();
    drain_ = std::thread([fd = pipe_[0]] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    forward_ = std::thread([this] { run(); });
  }
  ~ClientForward() { finish(); }
  // Waits for the forward to end (the channel closed) and the pipe to drain.
  void finish() {
    if (!forward_.joinable()) return;
    forward_.join();
    ::close(pipe_[1]);
    drain_.join();
    ::close(pipe_[0]);
  }
  void run() {
    for (;;) {
      auto event = events_.try_recv();
      if (!event) {
        if (event.error().kind == rt::BroadcastRecvError::Kind::Closed) return;
        if (event.error().kind == rt::BroadcastRecvError::Kind::Empty) {
          std::this_thread::yield();
          continue;
        }
        ++resyncs;
        event = proto::IpcEvent{proto::ipc_event::Resync{}};
      }
      const std::string line = proto::daemon_message_line(proto::DaemonMessage{std::move(*event)});
      (void)!::write(pipe_[1], line.data(), line.size());
      ++forwarded;
    }
  }
  rt::BroadcastReceiver<proto::IpcEvent> events_;
  int pipe_[2]{};
  std::thread drain_;
  std::thread forward_;
  std::atomic<std::uint64_t> resyncs{0};
  std::atomic<std::uint64_t> forwarded{0};
};

// Counts every event sent on the channel: those it receives plus those it missed.
struct EventCounter {
  explicit EventCounter(rt::BroadcastReceiver<proto::IpcEvent> events)
      : events_(std::move(events)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto next = events_.try_recv();
        if (next) {
          ++count;
        } else if (next.error().kind == rt::BroadcastRecvError::Kind::Lagged) {
          count += next.error().missed;
        } else if (next.error().kind == rt::BroadcastRecvError::Kind::Closed) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  ~EventCounter() { finish(); }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  rt::BroadcastReceiver<proto::IpcEvent> events_;
  std::thread thread_;
  std::atomic<std::uint64_t> count{0};
};

// The progress values a bare reader of the channel sees, as the baseline of the
// recorder's events.
boost::asio::awaitable<void> bare_reader(ProgressReceiver progress, std::uint64_t& reads) {
  for (;;) {
    auto next = co_await progress.changed();
    if (!next) co_return;
    ++reads;
    if (next->state.kind == Kind::Completed) co_return;
  }
}

constexpr auto kPublishFor = std::chrono::milliseconds(500);

void BM_BareProgressReads(benchmark::State& state) {
  std::uint64_t reads = 0, publishes = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto channels = transfer_channels_new(id_of(1), 1ULL << 40);
    boost::asio::io_context context;
    boost::asio::co_spawn(context, bare_reader(channels.receiver, reads), boost::asio::detached);
    channels.receiver = channels.progress.subscribe();
    FlatOutPublisher source(std::move(channels.progress));
    const auto start = std::chrono::steady_clock::now();
    std::thread task([&] { source.run(kPublishFor); });
    context.run();
    task.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    publishes += source.published;
  }
  state.counters["reads_per_s"] = static_cast<double>(reads) / seconds;
  state.counters["publishes_per_s"] = static_cast<double>(publishes) / seconds;
}
BENCHMARK(BM_BareProgressReads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recorder's "transfer_progress" events per second from one transfer publishing flat
// out, and the resyncs its clients hit.
void BM_RecorderFlatOut(benchmark::State& state) {
  const auto clients = state.range(0);
  std::uint64_t events = 0, publishes = 0, resyncs = 0, forwarded = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto id = id_of(1);
    auto channels = transfer_channels_new(id, 1ULL << 40);
    auto publisher = std::make_unique<ShareEventPublisher>(256);
    auto counter = std::make_unique<EventCounter>(publisher->subscribe());
    std::vector<std::unique_ptr<ClientForward>> forwards;
    for (int n = 0; n < clients; ++n) {
      forwards.push_back(std::make_unique<ClientForward>(publisher->subscribe()));
    }
    boost::asio::io_context context;
    TransferEndInputs in{channels.receiver,
                         *publisher,
                         std::make_shared<FailureStore>(),
                         id,
                         nullptr,
                         nullptr,
                         std::nullopt,
                         false,
                         std::nullopt,
                         proto::FailureDirection::Send};
    boost::asio::co_spawn(context, share_transfer_end(std::move(in)), boost::asio::detached);
    channels.receiver = channels.progress.subscribe();
    FlatOutPublisher source(std::move(channels.progress));
    const auto start = std::chrono::steady_clock::now();
    std::thread task([&] { source.run(kPublishFor); });
    context.run();
    task.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    publisher.reset();  // the last sender: every client drains and ends
    counter->finish();
    events += counter->count;
    for (auto& forward : forwards) {
      forward->finish();
      resyncs += forward->resyncs;
      forwarded += forward->forwarded;
    }
    publishes += source.published;
  }
  state.counters["events_per_s"] = static_cast<double>(events) / seconds;
  state.counters["publishes_per_s"] = static_cast<double>(publishes) / seconds;
  if (clients > 0) {
    state.counters["resyncs_per_client_s"] = static_cast<double>(resyncs) / clients / seconds;
    state.counters["lines_per_client_s"] = static_cast<double>(forwarded) / clients / seconds;
  }
}
BENCHMARK(BM_RecorderFlatOut)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
