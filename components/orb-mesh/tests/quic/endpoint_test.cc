// Two endpoints on an in-memory datagram pair: the handshake with raw keys both ways
// and its refusals, streams in both directions, resets and stops, flow control held by
// a reader that stops, close on drop, 0-RTT resumption, a replayed first flight, a
// server that restarted, and the idle timeout.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orb/log/capture_sink.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;
using proto::IoErrorKind;

// Runs two QUIC endpoints on one io_context over an in-memory link and checks what each side sees.
// The fixture's start() builds the link and both endpoints from the fixture's keys, values and
// overrides, so a test that changes one of them has to call start() again. A test body is a
// coroutine driven by run_on; it usually gets its two connection handles from connected() and
// hands its findings back in a string or struct that is checked after run_on returns. Inside
// coroutines the checks are EXPECT_ ones, because ASSERT_ expands to a plain return, which a
// coroutine may not contain. The keys and the session store outlive start(), which lets a ticket
// from one server be tried against the next.
const udp::endpoint kClientAddress(asio::ip::make_address("198.18.0.11"), 40001);
const udp::endpoint kServerAddress(asio::ip::make_address("198.18.0.12"), 40002);

// Views the text without copying it, so the text must outlive the span. A temporary passed
// straight into an awaited write is fine, since it lives to the end of the full expression,
// suspension included.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Suspends only the calling coroutine. Both endpoints run on the same context as the test body, so
// a loop that polls for a condition must pause between checks or their work would never get a
// turn.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Everything up to the stream's end, or the failure's kind and text.
asio::awaitable<std::string> read_all(QuicRecvStream& stream) {
  // Returned only at a clean end of stream. On a failure these bytes are dropped and the result is
  // the failure text alone, which is why tests can compare it with a "failed ..." string.
  std::string got;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto read = co_await stream.read(buffer);
    if (!read) {
      co_return "failed " + std::string(proto::io_error_kind_name(read.error().kind())) + ": " +
          read.error().display();
    }
    // The buffer is never empty, so a read of zero bytes can only mean the end of the stream.
    if (*read == 0) co_return got;
    got.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
}

// SetUp runs start() once with the default values. Tests that need other keys, values or link
// faults change the members and call start() again, which discards that first pair of endpoints.
class QuicEndpointPair : public ::testing::Test {
 public:
  void SetUp() override { start(); }

  // Can be called any number of times: the old endpoints are released, then a new link, server
  // configuration and endpoint pair take their place. The keys, the session store and the context
  // carry over.
  void start(MemoryLinkFaults faults = {}) {
    client_endpoint.reset();
    server_endpoint.reset();
    auto pair = memory_datagram_pair(context.get_executor(), kClientAddress, kServerAddress, faults);
    link = pair.control;
    auto server_config = quic_server_config_build(server_key);
    // In this helper a failed ASSERT_ leaves start() only; the test that called it goes on
    // running.
    ASSERT_TRUE(server_config) << server_config.error().display();
    server_config_ = *server_config;
    // The overrides are copied into the configuration here, so setting server_expects or
    // server_alpn after start() has no effect on the running server. An empty server_expects pins
    // no client key.
    server_config_->check.expected_peer_key = server_expects;
    server_config_->alpn_override = server_alpn;
    auto server = QuicEndpoint::create(context.get_executor(), std::move(pair.second),
                                       server_config_, values);
    ASSERT_TRUE(server);
    server_endpoint = *server;
    auto recording = std::make_unique<RecordingSocket>(std::move(pair.first));
    // Taken before the unique_ptr is moved into the client endpoint, which owns the recorder from
    // then on. The raw pointer is good only as long as that endpoint's socket lives, and the next
    // start() replaces it.
    client_socket = recording.get();
    // The null is in the place where the server passes its configuration: this endpoint dials and
    // has nothing to accept with.
    auto client = QuicEndpoint::create(context.get_executor(), std::move(recording), nullptr, values);
    ASSERT_TRUE(client);
    client_endpoint = *client;
  }

  std::shared_ptr<QuicClientConfig> client_config(std::optional<QuicKey> expected) {
    // Every configuration made here shares one session store, so a ticket that one dial brings in
    // is found by a later dial that has a configuration of its own.
    auto config = quic_client_config_new(client_key, expected, QuicResumption::PerPeer, sessions);
    EXPECT_TRUE(config);
    return *config;
  }

  // Derived from the current key at each call, so a test that swaps server_key before start() gets
  // the matching public key here.
  QuicKey server_public() const { return quic_public_key(server_key); }
  QuicKey client_public() const { return quic_public_key(client_key); }

  // A dial to the server that completes its handshake, and the server's side of it.
  asio::awaitable<std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>>>
  connected(QuicDialOptions options = {}) {
    // connect() returns before the handshake is done; its outcome comes from handshake(). That gap
    // is what the 0-RTT tests use, and why they dial by hand instead of going through this helper.
    auto dialed = client_endpoint->connect(kServerAddress, client_config(server_public()), options);
    EXPECT_TRUE(dialed);
    // A null pair tells the caller that there is no connection. Callers that check it look at the
    // first handle only, as both are null together.
    if (!dialed) co_return std::pair{nullptr, nullptr};
    auto proven = co_await (*dialed)->handshake();
    EXPECT_TRUE(proven) << proven.error().display();
    // Accepted after the client's handshake has completed, so the connection taken from the server
    // is the one just dialed, provided no earlier connection is still waiting to be accepted.
    auto accepted = co_await server_endpoint->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return std::pair{nullptr, nullptr};
    co_return std::pair{*dialed, *accepted};
  }

  // A connected pair with one stream open on both sides: `first` went out on it and
  // the server accepted it.
  struct OpenStream {
    // The connection handles travel with the stream halves, so the connection stays up for as long
    // as the test body keeps this struct.
    std::shared_ptr<QuicConnection> client;
    std::shared_ptr<QuicConnection> server;
    QuicStreamPair dialed;
    QuicStreamPair accepted;
  };
  asio::awaitable<std::optional<OpenStream>> stream_with(std::string_view first) {
    auto [client, server] = co_await connected();
    if (!client) co_return std::nullopt;
    auto stream = co_await client->open_bidi_stream();
    if (!stream) co_return std::nullopt;
    // The write has to come before the accept: in QUIC opening a stream sends nothing, and the
    // peer learns of it from the first frame that names it. These bytes stay unread, so the first
    // read on the accepted side returns them.
    EXPECT_TRUE(co_await stream->send->write(bytes_of(first)));
    auto incoming = co_await server->accept_bidi_stream();
    if (!incoming) co_return std::nullopt;
    co_return OpenStream{client, server, std::move(*stream), std::move(*incoming)};
  }

