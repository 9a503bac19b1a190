// The rig of the send-task tests: a connector that plays a script of attempts, a prober
// that raises the promotion signal as told, and the peers at the other end of each
// scripted byte stream (the real receiver session accepting or rejecting, one holding
// another key, or nobody). The task runs on a ManualClock that the rig moves only
// while the task waits out a back-off; the receivers keep real time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orb/mesh/webrtc/duplex_pipe.h"
#include "orb/mesh/net/mesh_error.h"
#include "orb/rt/clock.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"
#include "orb/share/send/send_connector.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_receiver.h"
#include "orb/share/send/transfer_manager.h"
#include "support/temp_dir.h"

namespace orb::share::send_rig {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using StateKind = proto::TransferState::Kind;

inline constexpr std::uint32_t kChunk = 4096;

inline identity::DeviceIdentity identity_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return identity::DeviceIdentity{proto::Uuid{{seed, 9, 9}}, "device " + std::to_string(seed),
                                  identity::DeviceSigningKey::from_secret(secret), 0};
}

inline std::array<std::uint8_t, 32> key_of(const identity::DeviceIdentity& identity) {
  std::array<std::uint8_t, 32> key{};
  std::copy(identity.public_key().begin(), identity.public_key().end(), key.begin());
  return key;
}

// Who answers at the other end of a scripted byte stream.
enum class Peer { Drop, Accept, Reject, Stranger };

// One scripted connection effort.
struct Connect {
  enum class Kind { Fails, Quic, Stream };
  Kind kind = Kind::Fails;
  Peer peer = Peer::Accept;
  mesh::WebRtcPath path = mesh::WebRtcPath::Direct;

  static Connect fails() { return {}; }
  static Connect quic() { return {Kind::Quic}; }
  static Connect stream(Peer peer, mesh::WebRtcPath path = mesh::WebRtcPath::Direct) {
    return {Kind::Stream, peer, path};
  }
};

