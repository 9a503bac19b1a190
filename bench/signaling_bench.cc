// The signaling path against a plain WebSocket echo on the same loopback, in one run:
// a relayed round trip (device A signals B through our test server, B signals back)
// and relayed messages per second (A to B), each beside a raw Beast echo of the same
// texts (client to server and back, no relay, no JSON), so the figures read as a ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orb/mesh/signaling/client.h"
#include "support/namespace_io_thread.h"
#include "support/signaling_test_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace orb;

// Measures two paths, each once for latency and once for throughput. Relay sets up two clients
// whose listen coroutines run on its io thread and count arriving signals in an Inbox, while the
// benchmark thread sends and then blocks in wait_for until the running total is reached. RawEcho
// needs no event loop: the benchmark thread and one server thread talk through blocking calls.
// Setup and teardown sit in constructors and destructors, outside the timed loops.
identity::DeviceIdentity bench_identity(std::uint8_t seed, std::string name) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  proto::Uuid id{};
  id.bytes.fill(seed);
  return identity::DeviceIdentity{id, std::move(name), identity::DeviceSigningKey::from_secret(secret), 0};
}

// Counts the signals one client receives; echoes them back when asked to.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t received = 0;

  // Waits for a running total, not for a number of new signals: the counter is never reset, so
  // callers pass 1, 2, 3 and so on. The predicate is tested under the lock before sleeping, so a
  // signal that arrived earlier still counts.
  void wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return received >= count; });
  }
};

// The parameters are taken by value because the coroutine is detached: its frame keeps the inbox
// and the echoing client alive until the event channel closes.
asio::awaitable<void> listen(rt::BroadcastReceiver<mesh::SignalingEvent> events, std::shared_ptr<Inbox> inbox,
                             std::shared_ptr<mesh::SignalingClient> echo_through) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::BroadcastRecvError::Kind::Closed) co_return;
      // Events the receiver fell behind on still arrived at the client.
      if (event.error().kind == rt::BroadcastRecvError::Kind::Lagged) {
        std::lock_guard lock(inbox->mutex);
        // With 10 counted and 3 missed the total becomes 13, so a waiter for 13 still wakes.
        inbox->received += event.error().missed;
      }
      inbox->changed.notify_all();
      continue;
    }
    const auto* signal = std::get_if<mesh::signaling_event::Signal>(&*event);
    if (signal == nullptr) continue;
    if (echo_through) (void)mesh::signaling_send_signal(*echo_through, signal->from, signal->payload);
    {
      // The lock ends with this block, so a woken waiter does not run straight into a held mutex.
      std::lock_guard lock(inbox->mutex);
      ++inbox->received;
    }
    inbox->changed.notify_all();
  }
}