  // Declared first and therefore destroyed last: members go in reverse order, so the endpoints and
  // the link are gone before the context whose executor they were given.
  asio::io_context context;
  identity::DeviceSigningKey client_key = quic_test_key();
  identity::DeviceSigningKey server_key = quic_test_key();
  std::optional<QuicKey> server_expects;
  std::optional<std::vector<std::string>> server_alpn;
  // Handed to both endpoints by start(), so the two sides run with the same windows, bounds and
  // timeouts.
  QuicTransportValues values;
  // Not rebuilt by start(). A ticket from an earlier server is still in it afterwards, which the
  // restart test depends on.
  std::shared_ptr<PeerSessionStore> sessions = std::make_shared<PeerSessionStore>(16);
  std::shared_ptr<QuicServerConfig> server_config_;
  std::shared_ptr<QuicEndpoint> server_endpoint;
  std::shared_ptr<QuicEndpoint> client_endpoint;
  std::shared_ptr<MemoryLinkControl> link;
  RecordingSocket* client_socket = nullptr;
};

TEST_F(QuicEndpointPair, BothSidesLearnTheOthersKeyAndEchoOverAStream) {
  // The lambda is called in place and captures by reference. The closure is a temporary, but it
  // lives until run_on returns, so the coroutine's captures stay valid to its end.
  auto result = run_on(context, [&]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await connected();
    if (!client) co_return "no connection";
    EXPECT_EQ(client->peer_key(), server_public());
    // The server learns the client's key here although it was not told to expect a particular one.
    EXPECT_EQ(server->peer_key(), client_public());
    EXPECT_EQ(server->remote_address(), kClientAddress);

    auto stream = co_await client->open_bidi_stream();
    if (!stream) co_return "open: " + stream.error().display();
    EXPECT_TRUE(co_await stream->send->write(bytes_of("hello over quic")));
    // Ends the client's direction only. Without it read_all on the server would wait for more
    // bytes, and the answer, which is built from the whole request, would never be sent.
    EXPECT_TRUE(co_await stream->send->finish());
    auto incoming = co_await server->accept_bidi_stream();
    if (!incoming) co_return "accept stream: " + incoming.error().display();
    const std::string request = co_await read_all(*incoming->recv);
    EXPECT_TRUE(co_await incoming->send->write(bytes_of("answer to " + request)));
    EXPECT_TRUE(co_await incoming->send->finish());
    // Completes while the client has not read a byte yet: the acknowledgement comes from the
    // peer's endpoint, not from its reader. The short answer fits in the window, so nothing has to
    // be read to make room.
    co_await quic_wait_stream_acknowledged(*incoming->send);
    co_return co_await read_all(*stream->recv);
  }());
  EXPECT_EQ(result, "answer to hello over quic");
}

TEST_F(QuicEndpointPair, APeerResetReadsAsConnectionResetWithItsCode) {
  auto seen = run_on(context, [&]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await connected();
    auto stream = co_await client->open_bidi_stream();
    EXPECT_TRUE(co_await stream->send->write(bytes_of("partial")));
    auto incoming = co_await server->accept_bidi_stream();
    std::array<std::uint8_t, 1> one{};
    // Reading one byte proves that the stream was live on the server before the reset. value_or(0)
    // turns a failed read into a plain mismatch with 1 instead of an access to a value that is not
    // there.
    EXPECT_EQ((co_await incoming->recv->read(one)).value_or(0), 1u);
    // The code travels with the reset and comes back in the reader's error text as "(code 7)".
    stream->send->reset(7);
    co_return co_await read_all(*incoming->recv);
  }());
  // What arrived before the reset may still be read first.
  EXPECT_TRUE(seen.ends_with("failed ConnectionReset: the peer reset the stream (code 7)")) << seen;
}

TEST_F(QuicEndpointPair, APeerStopSurfacesAtTheWriter) {
  auto seen = run_on(context, [&]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await connected();
    auto stream = co_await client->open_bidi_stream();
    EXPECT_TRUE(co_await stream->send->write(bytes_of("first")));
    auto incoming = co_await server->accept_bidi_stream();
    incoming->recv->stop(9);
    // The stop has to cross the link first, so the early writes may still succeed. The loop goes
    // on until one fails, and gives up after 2000 tries, about two seconds of pauses.
    for (int i = 0; i < 2000; ++i) {
      auto wrote = co_await stream->send->write(bytes_of("more"));
      if (!wrote) {
        co_return std::string(proto::io_error_kind_name(wrote.error().kind())) + ": " +
            wrote.error().display();
      }
      co_await pause(std::chrono::milliseconds(1));
    }
    co_return "never stopped";
  }());
  EXPECT_TRUE(seen.starts_with("ConnectionReset: the peer stopped the stream")) << seen;
}

// A stop that reaches a writer with much in flight on a lossy link: the lost packets
// the library still resends point into the written buffers, which must live until the
// library is done with the stream (the sanitizer build catches a buffer freed early).
// The connection goes on carrying other streams.
TEST_F(QuicEndpointPair, AStopWithDataInFlightOnALossyLinkKeepsTheConnectionWorking) {
  // Replaces the faultless link that SetUp built, together with both endpoints, so the handshake
  // below already runs under loss.
  start(MemoryLinkFaults{0.15, std::chrono::milliseconds(5), 7});
  auto seen = run_on(context, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [client, server] = co_await connected();
    auto stream = co_await client->open_bidi_stream();
    EXPECT_TRUE(co_await stream->send->write(bytes_of("first")));
    auto incoming = co_await server->accept_bidi_stream();
    std::array<std::uint8_t, 1> one{};
    EXPECT_TRUE(co_await incoming->recv->read(one));
    std::string writer = "never stopped";
    bool stopped = false;
    for (int i = 0; i < 400; ++i) {
      // The stop comes just before the ninth write, when eight writes of 64 KiB, 512 KiB in all,
      // have been accepted. Stopping earlier would leave less data in flight to be resent.
      if (i == 8) {
        incoming->recv->stop(1);
        stopped = true;
      }
      // The vector is handed over, not viewed, so the test keeps no copy alive and the buffer's
      // lifetime is entirely the library's business. That is the lifetime this test is about.
      auto wrote = co_await stream->send->write_owned(
          std::vector<std::uint8_t>(64 * 1024, static_cast<std::uint8_t>(i)));
      if (!wrote) {
        writer = std::string(proto::io_error_kind_name(wrote.error().kind())) + ": " +
                 wrote.error().display();
        break;
      }
    }
    // Tells a writer that failed because of the stop from one that failed on its own during the
    // first eight writes.
    EXPECT_TRUE(stopped);
    // Opened on the same connection after the stop. If the stopped stream had damaged the
    // connection's state, this stream's bytes or its end would not arrive.
    auto second = co_await client->open_bidi_stream();
    EXPECT_TRUE(co_await second->send->write(bytes_of("still here")));
    EXPECT_TRUE(co_await second->send->finish());
    auto other = co_await server->accept_bidi_stream();
    EXPECT_TRUE(other);
    if (!other) co_return std::pair{writer, std::string("no second stream")};
    const std::string got = co_await read_all(*other->recv);
    co_await pause(std::chrono::milliseconds(300));  // resends of the stopped stream's data
    co_return std::pair{writer, got};
  }());
  EXPECT_TRUE(seen.first.starts_with("ConnectionReset: the peer stopped the stream")) << seen.first;
  EXPECT_EQ(seen.second, "still here");
}

