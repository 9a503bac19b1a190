// The WebRTC event loop between two real stack instances on loopback sockets: the
// channel opens on both sides, bytes cross both ways through the duplex pipes, the
// transport label follows the path, and each end condition reaches the other side.
// Beside it, the pure readers: datagram routing and the trickled-candidate payload.
#include "orb/mesh/webrtc/event_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <numeric>

#include "connection_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/stun/turn_messages.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using testing::run_to_end;

// make_address throws on text that is no IP address, so a mistyped literal ends the test instead
// of giving an empty endpoint.
udp::endpoint endpoint(const char* ip, std::uint16_t port) { return udp::endpoint(make_address(ip), port); }

// Each row is one call of webrtc_route_datagram. What decides is where a datagram came from, not
// only what it holds: the same DTLS-like bytes are dropped when the relay server sent them and fed
// when the peer did, and the same Data indication is unwrapped only when a relay is known.
TEST(WebRtcRouteDatagram, TellsRelayedDataRelayChatterAndDirectTraffic) {
  const auto server = endpoint("198.19.0.10", 3478);
  // Same IP as the server and another port, so the two can be told apart only by comparing whole
  // endpoints.
  const auto relayed = endpoint("198.19.0.10", 50000);
  const auto local = endpoint("198.18.0.11", 4000);
  const auto peer = endpoint("198.19.1.2", 6000);
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4};

  // A Data indication as the relay sends one: the attributes of a Send indication
  // (XOR-PEER-ADDRESS, DATA) under the Data method, 0x0017.
  auto data_indication = stun::turn_send_indication_build(peer, payload);
  // The message type is the first two bytes, high byte first. Changing the second turns 0x0016
  // (Send indication) into 0x0017, and the length and attributes stay valid because nothing is
  // added.
  data_indication[1] = 0x17;
  // 0x0104 is the Refresh method with the success class. It carries no attributes, so only the
  // type can mark it as an answer.
  const auto refresh_answer = stun::stun_message_finish(stun::stun_message_new(0x0104));
  // Shorter than the 20 bytes of a STUN header, so there is no whole header to read.
  const std::vector<std::uint8_t> ten_bytes(10, 0x00);
  // Bytes 4 to 7 are zero where STUN has its magic cookie, so this cannot be taken for a STUN
  // message.
  const std::vector<std::uint8_t> dtls_like = {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  enum class Kind { Feed, RelayAnswer, Dropped };
  // The fed_ members are checked for Feed rows only. Their defaults let the other rows stop at the
  // kind.
  struct Row {
    const char* name;
    udp::endpoint source;
    std::optional<udp::endpoint> relayed;
    std::optional<udp::endpoint> server;
    bool relay_only;
    std::vector<std::uint8_t> bytes;
    Kind kind;
    udp::endpoint fed_source = {};
    udp::endpoint fed_destination = {};
    std::vector<std::uint8_t> fed = {};
  };
  const std::vector<Row> rows = {
      {"relayed data: the indication's peer to the relayed address", server, relayed, server, false, data_indication,
       Kind::Feed, peer, relayed, payload},
      {"relayed data, relay-only: the same", server, relayed, server, true, data_indication, Kind::Feed, peer,
       relayed, payload},
      {"a Refresh answer from the relay", server, relayed, server, false, refresh_answer, Kind::RelayAnswer},
      {"ten bytes from the relay: dropped", server, relayed, server, false, ten_bytes, Kind::Dropped},
      {"no STUN from the relay: dropped", server, relayed, server, false, dtls_like, Kind::Dropped},
      {"direct traffic: fed as it came", peer, relayed, server, false, dtls_like, Kind::Feed, peer, local, dtls_like},
      {"direct traffic under relay-only: dropped", peer, relayed, server, true, dtls_like, Kind::Dropped},
      {"no relay at all: fed", server, std::nullopt, std::nullopt, false, data_indication, Kind::Feed, server, local,
       data_indication},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // `local` stands for the socket the datagram arrived on. It comes back as the destination of
    // direct traffic, while relayed data gets the relayed address instead, as if the peer had sent
    // straight to it.
    auto routed = webrtc_route_datagram(row.source, local, row.relayed, row.server, row.relay_only, row.bytes);
    switch (row.kind) {
      case Kind::Feed: {
        auto* feed = std::get_if<routed::Feed>(&routed);
        // The pointer is null when another alternative is held, so the test has to stop here
        // before reading through it.
        ASSERT_NE(feed, nullptr);
        EXPECT_EQ(feed->source, row.fed_source);
        EXPECT_EQ(feed->destination, row.fed_destination);
        EXPECT_EQ(feed->bytes, row.fed);
        break;
      }
      case Kind::RelayAnswer:
        EXPECT_TRUE(std::holds_alternative<routed::RelayAnswer>(routed));
        break;
      case Kind::Dropped:
        EXPECT_TRUE(std::holds_alternative<routed::Dropped>(routed));
        break;
    }
  }
}