// Two registered, proven clients on one test server, B echoing what it receives when
// `echo` says so.
struct Relay {
  explicit Relay(bool echo) : server(test::SignalingTestServer::start()) {
    io = std::move(*test::NamespaceIoThread::start("/proc/self/ns/net"));
    a = connect(bench_identity(1, "A"));
    b = connect(bench_identity(2, "B"));
    asio::co_spawn(io->executor(), listen(mesh::signaling_subscribe(*a), a_inbox, nullptr), asio::detached);
    // Only B may echo. If A did too, a single signal would bounce between them without end.
    asio::co_spawn(io->executor(), listen(mesh::signaling_subscribe(*b), b_inbox, echo ? b : nullptr), asio::detached);
    for (auto* client : {&a, &b}) {
      // The outer limit is longer than the inner one, so the wait's own timeout comes first.
      io->run(mesh::signaling_wait_possession_proven((*client)->shared(), std::chrono::seconds(30)),
              std::chrono::seconds(40));
    }
  }
  // The io thread must outlive both client tasks, since it runs them: close, poll until both have
  // finished, drop the clients, and only then stop the thread. The server is declared first and so
  // is destroyed last.
  ~Relay() {
    mesh::signaling_client_close(*a);
    mesh::signaling_client_close(*b);
    while (!a->task()->is_finished() || !b->task()->is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    a.reset();
    b.reset();
    io.reset();
  }
  std::shared_ptr<mesh::SignalingClient> connect(identity::DeviceIdentity identity) {
    mesh::SignalingConnectConfig config{server->ws_url(), std::move(identity), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    auto client = io->run(mesh::signaling_client_connect(std::move(config)), std::chrono::seconds(30));
    if (!client) throw std::runtime_error(client.error().display());
    return *client;
  }
  std::unique_ptr<test::SignalingTestServer> server;
  std::unique_ptr<test::NamespaceIoThread> io;
  std::shared_ptr<mesh::SignalingClient> a;
  std::shared_ptr<mesh::SignalingClient> b;
  std::shared_ptr<Inbox> a_inbox = std::make_shared<Inbox>();
  std::shared_ptr<Inbox> b_inbox = std::make_shared<Inbox>();
};

// A Beast WebSocket echo server on loopback and a synchronous client connected to it.
struct RawEcho {
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the connect
  // below succeeds even if the server thread has not reached accept yet.
  RawEcho() : acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const auto port = acceptor.local_endpoint().port();
    server = std::thread([this] {
      tcp::socket socket(server_io);
      acceptor.accept(socket);
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      for (;;) {
        ws.read(buffer, ec);
        if (ec) break;
        ws.text(true);
        ws.write(buffer.data(), ec);
        if (ec) break;
        // A read appends to the buffer, so without this the second echo would carry the first
        // message as well.
        buffer.consume(buffer.size());
      }
    });
    tcp::socket socket(client_io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client.emplace(std::move(socket));
    client->handshake("127.0.0.1:" + std::to_string(port), "/ws");
    client->text(true);
  }
  // The close makes the server's read return an error, which ends its loop. The join has to come
  // before the members go, because the thread uses the acceptor and its io_context.
  ~RawEcho() {
    boost::system::error_code ec;
    client->close(websocket::close_code::normal, ec);
    server.join();
  }
  void round_trip(const std::string& text) {
    client->write(asio::buffer(text));
    buffer.consume(buffer.size());
    client->read(buffer);
  }
  asio::io_context server_io;
  asio::io_context client_io;
  tcp::acceptor acceptor;
  std::thread server;
  std::optional<websocket::stream<tcp::socket>> client;
  beast::flat_buffer buffer;
};

const std::string kPayloadText = R"({"type":"signal","to":"02020202-0202-0202-0202-020202020202","payload":{"type":"quic_candidates_offer","n":1}})";

void BM_RelayedRoundTrip(benchmark::State& state) {
  Relay relay(true);
  const auto payload = proto::JsonValue(proto::JsonValue::Object{{"type", proto::JsonValue("bench")}});
  std::uint64_t sent = 0;
  for (auto _ : state) {
    (void)mesh::signaling_send_signal(*relay.a, relay.b->shared()->registration.identity.id, payload);
    // B answers each signal once, so iteration n waits for A's nth echo and only one signal is in
    // flight.
    relay.a_inbox->wait_for(++sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// Wall time is what counts, as this thread mostly sleeps while others work.
BENCHMARK(BM_RelayedRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawBeastEchoRoundTrip(benchmark::State& state) {
  RawEcho echo;
  for (auto _ : state) echo.round_trip(kPayloadText);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawBeastEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kBatch = 1000;

void BM_RelayedMessages(benchmark::State& state) {
  Relay relay(false);  // count what B receives from A
  const auto payload = proto::JsonValue(proto::JsonValue::Object{{"type", proto::JsonValue("bench")}});
  const auto to = relay.b->shared()->registration.identity.id;
  std::uint64_t received = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)mesh::signaling_send_signal(*relay.a, to, payload);
    // The target grows by a batch each time: 1000, 2000, 3000.
    received += kBatch;
    relay.b_inbox->wait_for(received);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_RelayedMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawBeastEchoMessages(benchmark::State& state) {
  RawEcho echo;
  for (auto _ : state) {
    // No echo is read until the whole batch is written, so unread echoes pile up in the socket
    // buffers. Raise the batch or text size with care: once those fill, the server's write blocks,
    // it stops reading, and this write blocks too.
    for (int i = 0; i < kBatch; ++i) echo.client->write(asio::buffer(kPayloadText));
    for (int i = 0; i < kBatch; ++i) {
      echo.buffer.consume(echo.buffer.size());
      echo.client->read(echo.buffer);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_RawBeastEchoMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