TEST_F(QuicEndpointPair, DroppingTheLastHandleClosesTheConnectionForThePeer) {
  auto seen = run_on(context, [&]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await connected();
    // Here the server opens the stream, so this test also covers the direction from server to
    // client.
    auto stream = co_await server->open_bidi_stream();
    EXPECT_TRUE(co_await stream->send->write(bytes_of("x")));
    {
      auto incoming = co_await client->accept_bidi_stream();
      std::array<std::uint8_t, 1> one{};
      auto read = co_await incoming->recv->read(one);
      EXPECT_EQ(read.value_or(0), 1u);
      // This drops the named handle, but `incoming` still keeps the connection open. The close
      // happens at the end of the block, when the stream halves go as well.
      client.reset();  // the stream halves still hold the connection
    }
    const std::string after = co_await read_all(*stream->recv);
    // Both waits have to return although the server's connection handle and stream are still held
    // by this coroutine: a closed connection leaves the endpoint without waiting for its handles
    // to be dropped.
    co_await server_endpoint->wait_until_idle();
    co_await client_endpoint->wait_until_idle();
    co_return after;
  }());
  EXPECT_TRUE(seen.starts_with("failed NotConnected: the peer closed the connection")) << seen;
}

// Each case breaks one rule of the handshake; the dial fails as a failed handshake, the
// side that refused logs why, and the server never hands the connection on.
TEST_F(QuicEndpointPair, RefusedHandshakesFailTheDialAndNeverReachTheAcceptor) {
  struct Case {
    std::string name;
    // Runs before start(), because it changes keys and overrides that start() reads. The client's
    // configuration is built later, at the dial, from the keys as they are by then.
    std::function<void(QuicEndpointPair&)> arrange;
    std::function<std::shared_ptr<QuicClientConfig>(QuicEndpointPair&)> client;
    std::string role;    // of the refusal line; empty: no line expected
    std::string reason;  // of the refusal line
  };
  // A key that neither side holds. Each of the first two cases makes one side expect it, so the
  // key really presented cannot match.
  const auto other_key = quic_public_key(quic_test_key());
  // A case with an empty role asserts that no refused credential is logged at all: the dial fails
  // over a missing client key or over the protocol. The others name the side that has to log the
  // refusal, which is not always the side that dialed.
  const std::vector<Case> cases = {
      {"client expects another key", [](QuicEndpointPair&) {},
       [&](QuicEndpointPair& f) { return f.client_config(other_key); }, "client", "pin_mismatch"},
      {"server expects another key", [&](QuicEndpointPair& f) { f.server_expects = other_key; },
       [](QuicEndpointPair& f) { return f.client_config(f.server_public()); }, "server",
       "pin_mismatch"},
      {"client dials its own key",
       [](QuicEndpointPair& f) { f.server_key = f.client_key; },
       [](QuicEndpointPair& f) { return f.client_config(f.client_public()); }, "client",
       "self_handshake"},
      {"client presents no key", [](QuicEndpointPair&) {},
       [](QuicEndpointPair& f) {
         auto config = f.client_config(f.server_public());
         // Removes the client's key after the configuration was built, so everything else about
         // the dial is valid and only the missing credential can make it fail.
         config->credential = nullptr;
         return config;
       },
       "", ""},
      {"client presents only an X.509 certificate", [](QuicEndpointPair&) {},
       [](QuicEndpointPair& f) {
         auto config = f.client_config(f.server_public());
         config->x509_only = true;
         return config;
       },
       "server", "not_ed25519"},
      {"client offers another protocol", [](QuicEndpointPair&) {},
       [](QuicEndpointPair& f) {
         auto config = f.client_config(f.server_public());
         config->alpn_override = std::vector<std::string>{"other/1"};
         return config;
       },
       "", ""},
      {"client offers no protocol", [](QuicEndpointPair&) {},
       [](QuicEndpointPair& f) {
         auto config = f.client_config(f.server_public());
         // A list that is set but empty offers nothing. That differs from an unset override, with
         // which the ordinary dials in this file succeed.
         config->alpn_override = std::vector<std::string>{};
         return config;
       },
       "", ""},
      {"server answers with another protocol",
       [](QuicEndpointPair& f) { f.server_alpn = std::vector<std::string>{"other/1"}; },
       [](QuicEndpointPair& f) {
         auto config = f.client_config(f.server_public());
         // The client offers both names, so the two sides do have "other/1" in common. The dial
         // must fail all the same, because sharing some protocol is not enough.
         config->alpn_override = std::vector<std::string>{"veltrino/1", "other/1"};
         return config;
       },
       "", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Undoes what the case before arranged. The self-dial case copies the client's key into
    // server_key, and without a new key every later case would be a self-handshake too. No case
    // changes client_key, so it needs no reset.
    server_expects.reset();
    server_alpn.reset();
    server_key = quic_test_key();
    test.arrange(*this);
    start();
    // Lives for one turn of the loop, so a refusal logged in one case cannot satisfy the next.
    log::ScopedCapture capture;
    auto outcome = run_on(context, [&]() -> asio::awaitable<std::string> {
      auto dialed = client_endpoint->connect(kServerAddress, test.client(*this));
      if (!dialed) co_return dialed.error().display();
      auto proven = co_await (*dialed)->handshake();
      if (proven) co_return "handshake succeeded";
      // The client can know of the failure before the server has let go of its half. Waiting here
      // makes the connection count below a settled zero and not a race.
      co_await server_endpoint->wait_until_idle();
      co_return proven.error().display();
    }());
    EXPECT_TRUE(outcome.starts_with("QUIC handshake failed: ")) << outcome;
    const auto lines = capture.find("rejected QUIC peer credential");
    if (test.role.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // An assertion and not an expectation, since lines[0] is read next. It is allowed here
      // because this is the test body and not a coroutine; when it fails, the remaining cases do
      // not run.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      EXPECT_EQ(lines[0].target, "orb_mesh::connection::quic::config");
      EXPECT_EQ(lines[0].field("role"), test.role);
      EXPECT_EQ(lines[0].field("reason"), test.reason);
      if (test.reason == "pin_mismatch") {
        // Each key is logged in a form of 16 characters. A missing field becomes an empty string
        // of size 0 and fails here, and the last comparison makes sure that the two sides are not
        // the same key logged twice.
        EXPECT_EQ(lines[0].field("expected").value_or("").size(), 16u);
        EXPECT_EQ(lines[0].field("got").value_or("").size(), 16u);
        EXPECT_NE(lines[0].field("expected"), lines[0].field("got"));
      }
    }
    EXPECT_EQ(server_endpoint->connection_count(), 0u);
  }
}

// The first dial brings a ticket; the second resumes it with 0-RTT and its early bytes
// arrive; a byte-identical replay of that flight delivers no early byte.
TEST_F(QuicEndpointPair, ASecondDialResumesWithZeroRttAndAReplayDeliversNothingEarly) {
  struct Seen {
    // The defaults are the opposite of what the checks expect, so a value that never gets set
    // fails the test instead of passing by chance.
    bool first_zero_rtt = true;
    bool second_zero_rtt = false;
    std::string early_read;
    std::string outcome;
    std::uint64_t early_after_dial = 0;
    std::uint64_t early_after_replay = 0;
  };
  auto seen = run_on(context, [&]() -> asio::awaitable<Seen> {
    Seen seen;
    {
      // Asks for 0-RTT on the very first dial too. With no ticket in the store it cannot be
      // granted, and the dial has to fall back to a full handshake without an error.
      auto [client, server] = co_await connected(QuicDialOptions{true, std::nullopt});
      seen.first_zero_rtt = client->zero_rtt();
      // The ticket comes after the handshake; one round trip lets it land.
      auto stream = co_await client->open_bidi_stream();
      EXPECT_TRUE(co_await stream->send->write(bytes_of("ping")));
      EXPECT_TRUE(co_await stream->send->finish());
      auto incoming = co_await server->accept_bidi_stream();
      EXPECT_EQ(co_await read_all(*incoming->recv), "ping");
      // Polls for the ticket for about a second at most, as nothing signals its arrival. The
      // connection has to stay open meanwhile, so the loop sits inside the block that holds the
      // handles.
      for (int i = 0; i < 500 && sessions->size() == 0; ++i) co_await pause(std::chrono::milliseconds(2));
    }
    EXPECT_GT(sessions->size(), 0u);
    // The first connection must be gone from the server before the second dial, so that the accept
    // and the byte counts below belong to the second one.
    co_await server_endpoint->wait_until_idle();

    // Switched on only now, so the recording starts with the first datagram of the resumed dial.
    client_socket->recording = true;
    {
      auto dialed = client_endpoint->connect(kServerAddress, client_config(server_public()),
                                             QuicDialOptions{true, std::nullopt});
      EXPECT_TRUE(dialed);
      auto client = *dialed;
      // Read straight after connect(), with nothing awaited in between: the client decides on
      // 0-RTT from its own ticket before the server has answered.
      seen.second_zero_rtt = client->zero_rtt();
      auto stream = co_await client->open_bidi_stream();
      // Written before any handshake result is awaited. This is what makes the bytes early data;
      // awaiting handshake() first would turn them into ordinary stream data.
      EXPECT_TRUE(co_await stream->send->write(bytes_of("early offer")));
      EXPECT_TRUE(co_await stream->send->finish());
      auto outcome = co_await client->early_data_outcome();
      seen.outcome = outcome ? std::string(early_data_outcome_name(*outcome)) : outcome.error().display();
      auto accepted = co_await server_endpoint->accept();
      EXPECT_TRUE(accepted);
      auto incoming = co_await (*accepted)->accept_bidi_stream();
      seen.early_read = co_await read_all(*incoming->recv);
      co_await quic_wait_stream_acknowledged(*stream->send);
      // Turned off before the handles drop at the end of the block, so the packets that close the
      // connection stay out of the replay.
      client_socket->recording = false;
    }
    co_await server_endpoint->wait_until_idle();
    // Read once the server is idle, so no late packet of the real dial can move the counter. Only
    // the difference between this reading and the one after the replay matters.
    seen.early_after_dial = server_endpoint->stream_bytes_received();
    for (const auto& datagram : *client_socket->recorded) {
      // Fed straight into the server under the client's address, bypassing the link and the client
      // endpoint, so the server sees the same bytes from the same source once more.
      server_endpoint->receive_datagram(kClientAddress, datagram);
    }
    // A replay that is ignored gives no signal to wait for. The pause gives the server time to
    // deliver early bytes if it were going to.
    co_await pause(std::chrono::milliseconds(50));
    seen.early_after_replay = server_endpoint->stream_bytes_received();
    co_return seen;
  }());
  EXPECT_FALSE(seen.first_zero_rtt);
  EXPECT_TRUE(seen.second_zero_rtt);
  EXPECT_EQ(seen.outcome, "Accepted");
  EXPECT_EQ(seen.early_read, "early offer");
  // Keeps the next check meaningful: two equal readings prove nothing if the counter never moved.
  EXPECT_GT(seen.early_after_dial, 0u);
  EXPECT_EQ(seen.early_after_replay, seen.early_after_dial);
}

// A restarted server cannot read the old ticket: the early stream fails with its
// writes and waits, and the same bytes sent again over the established connection
// arrive whole.
TEST_F(QuicEndpointPair, AfterAServerRestartTheEarlyStreamsFailAndTheResentDataArrives) {
  struct Seen {
    bool zero_rtt = false;
    std::string outcome;
    std::string early_write;
    std::string resent;
    std::string early_flags;  // the refused stream's, then the one opened after
  };
  auto seen = run_on(context, [&]() -> asio::awaitable<Seen> {
    Seen seen;
    {
      auto [client, server] = co_await connected(QuicDialOptions{true, std::nullopt});
      auto stream = co_await client->open_bidi_stream();
      EXPECT_TRUE(co_await stream->send->write(bytes_of("ping")));
      EXPECT_TRUE(co_await stream->send->finish());
      auto incoming = co_await server->accept_bidi_stream();
      EXPECT_EQ(co_await read_all(*incoming->recv), "ping");
      for (int i = 0; i < 500 && sessions->size() == 0; ++i) co_await pause(std::chrono::milliseconds(2));
    }
    co_return seen;
  }());
  // Checked between the two runs, outside any coroutine, where ASSERT_ may be used. Without a
  // ticket the second dial would not try 0-RTT and the rest of the test would say nothing.
  ASSERT_GT(sessions->size(), 0u);
  start();  // a new server configuration: a new ticket key
  seen = run_on(context, [&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto dialed = client_endpoint->connect(kServerAddress, client_config(server_public()),
                                           QuicDialOptions{true, std::nullopt});
    EXPECT_TRUE(dialed);
    auto client = *dialed;
    // True even though the server will refuse: it says that the client sent early data, not that
    // the server took it. The verdict comes from early_data_outcome().
    seen.zero_rtt = client->zero_rtt();
    auto early = co_await client->open_bidi_stream();
    EXPECT_TRUE(co_await early->send->write(bytes_of("early offer")));
    auto outcome = co_await client->early_data_outcome();
    seen.outcome = outcome ? std::string(early_data_outcome_name(*outcome)) : outcome.error().display();
    // The connection survives the refusal, but the stream opened before it does not, so this write
    // reports the refusal instead of moving over to the established connection.
    auto failed_write = co_await early->send->write(bytes_of("more"));
    seen.early_write = failed_write ? "written" : failed_write.error().display();
    co_await quic_wait_stream_acknowledged(*early->send);  // ends: the stream is gone

    seen.early_flags = std::string(early->send->early() ? "early" : "late");
    auto again = co_await client->open_bidi_stream();
    EXPECT_TRUE(again);
    seen.early_flags += again->send->early() ? " early" : " late";
    // Sending again is up to the caller; the refused bytes are not carried over to the new stream.
    EXPECT_TRUE(co_await again->send->write(bytes_of("early offer")));
    EXPECT_TRUE(co_await again->send->finish());
    auto accepted = co_await server_endpoint->accept();
    auto incoming = co_await (*accepted)->accept_bidi_stream();
    // Both streams were given the same text, but only the second was finished. A clean end after
    // "early offer" therefore shows that the server was handed the new stream and not the refused
    // one.
    seen.resent = co_await read_all(*incoming->recv);
    co_return seen;
  }());
  EXPECT_TRUE(seen.zero_rtt);
  EXPECT_EQ(seen.outcome, "Rejected");
  EXPECT_EQ(seen.early_write, "the peer refused the 0-RTT data");
  EXPECT_EQ(seen.resent, "early offer");
  EXPECT_EQ(seen.early_flags, "early late");
}

TEST_F(QuicEndpointPair, AQuietConnectionOutlivesItsIdleTimeoutAndACutOneIsReapedOnBothSides) {
  // The idle timeout is 300 ms and the keep-alive 80 ms, so three keep-alives, at 80, 160 and 240
  // ms, fit into one timeout. Were the keep-alive the longer one, the quiet connection would die
  // during the pause.
  values.idle_timeout = std::chrono::milliseconds(300);
  values.keep_alive = std::chrono::milliseconds(80);
  start();
  auto seen = run_on(context, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [client, server] = co_await connected();
    auto stream = co_await client->open_bidi_stream();
    EXPECT_TRUE(co_await stream->send->write(bytes_of("x")));
    auto incoming = co_await server->accept_bidi_stream();
    co_await pause(std::chrono::milliseconds(1000));  // more than three idle timeouts
    EXPECT_EQ(client_endpoint->connection_count(), 1u);
    EXPECT_EQ(server_endpoint->connection_count(), 1u);
    // From here every datagram is lost, so neither side can tell the other that it is closing.
    // Each has to notice the silence through its own timer, and both report a timeout.
    link->set_loss(1.0);
    const std::string client_side = co_await read_all(*stream->recv);
    std::array<std::uint8_t, 1> one{};
    // The "x" arrived before the cut and is still handed out first; the failure comes only after
    // the data that was already received.
    EXPECT_TRUE(co_await incoming->recv->read(one));
    const std::string server_side = co_await read_all(*incoming->recv);
    co_return std::pair{client_side, server_side};
  }());
  EXPECT_EQ(seen.first, "failed NotConnected: the connection timed out");
  EXPECT_EQ(seen.second, "failed NotConnected: the connection timed out");
}