TEST(WebRtcTricklePayload, ReadsTheLineItselfOrInsideAnObject) {
  const std::string line = "candidate:1 1 udp 2130706431 198.18.0.11 5000 typ host";
  using Object = proto::JsonValue::Object;
  struct Row {
    const char* name;
    proto::JsonValue payload;
    bool candidate;
  };
  const std::vector<Row> rows = {
      {"the line", Object{{"type", "candidate"}, {"candidate", line}}, true},
      {"an object holding the line, next to other members",
       Object{{"type", "candidate"}, {"candidate", Object{{"candidate", line}, {"sdpMid", "0"}}}}, true},
      {"an object whose candidate is a number", Object{{"type", "candidate"}, {"candidate", Object{{"candidate", 5}}}},
       false},
      {"no candidate member", Object{{"type", "candidate"}}, false},
      {"another type", Object{{"type", "answer"}, {"candidate", line}}, false},
      {"a line the stack cannot read", Object{{"type", "candidate"}, {"candidate", "candidate:1 1 tcp 1 x 5 typ host"}},
       false},
      {"no object", proto::JsonValue(line), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto candidate = trickle_candidate_from_payload(row.payload);
    // Ends the test on a mismatch. Past this point a candidate is present exactly when the row
    // expects one.
    ASSERT_EQ(candidate.has_value(), row.candidate);
    if (candidate) {
      EXPECT_EQ(candidate->address, endpoint("198.18.0.11", 5000));
    }
  }
}

// Two gatherings on loopback whose SDP has been exchanged by hand.
struct LoopbackPair {
  // Declared first and therefore destroyed last, after the gatherings that were made on it.
  asio::io_context context;
  std::shared_ptr<rt::SteadyClock> clock = std::make_shared<rt::SteadyClock>();
  // Filled by exchange() and moved from by open_both(). A moved-from optional still reports a
  // value, so has_value() does not tell whether a gathering was already used.
  std::optional<IceGathering> offerer;
  std::optional<IceGathering> answerer;

  IceGathering gather(webrtc::PeerRole role) {
    WebRtcGatherEnvironment environment;
    environment.clock = clock;
    environment.ranked_addresses = [] { return std::vector{make_address("127.0.0.1")}; };
    environment.primary_address = [] { return std::optional<asio::ip::address>(); };
    auto gathered =
        run_to_end(context, webrtc_gather_and_connect(std::nullopt, RelayPolicy::Auto, role, environment));
    EXPECT_TRUE(gathered && *gathered);
    return std::move(**gathered);
  }

  // `answer`: whether the offerer learns the answer (else it waits for nothing).
  void exchange(bool answer = true) {
    offerer = gather(webrtc::PeerRole::Offerer);
    answerer = gather(webrtc::PeerRole::Answerer);
    // The channel has to be added before create_offer(), so that the offer describes it.
    offerer->peer->add_data_channel("veltrino-transfer", true, true);
    auto offer = webrtc::Peer::parse_description(offerer->peer->create_offer());
    ASSERT_TRUE(offer);
    // Each side takes the time from its own gathering's stack clock, the one its stack goes by,
    // and not from `clock`.
    auto answer_text = answerer->peer->accept_offer(*offer, answerer->stack_clock->now());
    ASSERT_TRUE(answer_text);
    // By now the answerer has accepted the offer, but the offerer knows nothing of an answer, so
    // its channel cannot open.
    if (!answer) return;
    auto parsed = webrtc::Peer::parse_description(*answer_text);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(offerer->peer->accept_answer(*parsed, offerer->stack_clock->now()));
  }

  using Opened = tl::expected<WebRtcChannel, MeshError>;
  // Moves both gatherings into their waits, so it works once for each exchange(). The waits are
  // joined on one context because each side needs the other's packets: run one after the other,
  // the first would wait for a silent peer.
  std::pair<Opened, Opened> open_both() {
    // The sending ends stay alive until this function returns and nothing is sent on them, since
    // the SDP already held the candidates.
    auto [offer_queue, offer_candidates] = rt::unbounded_queue<webrtc::Candidate>();
    auto [answer_queue, answer_candidates] = rt::unbounded_queue<webrtc::Candidate>();
    auto both = run_to_end(
        context, rt::join(webrtc_wait_data_channel_open(std::move(*offerer), {std::nullopt, {}, "answerer"},
                                                        RelayPolicy::Auto, std::move(offer_candidates), clock),
                          webrtc_wait_data_channel_open(std::move(*answerer), {std::nullopt, {}, "offerer"},
                                                        RelayPolicy::Auto, std::move(answer_candidates), clock)));
    EXPECT_TRUE(both);
    return {std::move(std::get<0>(*both)), std::move(std::get<1>(*both))};
  }
};

// Stops early on an error or at end of stream and returns what it has. It can also return more
// than `length`, as the last read is kept whole. Callers therefore compare the full contents.
asio::awaitable<std::vector<std::uint8_t>> read_exactly(WebRtcChannel& channel, std::size_t length) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(65536);
  while (out.size() < length) {
    auto read = co_await channel.read.read_some(buffer);
    if (!read || *read == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  co_return out;
}

// Takes the bytes by value so that the coroutine owns them while it is suspended. The channel is
// only referenced and must outlive the call. One write_some may take just a part, hence the loop.
asio::awaitable<bool> write_all(WebRtcChannel& channel, std::vector<std::uint8_t> bytes) {
  std::span<const std::uint8_t> rest(bytes);
  while (!rest.empty()) {
    auto written = co_await channel.write.write_some(rest);
    if (!written) co_return false;
    rest = rest.subspan(*written);
  }
  co_return true;
}

// An error and an end of stream both finish the count, so the result says how many bytes came
// before the end but not which kind of end it was.
asio::awaitable<std::size_t> read_to_end(WebRtcChannel& channel) {
  std::vector<std::uint8_t> buffer(4096);
  std::size_t total = 0;
  for (;;) {
    auto read = co_await channel.read.read_some(buffer);
    if (!read || *read == 0) co_return total;
    total += *read;
  }
}

TEST(WebRtcEventLoop, CarriesBytesBothWaysAndEndsTheOtherSideOnClose) {
  LoopbackPair pair;
  pair.exchange();
  log::ScopedCapture capture;
  auto [offered, answered] = pair.open_both();
  ASSERT_TRUE(offered) << offered.error().display();
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(offered->path->load(), WebRtcPath::Direct);
  // Both sides log into the same capture, one line each.
  EXPECT_EQ(capture.find("WebRTC data channel opened").size(), 2u);

  // More than the pipe holds and not a multiple of a channel message, so both the
  // pending buffer and the pipe's back-pressure are crossed.
  std::vector<std::uint8_t> forth(3 * kDuplexPipeCapacity + 12345);
  // The values count up from 7 and wrap to 0 after 255, so a lost or misplaced byte shows in the
  // comparison.
  std::iota(forth.begin(), forth.end(), std::uint8_t{7});
  std::vector<std::uint8_t> back(70000, 0x5a);
  // All four run together. `forth` is larger than the pipe, so its writer can finish only while
  // the other side is reading; writing first and reading afterwards would hang.
  auto moved = run_to_end(pair.context, rt::join(write_all(*offered, forth), read_exactly(*answered, forth.size()),
                                                 write_all(*answered, back), read_exactly(*offered, back.size())));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(std::get<0>(*moved));
  EXPECT_TRUE(std::get<1>(*moved) == forth);
  EXPECT_TRUE(std::get<2>(*moved));
  EXPECT_TRUE(std::get<3>(*moved) == back);

  // The offerer's caller lets go: its loop reads end-of-stream and ends, the channel
  // closes, and the answerer's caller reads end-of-stream.
  { WebRtcChannel gone = std::move(*offered); }
  auto rest = run_to_end(pair.context, read_to_end(*answered));
  ASSERT_TRUE(rest);
  // Everything sent was read above, so nothing may come before the end of stream.
  EXPECT_EQ(*rest, 0u);
  // One line and not two: the answerer's caller still holds its channel, so only the offerer's
  // loop ends for this reason.
  EXPECT_EQ(capture.find("duplex stream closed, shutting down RTC").size(), 1u);
}

TEST(WebRtcEventLoop, AWaitThatGivesUpEndsTheLoopWithIt) {
  LoopbackPair pair;
  pair.exchange(false);
  // Drives the wait's time limit only. The offerer was gathered with the pair's steady clock.
  auto clock = std::make_shared<rt::ManualClock>(std::chrono::steady_clock::now());
  log::ScopedCapture capture;
  auto [queue, candidates] = rt::unbounded_queue<webrtc::Candidate>();
  std::optional<tl::expected<WebRtcChannel, MeshError>> result;
  // Spawned and then polled by hand, because the test must move the clock while the wait is still
  // pending.
  asio::co_spawn(pair.context,
                 testing::optional_result(webrtc_wait_data_channel_open(std::move(*pair.offerer),
                                                                        {std::nullopt, {}, "silent"},
                                                                        RelayPolicy::Auto, std::move(candidates), clock)),
                 [&](std::exception_ptr, std::optional<tl::expected<WebRtcChannel, MeshError>> value) {
                   result = std::move(value);
                 });
  // The wait sleeps on the attempt's clock (the stack's timer runs on real time); then
  // the 30 s pass.
  ASSERT_TRUE(testing::eventually([&] {
    // A context that has run out of work stays stopped, and poll() would return at once without
    // this restart.
    pair.context.restart();
    pair.context.poll();
    // The clock may move only once the wait is asleep on it. Advanced earlier, the 30 s would be
    // counted from the new time and never pass.
    return clock->sleepers() >= 1;
  }));
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(testing::eventually([&] {
    pair.context.restart();
    pair.context.poll();
    // The caller's result and the loop's closing line are awaited together, so the test does not
    // depend on which comes first.
    return result.has_value() && !capture.find("the caller stopped waiting before the channel opened; closing").empty();
  }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(),
            "ICE/channel establishment failed: data channel did not open within 30s (relay_allocated=false, "
            "peer_relay=false, policy=Auto)");
  // Wakes whatever still sleeps on the manual clock. The poll after it lets those coroutines run
  // on before the context is destroyed.
  clock->abort_sleepers();
  pair.context.restart();
  pair.context.poll();
}

}  // namespace
}  // namespace orb::mesh