// The receiving side's end of the pipe; `on_first_read` runs when the sender's first
// bytes arrive.
class PipeEndStream final : public PeerStream {
 public:
  PipeEndStream(mesh::DuplexEnd end, std::function<void()> on_first_read)
      : end_(std::move(end)), on_first_read_(std::move(on_first_read)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override {
    auto read = co_await end_.read_some(destination);
    if (!read) co_return tl::unexpected(io_error_from_socket(read.error()));
    seen(*read);
    co_return *read;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> source) override {
    auto written = co_await end_.write_some(source);
    if (!written) co_return tl::unexpected(io_error_from_socket(written.error()));
    co_return *written;
  }
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override {
    auto read = end_.try_read_some(destination);
    if (read) seen(*read);
    return read;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

 private:
  void seen(std::size_t count) {
    if (count > 0 && on_first_read_) std::exchange(on_first_read_, nullptr)();
  }

  mesh::DuplexEnd end_;
  std::function<void()> on_first_read_;
};

struct Rig;

class ScriptedConnector final : public SendConnector {
 public:
  explicit ScriptedConnector(Rig& rig) : rig_(rig) {}

  asio::awaitable<mesh::ConnectResult> connect(const SendTarget&, const proto::Uuid&) override;

  std::vector<Connect> script;
  // The sender's progress state when each effort began and when each stream's first
  // bytes reached the peer.
  std::vector<StateKind> states_at_connect;
  std::vector<StateKind> states_at_key_exchange;
  // The target each effort was given.
  std::vector<SendTarget> targets;

 private:
  Rig& rig_;
};

class ScriptedProber final : public DirectPathProber {
 public:
  rt::TaskHandle<void> spawn(const asio::any_io_executor& executor,
                             std::vector<mesh::SocketAddress>, proto::Uuid, rt::CancelToken,
                             PromotionSignal signal) override {
    ++spawns;
    if (raises_left > 0) {
      --raises_left;
      signal.request();
    }
    return rt::spawn(executor, idle());
  }

  int raises_left = 0;
  int spawns = 0;

 private:
  static asio::awaitable<void> idle() { co_return; }
};

struct Rig {
  Rig(std::string_view name, std::vector<std::uint64_t> sizes)
      : dir(std::string(name)),
        sender_store(*resume_state_open(dir / "sender_state.db")),
        receiver_store(*resume_state_open(dir / "receiver_state.db")) {
    std::filesystem::create_directories(save_dir());
    std::mt19937_64 generator(sizes.size());
    for (std::size_t index = 0; index < sizes.size(); ++index) {
      const auto path = dir / ("file-" + std::to_string(index) + ".bin");
      std::string bytes(sizes[index], '\0');
      for (char& byte : bytes)
        byte = static_cast<char>(generator());
      std::ofstream(path, std::ios::binary) << bytes;
      sources.push_back(path);
    }
  }
  Rig(std::string_view name, std::uint64_t size) : Rig(name, std::vector<std::uint64_t>{size}) {
    source = sources[0];
  }
  ~Rig() {
    // Let the receivers see their streams end, then stop every thread before the
    // context and the stores go.
    context.restart();
    context.run_for(200ms);
    blocking->join();
    resume_state_shutdown(sender_store);
    resume_state_shutdown(receiver_store);
  }

  std::filesystem::path save_dir() const { return dir / "save"; }

  SendTarget target(bool with_direct_address = true) const {
    SendTarget target;
    target.device_id = receiver.id;
    if (with_direct_address) {
      target.addresses = {mesh::SocketAddress{asio::ip::make_address("198.18.0.12"), 5000}};
    }
    target.expected_key = key_of(receiver);
    return target;
  }
  std::shared_ptr<const TransportContext> transport_context() const {
    return std::make_shared<const TransportContext>(TransportContext{sender});
  }
  SendEngines engines() {
    return SendEngines{connector, nullptr, prober, nullptr, clock, blocking};
  }
  bool sender_row_left() {
    asio::io_context lookup;
    auto found = asio::co_spawn(lookup, resume_state_latest_for_transfer(sender_store, transfer_id),
                                asio::use_future);
    lookup.run();
    auto reply = found.get();
    return reply && reply->has_value();
  }

  // Runs the task to its end. Whenever it sits in a back-off (Paused, with a sleeper
  // on its clock) the wait is noted and the clock moved past it, or, at
  // `cancel_at_wait`, the transfer cancelled instead.
  std::vector<rt::Clock::duration> run(asio::awaitable<void> task,
                                       std::optional<std::size_t> cancel_at_wait,
                                       const rt::CancelToken& cancel) {
    std::vector<rt::Clock::duration> waits;
    auto outcome = rt::testing::start(context, std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!outcome->done && std::chrono::steady_clock::now() < give_up) {
      context.restart();
      context.run_for(1ms);
      if (context.stopped()) std::this_thread::sleep_for(200us);
      if (reader->value().state.kind == StateKind::Paused && clock->sleepers() > 0) {
        const auto wait = *clock->next_deadline() - clock->now();
        waits.push_back(wait);
        if (cancel_at_wait && *cancel_at_wait == waits.size()) {
          cancel.cancel();
        } else {
          clock->advance(wait);
        }
      }
    }
    finished = outcome->done;
    EXPECT_FALSE(outcome->error);
    return waits;
  }

  // The far end of one scripted stream.
  asio::awaitable<void> serve(mesh::DuplexEnd end, Peer peer) {
    const auto identity = std::make_shared<const identity::DeviceIdentity>(
        peer == Peer::Stranger ? stranger : receiver);
    auto queue = rt::bounded_queue<IncomingOffer>(1);
    auto& offers = queue.second;
    auto note = [this] { connector->states_at_key_exchange.push_back(reader->value().state.kind); };
    ReceiverSessionInputs inputs{std::make_unique<PipeEndStream>(std::move(end), note),
                                 {},
                                 identity,
                                 ReceiveSettings{},
                                 std::make_shared<const ReceiveContext>(ReceiveContext{
                                     blocking.get(), &receiver_clock, &receiver_failures}),
                                 receiver_store,
                                 std::move(queue.first)};
    auto route = [&]() -> asio::awaitable<void> {
      auto incoming = co_await offers.recv();
      if (!incoming) co_return;
      const TransferDecision decision =
          peer == Peer::Reject ? TransferDecision::reject() : TransferDecision::accept(save_dir());
      (void)incoming->decision.send(decision);
    };
    (void)co_await rt::join(receiver_session(std::move(inputs)), route());
  }

  test::TempDir dir;
  std::filesystem::path source;
  std::vector<std::filesystem::path> sources;
  identity::DeviceIdentity sender = identity_of(1);
  identity::DeviceIdentity receiver = identity_of(2);
  identity::DeviceIdentity stranger = identity_of(3);
  proto::Uuid transfer_id = proto::uuid_new_v4();
  std::shared_ptr<rt::ManualClock> clock =
      std::make_shared<rt::ManualClock>(rt::Clock::time_point{} + 1h);
  rt::SteadyClock receiver_clock;
  FailureStore receiver_failures;
  std::shared_ptr<FailureStore> failures = std::make_shared<FailureStore>();
  std::shared_ptr<TransferPerfTable> perf = std::make_shared<TransferPerfTable>();
  ResumeStateStore sender_store;
  ResumeStateStore receiver_store;
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(*this);
  std::shared_ptr<ScriptedProber> prober = std::make_shared<ScriptedProber>();
  ProgressReceiver* reader = nullptr;
  bool finished = false;
  std::shared_ptr<asio::thread_pool> blocking = std::make_shared<asio::thread_pool>(2);
  asio::io_context context;
};

inline asio::awaitable<mesh::ConnectResult> ScriptedConnector::connect(const SendTarget& target,
                                                                       const proto::Uuid&) {
  targets.push_back(target);
  const std::size_t attempt = states_at_connect.size() + 1;
  states_at_connect.push_back(rig_.reader->value().state.kind);
  const Connect step = attempt <= script.size() ? script[attempt - 1] : Connect::fails();
  if (step.kind == Connect::Kind::Fails) {
    const auto error = mesh::MeshError::tcp_failed("refused on attempt " + std::to_string(attempt));
    proto::AttemptEntry entry;
    entry.method = proto::attempt_method::TcpDirect{"198.18.0.12:5000"};
    entry.outcome = proto::attempt_outcome::Failed{mesh::mesh_error_code(error), error.display()};
    entry.duration_ms = attempt;  // tells the journals apart
    co_return tl::unexpected(mesh::ConnectFailure{error, proto::AttemptJournal{{entry}}});
  }
  if (step.kind == Connect::Kind::Quic) co_return mesh::connected_peer::Quic{nullptr};
  auto [ours, theirs] = mesh::duplex_pipe();
  auto [read, write] = std::move(ours).split();
  const auto executor = co_await asio::this_coro::executor;
  auto path = mesh::webrtc_path_cell_new();
  path->store(step.path);
  auto idle = []() -> asio::awaitable<void> { co_return; };
  mesh::WebRtcChannel channel{std::move(read), std::move(write), rt::spawn(executor, idle()), path};
  if (step.peer != Peer::Drop) {
    asio::co_spawn(executor, rig_.serve(std::move(theirs), step.peer), asio::detached);
  }
  co_return mesh::connected_peer::Stream{
      mesh::PeerConnection{mesh::PeerConnection::WebRtc{std::move(channel)}}};
}

}  // namespace orb::share::send_rig