TEST_F(QuicEndpointPair, AReaderThatStopsReadingHoldsTheWriterAtTheWindow) {
  // The reader takes nothing until the writer is held, so no window grows: the peer
  // may send exactly the smaller of its stream and connection windows.
  struct Case {
    // The smaller window decides how much the peer may send, so the first two cases make each
    // window the smaller one in turn.
    const char* name;
    std::uint64_t stream_window;
    std::uint64_t connection_window;
    std::size_t send_bound;
  };
  const QuicTransportValues defaults = quic_transport_values_default();
  const Case cases[] = {
      {"the stream window binds", 64 * 1024, 1 << 20, 128 * 1024},
      {"the connection window binds", 1 << 20, 96 * 1024, 64 * 1024},
      {"the service's own values", defaults.stream_window, defaults.connection_window,
       defaults.send_bound},
  };
  constexpr std::size_t kPiece = 16 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    values = defaults;
    values.stream_window = c.stream_window;
    // Lifts the ceiling along with the window, so that a case whose window is above the default
    // maximum does not start out larger than it may become.
    values.max_stream_window = std::max(c.stream_window, defaults.max_stream_window);
    values.connection_window = c.connection_window;
    values.max_connection_window = std::max(c.connection_window, defaults.max_connection_window);
    values.send_bound = c.send_bound;
    start();
    const std::uint64_t window = std::min(c.stream_window, c.connection_window);
    // Far more than the window and the bound together: a writer that is not held
    // finishes it while nobody reads.
    const std::size_t total = 4 * (window + c.send_bound);
    struct Held {
      QuicSendProgress progress;
      std::uint64_t delivered = 0;
      bool writer_done = false;
      std::uint64_t read_total = 0;
      std::size_t mismatches = 0;
    };
    auto held = run_on(
        context,
        [&]() -> asio::awaitable<Held> {
          Held result;
          auto [client, server] = co_await connected();
          if (!client) co_return result;
          auto stream = co_await client->open_bidi_stream();
          // These three are shared by reference with the writer coroutine below, so this body has
          // to outlast it.
          std::size_t written = 0;
          bool in_write = false;
          bool done = false;
          // The lambda itself is passed, not the awaitable it returns. co_spawn then keeps the
          // closure, and with it the captured references, for as long as the detached coroutine
          // runs.
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [&]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> piece(kPiece);
                while (written < total) {
                  for (std::size_t i = 0; i < piece.size(); ++i) {
                    // The byte's value depends on its offset in the stream: offset 1 gives 7, and
                    // offset 37 gives 259, cut to 3. The reader recomputes it from its own count,
                    // so a lost, repeated or moved run of bytes shows up as mismatches.
                    piece[i] = static_cast<std::uint8_t>((written + i) * 7);
                  }
                  // Raised only around the write, so the poller below can tell a writer suspended
                  // inside a write from one that is between two writes.
                  in_write = true;
                  auto wrote = co_await stream->send->write(piece);
                  in_write = false;
                  if (!wrote) break;
                  written += *wrote;
                }
                co_await stream->send->finish();
                done = true;
              },
              asio::detached);
          auto incoming = co_await server->accept_bidi_stream();
          // Held: suspended in a write with the send bound unacknowledged and
          // everything the window let through acknowledged; only credit from the
          // reader can move it on from here.
          const auto held_now = [&] {
            const auto progress = stream->send->progress();
            // In the first case this is true once 64 KiB are acknowledged and at least 128 KiB
            // more are written without an acknowledgement. The first half alone would be met while
            // the writer is still filling its bound.
            return in_write && progress.acknowledged >= window &&
                   progress.written - progress.acknowledged >= c.send_bound;
          };
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!done && std::chrono::steady_clock::now() < deadline && !held_now()) {
            co_await pause(std::chrono::milliseconds(2));
          }
          // Both readings are taken before the first read, because reading hands credit back to
          // the writer and would move the numbers.
          result.progress = stream->send->progress();
          result.delivered = server_endpoint->stream_bytes_received();
          result.writer_done = done;
          std::array<std::uint8_t, 65536> buffer{};
          for (;;) {
            auto read = co_await incoming->recv->read(buffer);
            if (!read || *read == 0) break;
            for (std::size_t i = 0; i < *read; ++i) {
              if (buffer[i] != static_cast<std::uint8_t>((result.read_total + i) * 7)) {
                ++result.mismatches;
              }
            }
            result.read_total += *read;
          }
          co_return result;
        }(),
        std::chrono::seconds(90));
    EXPECT_FALSE(held.writer_done);
    // The peer took exactly its window and acknowledged it; not a byte more went.
    EXPECT_EQ(held.progress.sent, window);
    EXPECT_EQ(held.progress.acknowledged, window);
    EXPECT_EQ(held.delivered, window);
    // The writer stopped at the send bound past that, within one write.
    EXPECT_LT(held.progress.written - held.progress.acknowledged, c.send_bound + kPiece);
    // Reading again lets everything through, whole.
    EXPECT_EQ(held.read_total, total);
    EXPECT_EQ(held.mismatches, 0u);
  }
}

// Writes `total` bytes in `piece`-sized writes, finishes, and counts itself in `done`.
asio::awaitable<void> write_in_pieces(QuicSendStream& send, std::size_t total, std::size_t piece,
                                      std::size_t& done) {
  const std::vector<std::uint8_t> bytes(piece, 7);
  // Counts what was asked for, not what each write reports, so `total` has to be a multiple of
  // `piece`; otherwise the last write would go past it.
  for (std::size_t written = 0; written < total; written += piece) {
    if (!co_await send.write(bytes)) break;
  }
  co_await send.finish();
  // Reached after a failed write as well. The count says that the writer has ended, and only the
  // byte totals show that it succeeded.
  ++done;
}

// Reads to the end, adding what it read to `total`, and counts itself in `done`.
asio::awaitable<void> read_to_end(std::unique_ptr<QuicRecvStream> recv, std::uint64_t& total,
                                  std::size_t& done) {
  // The coroutine owns its receive half, so the stream stays readable until the loop ends,
  // whatever the spawner does with its own handle. `total` may be shared by several readers, as it
  // is only added to.
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    auto read = co_await recv->read(buffer);
    if (!read || *read == 0) break;
    total += *read;
  }
  ++done;
}

TEST_F(QuicEndpointPair, SeveralWritersTogetherStopAtTheConnectionsSendBound) {
  // Three streams write while nobody reads: once the connection window is spent, the
  // bytes they hold unacknowledged together stay within the connection's bound, not
  // three times a stream's.
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kStreams = 3;
  const QuicTransportValues defaults = quic_transport_values_default();
  values = defaults;
  // Far above the connection window of 128 KiB, so no single stream's window can be what holds the
  // writers.
  values.stream_window = 1 << 20;
  values.connection_window = 128 * 1024;
  values.max_connection_window = 128 * 1024;
  // Each stream alone could hold 96 KiB, 288 KiB for the three. The connection's 128 KiB is lower,
  // so the shared bound must be the one that stops them.
  values.send_bound = 96 * 1024;
  values.connection_send_bound = 128 * 1024;
  start();
  // 4 * (128 + 96) = 896 KiB for each stream, 56 pieces of 16 KiB, which is well past what the
  // bounds let through without a reader.
  const std::size_t per_stream = 4 * (values.connection_window + values.send_bound);
  struct Held {
    std::uint64_t held_together = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t read_total = 0;
    std::size_t writers_done = 0;
  };
  auto held = run_on(
      context,
      [&]() -> asio::awaitable<Held> {
        Held result;
        auto [client, server] = co_await connected();
        if (!client) co_return result;
        // Reserved: the writers hold references into it.
        std::vector<std::optional<QuicStreamPair>> streams;
        streams.reserve(kStreams);
        std::size_t done = 0;
        for (std::size_t n = 0; n < kStreams; ++n) {
          auto opened = co_await client->open_bidi_stream();
          if (!opened) co_return result;
          streams.emplace_back(std::move(*opened));
          asio::co_spawn(co_await asio::this_coro::executor,
                         write_in_pieces(*streams.back()->send, per_stream, kPiece, done),
                         asio::detached);
        }
        // Sums over all streams, because both the connection window and the connection send bound
        // are shared: how they are split between the streams is left open.
        const auto totals = [&] {
          std::uint64_t unacknowledged = 0, acknowledged = 0;
          for (const auto& stream : streams) {
            const auto progress = stream->send->progress();
            unacknowledged += progress.written - progress.acknowledged;
            acknowledged += progress.acknowledged;
          }
          return std::pair{unacknowledged, acknowledged};
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Goes on until both hold: 128 KiB unacknowledged and 128 KiB acknowledged. With only the
        // first, the window might not be spent yet, and the writers would move on as
        // acknowledgements came in.
        while (std::chrono::steady_clock::now() < deadline &&
               (totals().first < values.connection_send_bound ||
                totals().second < values.connection_window)) {
          co_await pause(std::chrono::milliseconds(2));
        }
        // A moment more: a writer the bound does not hold would go on writing.
        co_await pause(std::chrono::milliseconds(50));
        std::tie(result.held_together, result.acknowledged) = totals();
        // Every stream is read at once: one left unread would hold the others' credit.
        std::size_t readers_done = 0;
        for (std::size_t n = 0; n < kStreams; ++n) {
          auto incoming = co_await server->accept_bidi_stream();
          if (!incoming) co_return result;
          asio::co_spawn(co_await asio::this_coro::executor,
                         read_to_end(std::move(incoming->recv), result.read_total, readers_done),
                         asio::detached);
        }
        const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits for the writers as well as the readers, since the spawned writers refer to
        // `streams` and `done`, which belong to this coroutine.
        while (std::chrono::steady_clock::now() < end_by &&
               (readers_done < kStreams || done < kStreams)) {
          co_await pause(std::chrono::milliseconds(2));
        }
        result.writers_done = done;
        co_return result;
      }(),
      std::chrono::seconds(90));
  EXPECT_GE(held.held_together, values.connection_send_bound);
  // Each of the three writers may pass the bound by less than one piece: 128 + 3 * 16 = 176 KiB,
  // still clear of the 288 KiB that three separate stream bounds would allow.
  EXPECT_LT(held.held_together, values.connection_send_bound + kStreams * kPiece);
  EXPECT_EQ(held.acknowledged, values.connection_window);
  EXPECT_EQ(held.read_total, kStreams * per_stream);
  EXPECT_EQ(held.writers_done, kStreams);
}

// Reads to the end, each read's stream and byte count logged in arrival order; counts a
// byte that is not `fill` in `foreign`.
asio::awaitable<void> read_logging(std::unique_ptr<QuicRecvStream> recv, std::size_t index,
                                   std::uint8_t fill, std::vector<std::size_t>& arrivals,
                                   std::uint64_t& total, std::size_t& foreign, std::size_t& done) {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    auto read = co_await recv->read(buffer);
    if (!read || *read == 0) break;
    // One entry for each read that brought bytes, whatever its size. All readers append to the
    // same list, so it records how the streams' reads interleave.
    arrivals.push_back(index);
    total += *read;
    foreign += static_cast<std::size_t>(
        std::count_if(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read),
                      [fill](std::uint8_t byte) { return byte != fill; }));
  }
  // Counted after a failure too, so the test checks the byte totals as well as the number of
  // finished readers.
  ++done;
}

TEST_F(QuicEndpointPair, StreamsWithBytesQueuedTogetherTakeTurns) {
  // Two streams queue 2 MiB each before anything is sent. Neither waits for the other
  // to end: their bytes reach the peer in many alternating runs, each stream's whole and
  // its own.
  constexpr std::size_t kTotal = 2 << 20;
  constexpr std::size_t kPiece = 256 * 1024;
  start();
  struct Seen {
    std::vector<std::size_t> arrivals;
    std::array<std::uint64_t, 2> totals{};
    std::array<std::size_t, 2> foreign{};
    std::size_t readers_done = 0;
  };
  auto seen = run_on(
      context,
      [&]() -> asio::awaitable<Seen> {
        Seen result;
        auto [client, server] = co_await connected();
        if (!client) co_return result;
        auto a = co_await client->open_bidi_stream();
        auto b = co_await client->open_bidi_stream();
        if (!a || !b) co_return result;
        // Queued one after the other with no wait between: nothing leaves before all is
        // queued.
        const std::vector<std::uint8_t> a_piece(kPiece, 'a');
        const std::vector<std::uint8_t> b_piece(kPiece, 'b');
        for (std::size_t written = 0; written < kTotal; written += kPiece) {
          EXPECT_TRUE(co_await a->send->write(a_piece));
        }
        for (std::size_t written = 0; written < kTotal; written += kPiece) {
          EXPECT_TRUE(co_await b->send->write(b_piece));
        }
        EXPECT_TRUE(co_await a->send->finish());
        EXPECT_TRUE(co_await b->send->finish());
        for (std::size_t n = 0; n < 2; ++n) {
          auto incoming = co_await server->accept_bidi_stream();
          if (!incoming) co_return result;
          // The stream is matched by its id, not by the order of acceptance, so the test does not
          // rely on which stream the server sees first.
          const std::size_t index = incoming->recv->id() == a->send->id() ? 0 : 1;
          asio::co_spawn(co_await asio::this_coro::executor,
                         read_logging(std::move(incoming->recv), index, index == 0 ? 'a' : 'b',
                                      result.arrivals, result.totals[index],
                                      result.foreign[index], result.readers_done),
                         asio::detached);
        }
        // Ends after 60 seconds, before run_on's 90, so a stalled stream shows up as wrong totals
        // and not as a run cut short.
        const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end_by && result.readers_done < 2) {
          co_await pause(std::chrono::milliseconds(2));
        }
        co_return result;
      }(),
      std::chrono::seconds(90));
  EXPECT_EQ(seen.readers_done, 2u);
  EXPECT_EQ(seen.totals[0], kTotal);
  EXPECT_EQ(seen.totals[1], kTotal);
  EXPECT_EQ(seen.foreign[0], 0u);
  EXPECT_EQ(seen.foreign[1], 0u);
  std::size_t switches = 0;
  for (std::size_t n = 1; n < seen.arrivals.size(); ++n) {
    // Adds one whenever a read belongs to another stream than the read before it: arrivals 0, 0,
    // 1, 1, 0 give two switches. Starting at 1 keeps an empty list at zero switches.
    switches += seen.arrivals[n] != seen.arrivals[n - 1];
  }
  // Runs of one stream's bytes alternate all through: one stream sent whole first
  // would switch once.
  EXPECT_GE(switches, 8u);
}

TEST_F(QuicEndpointPair, AClientGoneBeforeTheServerReadsStillLeavesItsBytesReadable) {
  auto seen = run_on(context, [&]() -> asio::awaitable<std::string> {
    {
      auto dialed = client_endpoint->connect(kServerAddress, client_config(server_public()));
      auto connection = *dialed;
      EXPECT_TRUE(co_await connection->handshake());
      auto stream = co_await connection->open_bidi_stream();
      EXPECT_TRUE(co_await stream->send->write(bytes_of("z")));
      EXPECT_TRUE(co_await stream->send->finish());
      // Without this wait the close at the end of the block could overtake the data. Once it
      // returns, the byte and the stream's end have reached the server.
      co_await quic_wait_stream_acknowledged(*stream->send);
    }
    co_await client_endpoint->wait_until_idle();
    // Accepted only after the client has closed and gone idle. The server still has to hand over
    // the connection, and the stream with its byte, to an acceptor that comes late.
    auto accepted = co_await server_endpoint->accept();
    if (!accepted) co_return accepted.error().display();
    auto incoming = co_await (*accepted)->accept_bidi_stream();
    if (!incoming) co_return incoming.error().display();
    co_return co_await read_all(*incoming->recv);
  }());
  EXPECT_EQ(seen, "z");
}

// Reads of every size, each waiting before the bytes come: what lands in a waiting
// read's buffer and what spills past it arrive in the order written, nothing twice.
TEST_F(QuicEndpointPair, WaitingReadsOfAnySizeGetTheBytesInOrder) {
  std::string written;
  // Builds "0,1,2,..." up to at least 200 KiB. The numbers keep rising, so a piece that is lost,
  // doubled or swapped changes the text.
  for (int i = 0; written.size() < 200 * 1024; ++i) written += std::to_string(i) + ",";
  // The smallest size splits every write over many reads; the largest holds more than the whole
  // text, so no read is ever limited by its buffer.
  const std::size_t read_sizes[] = {1, 7, 1500, 4096, 300 * 1024};
  for (const std::size_t read_size : read_sizes) {
    SCOPED_TRACE(read_size);
    start();
    auto got = run_on(context, [&]() -> asio::awaitable<std::string> {
      auto open = co_await stream_with("<");
      if (!open) co_return "no stream";
      auto& stream = open->dialed;
      auto& incoming = open->accepted;
      std::string received;
      std::vector<std::uint8_t> buffer(read_size);
      // Each write goes out only after the read before it is waiting.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            // Pieces of 10,000 bytes; substr shortens the last one by itself. Most of the read
            // sizes are no divisor of that, so the ends of reads and writes fall in different
            // places.
            for (std::size_t offset = 0; offset < written.size(); offset += 10'000) {
              co_await pause(std::chrono::milliseconds(1));
              const auto piece = std::string_view(written).substr(offset, 10'000);
              EXPECT_TRUE(co_await stream.send->write(bytes_of(piece)));
            }
            EXPECT_TRUE(co_await stream.send->finish());
          },
          asio::detached);
      for (;;) {
        auto read = co_await incoming.recv->read(buffer);
        if (!read) co_return "failed: " + read.error().display();
        if (*read == 0) break;
        received.append(reinterpret_cast<const char*>(buffer.data()), *read);
      }
      co_return received;
    }());
    // The "<" that stream_with sent to open the stream is still unread when the loop starts, so it
    // comes before the text.
    EXPECT_EQ(got, "<" + written);
  }
}

// A read cancelled while it waits takes its buffer back: the bytes that come later are
// never written into it and the next read gets them all.
TEST_F(QuicEndpointPair, ACancelledReadsBufferStaysUntouched) {
  auto seen = run_on(context, [&]() -> asio::awaitable<std::string> {
    auto open = co_await stream_with("a");
    if (!open) co_return "no stream";
    auto& stream = open->dialed;
    auto& incoming = open->accepted;
    std::array<std::uint8_t, 1> first{};
    // Takes the only byte that has been sent, so the next read finds nothing and has to wait.
    EXPECT_EQ((co_await incoming.recv->read(first)).value_or(0), 1u);

    // Filled with dots so that a byte written into it later can be seen.
    std::vector<std::uint8_t> abandoned(64, '.');
    asio::cancellation_signal cancel;
    bool ended = false;
    // The read runs as its own operation with a cancellation slot, so it can be cancelled without
    // ending the test body. `abandoned` has to stay alive in this frame, as the read was given a
    // view of it.
    asio::co_spawn(co_await asio::this_coro::executor,
                   incoming.recv->read(abandoned),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr, QuicIoResult<std::size_t>) { ended = true; }));
    // Lets the read start and begin to wait. Cancelling earlier would not cover a buffer that is
    // already registered with the stream.
    co_await pause(std::chrono::milliseconds(5));
    // Terminal is the type of cancellation that coroutines started with co_spawn react to by
    // default.
    cancel.emit(asio::cancellation_type::terminal);
    while (!ended) co_await pause(std::chrono::milliseconds(1));

    EXPECT_TRUE(co_await stream.send->write(bytes_of("bcd")));
    EXPECT_TRUE(co_await stream.send->finish());
    // The bytes arrive while no read waits.
    co_await quic_wait_stream_acknowledged(*stream.send);
    const std::string rest = co_await read_all(*incoming.recv);
    // The first four bytes of the buffer, then what the next read got. Had the late bytes gone
    // into the abandoned buffer, the result would begin with "bcd." and not with four dots.
    co_return std::string(abandoned.begin(), abandoned.end()).substr(0, 4) + rest;
  }());
  EXPECT_EQ(seen, "....bcd");
}

// A write held at its stream's send bound (the reader takes nothing, so nothing more is
// acknowledged) and a read waiting on that stream for bytes that never come: whatever
// ends the stream or its connection wakes both with their failure.
TEST_F(QuicEndpointPair, WaitsHeldOnAStreamAreWokenByWhatEndsItOrItsConnection) {
  enum class End { PeerStopsTheStream, PeerClosesTheConnection, LocalEndpointCloses };
  struct Case {
    const char* name;
    End end;
    // Compared as a prefix, while the reader's text has to match whole. The code sent with a stop
    // is therefore left unchecked.
    const char* writer;
    const char* reader;  // null: the stream's other direction goes on
  };
  const Case cases[] = {
      {"the peer stops the stream", End::PeerStopsTheStream,
       "ConnectionReset: the peer stopped the stream", nullptr},
      {"the peer closes the connection", End::PeerClosesTheConnection,
       "NotConnected: the peer closed the connection (code 6): done",
       "failed NotConnected: the peer closed the connection (code 6): done"},
      {"the local endpoint closes", End::LocalEndpointCloses,
       "NotConnected: the connection was closed locally",
       "failed NotConnected: the connection was closed locally"},
  };
  constexpr std::size_t kPiece = 16 * 1024;
  const QuicTransportValues defaults = quic_transport_values_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    values = defaults;
    // With nobody reading, 32 KiB are acknowledged and 64 KiB more fill the bound, so the writer
    // is held after 96 KiB, or six pieces of 16 KiB.
    values.stream_window = 32 * 1024;
    values.max_stream_window = 32 * 1024;
    values.send_bound = 64 * 1024;
    start();
    struct Seen {
      // Both defaults differ from every expected text, so a wait that is never woken is named in
      // the failure message.
      std::string writer = "never failed";
      std::string reader = "not read";
    };
    auto seen = run_on(
        context,
        [&]() -> asio::awaitable<Seen> {
          Seen result;
          auto [client, server] = co_await connected();
          if (!client) co_return result;
          auto stream = co_await client->open_bidi_stream();
          if (!stream) co_return result;
          bool in_write = false;
          bool writer_done = false;
          bool reader_done = false;
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 1000; ++i) {
                  in_write = true;
                  auto wrote =
                      co_await stream->send->write_owned(std::vector<std::uint8_t>(kPiece, 0x33));
                  in_write = false;
                  if (!wrote) {
                    result.writer = std::string(proto::io_error_kind_name(wrote.error().kind())) +
                                    ": " + wrote.error().display();
                    break;
                  }
                }
                writer_done = true;
              },
              asio::detached);
          // No reader in the stop case: a stop ends only the direction it was sent for, and a read
          // in the other direction would rightly go on waiting.
          if (c.reader != nullptr) {
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> asio::awaitable<void> {
                  result.reader = co_await read_all(*stream->recv);
                  reader_done = true;
                },
                asio::detached);
          }
          auto incoming = co_await server->accept_bidi_stream();
          if (!incoming) co_return result;
          const auto held = [&] {
            const auto progress = stream->send->progress();
            return in_write && progress.written - progress.acknowledged >= values.send_bound;
          };
          for (int i = 0; i < 5000 && !held(); ++i) co_await pause(std::chrono::milliseconds(1));
          // Makes sure that the writer really is suspended before the ending event. Otherwise the
          // case would only test a write that starts after the failure.
          EXPECT_TRUE(held());
          switch (c.end) {
            case End::PeerStopsTheStream:
              incoming->recv->stop(4);
              break;
            case End::PeerClosesTheConnection:
              // Unlike the other two endings, this one carries its code and its reason to the
              // client, and both appear in the writer's and the reader's text.
              server->close(6, "done");
              break;
            case End::LocalEndpointCloses:
              client_endpoint->close(0, "");
              break;
          }
          // Waits until everyone who was waiting has been woken, for 5000 turns of 1 ms at most.
          // The spawned coroutines use this frame's locals, so it must not return ahead of them.
          for (int i = 0; i < 5000 && !(writer_done && (reader_done || c.reader == nullptr)); ++i) {
            co_await pause(std::chrono::milliseconds(1));
          }
          co_return result;
        }(),
        std::chrono::seconds(30));
    EXPECT_TRUE(seen.writer.starts_with(c.writer)) << seen.writer;
    if (c.reader != nullptr) {
      EXPECT_EQ(seen.reader, c.reader);
    }
  }
}

TEST_F(QuicEndpointPair, ClosingTheEndpointFailsItsConnectionsAndEndsAccepting) {
  auto seen = run_on(context, [&]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await connected();
    auto stream = co_await client->open_bidi_stream();
    EXPECT_TRUE(co_await stream->send->write(bytes_of("x")));
    auto incoming = co_await server->accept_bidi_stream();
    // Closes every connection of the endpoint, not just a listener; the client learns the code and
    // the reason from it.
    server_endpoint->close(5, "going away");
    // Called after the close, so it has to come back with an error at once and not wait for a
    // connection that can no longer arrive.
    auto next = co_await server_endpoint->accept();
    EXPECT_FALSE(next);
    if (!next) {
      EXPECT_EQ(next.error().display(), "the QUIC endpoint is no longer accepting connections");
    }
    co_return co_await read_all(*stream->recv);
  }());
  EXPECT_EQ(seen, "failed NotConnected: the peer closed the connection (code 5): going away");
}

}  // namespace
}  // namespace orb::mesh::testing
