// The SDP exchange: the answer wait over a signaling event stream, the payloads it
// writes and reads, and whole attempts between two devices in their own namespaces of
// the test LAN, through the signaling test server, to bytes over the data channel.
#include "orb/mesh/webrtc/sdp_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <numeric>

#include "connection_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/proto/json_reader.h"
#include "signaling_fixture.h"
#include "support/test_lan.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using Object = proto::JsonValue::Object;

// Desk is the offering side and the sender whose answer counts; Phone answers in the whole
// exchange and plays the unrelated device in the wait test.
const auto kDesk = testing::test_identity(5, "Desk");
const auto kPhone = testing::test_identity(6, "Phone");

SignalingEvent signal_from(const proto::Uuid& from, proto::JsonValue payload) {
  return signaling_event::Signal{from, std::move(payload), true};
}

// Every row queues its events and closes the stream before the wait begins, so the wait either
// finds the target's answer in the backlog or meets the end of the stream. No row depends on
// timing.
TEST(WebRtcSdpAnswerWait, TakesTheTargetsFirstAnswerAndReadsItsRelayedAddress) {
  const proto::Uuid other = kPhone.id;
  const proto::Uuid target = kDesk.id;
  struct Row {
    const char* name;
    std::vector<SignalingEvent> events;
    // none: the wait fails
    std::optional<SdpPayload> expected;
  };
  // Shared by several rows. The last row sends this same valid answer under the other device's id,
  // so only the check of the sender can make that wait fail.
  const Object answer{{"type", "answer"}, {"sdp", "v=0 target"}, {"relay_addr", "198.19.0.10:50000"}};
  const std::vector<Row> rows = {
      {"the target's answer with its relayed address",
       {signal_from(target, answer)},
       SdpPayload{"v=0 target", udp::endpoint(make_address("198.19.0.10"), 50000)}},
      {"another device's answer, an offer and other events first",
       {signal_from(other, Object{{"type", "answer"}, {"sdp", "v=0 other"}}),
        signal_from(target, Object{{"type", "offer"}, {"sdp", "v=0 offer"}}),
        signaling_event::Disconnected{}, signal_from(target, answer)},
       SdpPayload{"v=0 target", udp::endpoint(make_address("198.19.0.10"), 50000)}},
      {"an answer without a string sdp is passed over",
       {signal_from(target, Object{{"type", "answer"}, {"sdp", 5}}), signal_from(target, answer)},
       SdpPayload{"v=0 target", udp::endpoint(make_address("198.19.0.10"), 50000)}},
      {"a relayed address that is no socket address: none",
       {signal_from(target, Object{{"type", "answer"}, {"sdp", "v=0"}, {"relay_addr", "relay.test"}})},
       SdpPayload{"v=0", std::nullopt}},
      {"a null relayed address: none",
       {signal_from(target, Object{{"type", "answer"}, {"sdp", "v=0"}, {"relay_addr", nullptr}})},
       SdpPayload{"v=0", std::nullopt}},
      {"the stream closes first", {signal_from(other, answer)}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context context;
    // Declared outside the block because the receiver has to outlive the sender it is subscribed
    // to.
    std::optional<rt::BroadcastReceiver<SignalingEvent>> receiver;
    {
      // Room for 16 events exceeds the longest row, which has four, so the receiver cannot lag.
      // The sender's destruction at the end of the block closes the stream; without it the last
      // row would have nothing to end its wait.
      rt::BroadcastSender<SignalingEvent> sender(16);
      // Subscribing comes before sending, since a receiver sees only what is sent after it
      // subscribed.
      receiver.emplace(sender.subscribe());
      for (const auto& event : row.events) sender.send(event);
    }
    auto waited = testing::run_to_end(context, webrtc_await_sdp_answer(*receiver, target));
    // The outer layer tells whether the coroutine finished, the inner one how the wait ended. The
    // outer must hold before the inner can be read.
    ASSERT_TRUE(waited);
    if (row.expected) {
      ASSERT_TRUE(*waited) << waited->error().display();
      EXPECT_EQ((*waited)->sdp, row.expected->sdp);
      EXPECT_EQ((*waited)->relay, row.expected->relay);
    } else {
      ASSERT_FALSE(*waited);
      EXPECT_EQ(waited->error().display(), "SDP exchange failed: signaling closed before SDP answer");
    }
  }
}

// The texts are compared whole, so this also fixes that the relay_addr key stays present as null
// when there is no address, and that the keys come out in alphabetical order.
TEST(WebRtcSdpPayload, WritesTheRelayedAddressOrNull) {
  EXPECT_EQ(proto::json_value_to_string(webrtc_sdp_payload("offer", "v=0", std::nullopt)),
            R"({"relay_addr":null,"sdp":"v=0","type":"offer"})");
  EXPECT_EQ(proto::json_value_to_string(
                webrtc_sdp_payload("answer", "v=0", udp::endpoint(make_address("198.19.0.10"), 50000))),
            R"({"relay_addr":"198.19.0.10:50000","sdp":"v=0","type":"answer"})");
}

// The answering side as the share module runs it: the first offer from `from` on the
// client's events, answered; then `length` bytes off the channel, confirmed by one byte
// back (the sender's loop drops what the stack has not sent yet once its caller lets go,
// so a sender waits for its receiver's word, as the transfer protocols do).
asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> answer_and_read(
    std::shared_ptr<SignalingClient> client, proto::Uuid from, std::shared_ptr<rt::Clock> clock, std::size_t length) {
  // One receiver serves the whole attempt: it is read here until the offer, then moved into
  // webrtc_answer_and_connect, so signals that arrive right after the offer are not lost between
  // two subscriptions.
  auto events = signaling_subscribe(*client);
  std::optional<SdpPayload> offer;
  while (!offer) {
    auto event = co_await events.recv();
    if (!event) co_return tl::unexpected(std::string("events ended before the offer"));
    if (const auto* signal = std::get_if<signaling_event::Signal>(&*event); signal && signal->from == from) {
      // A signal that does not read as an offer leaves this empty, and the loop goes on to the
      // next event.
      offer = webrtc_sdp_payload_read(signal->payload, "offer");
    }
  }
  WebRtcGatherEnvironment environment;
  environment.clock = clock;
  auto channel = co_await webrtc_answer_and_connect(*client, from, *offer, std::move(events), std::nullopt, environment);
  if (!channel) co_return tl::unexpected(channel.error().display());
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(65536);
  while (received.size() < length) {
    auto read = co_await channel->read.read_some(buffer);
    if (!read) co_return tl::unexpected(read.error().message());
    // An early end leaves a short vector instead of an error; the test's byte comparison then
    // fails and prints both sizes.
    if (*read == 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  // The offerer checks only that one byte arrives, not its value.
  const std::uint8_t done = 1;
  if (auto written = co_await channel->write.write_some(std::span(&done, 1)); !written) {
    co_return tl::unexpected(written.error().message());
  }
  // The offerer goes once it has the word; its channel's end reaches this side.
  for (;;) {
    // Keeps the channel alive until the offerer has gone, so the confirming byte is not dropped
    // with it. An error and a zero read both count as the offerer's end, and bytes that arrive now
    // are discarded.
    auto read = co_await channel->read.read_some(buffer);
    if (!read || *read == 0) co_return received;
  }
}

struct Offered {
  std::string failure;  // empty on success
  // Stays Undecided on every failure, because those returns fill in only the text.
  WebRtcPath path = WebRtcPath::Undecided;
};

// The coroutine takes the bytes by value, so the span it writes from points into its own frame and
// not at the caller's vector.
asio::awaitable<Offered> offer_and_write(std::shared_ptr<SignalingClient> client, proto::Uuid to,
                                         std::vector<std::uint8_t> bytes, std::shared_ptr<rt::Clock> clock) {
  WebRtcGatherEnvironment environment;
  environment.clock = clock;
  auto channel = co_await webrtc_offer_and_connect(*client, to, std::nullopt, environment);
  if (!channel) co_return Offered{channel.error().display()};
  std::span<const std::uint8_t> rest(bytes);
  while (!rest.empty()) {
    auto written = co_await channel->write.write_some(rest);
    if (!written) co_return Offered{written.error().message()};
    // A write may take only part of the span. If the first takes 65536 of 2097929 bytes, 2032393
    // remain for the next rounds.
    rest = rest.subspan(*written);
  }
  std::uint8_t word = 0;
  auto read = co_await channel->read.read_some(std::span(&word, 1));
  if (!read || *read != 1) co_return Offered{"no word from the receiver"};
  // Read while the channel still exists and after a full round trip, so it describes a connection
  // that has carried data both ways.
  const WebRtcPath path = channel->path->load();
  co_return Offered{{}, path};
}

TEST(WebRtcSdpExchange, TwoDevicesOnTheLanOpenAChannelThroughSignalingAndMoveBytes) {
  auto lan = test::TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  auto server = test::SignalingTestServer::start();
  // One server listens inside both namespaces, so each client reaches it on its own loopback
  // address while the signals cross between them.
  auto desk_port = server->listen_in_namespace(lan->netns_path(1));
  auto phone_port = server->listen_in_namespace(lan->netns_path(2));
  ASSERT_TRUE(desk_port) << desk_port.error();
  ASSERT_TRUE(phone_port) << phone_port.error();
  SignalingHarness desk_side(lan->netns_path(1));
  SignalingHarness phone_side(lan->netns_path(2));
  auto desk = desk_side.connect(desk_side.config(kDesk, "ws://127.0.0.1:" + std::to_string(*desk_port) + "/ws"));
  auto phone = phone_side.connect(phone_side.config(kPhone, "ws://127.0.0.1:" + std::to_string(*phone_port) + "/ws"));
  ASSERT_TRUE(desk) << desk.error().display();
  ASSERT_TRUE(phone) << phone.error().display();
  // Both connections have proven their keys before the first signal is sent.
  ASSERT_TRUE(desk_side.run(signaling_wait_possession_proven((*desk)->shared(), 20s)));
  ASSERT_TRUE(phone_side.run(signaling_wait_possession_proven((*phone)->shared(), 20s)));

  // Capturing starts after both sides have connected. Both run in this process, so one capture
  // holds the lines of offerer and answerer.
  log::ScopedCapture capture;
  auto clock = std::make_shared<rt::SteadyClock>();
  // This is 32 full read buffers of 65536 bytes plus 777, so the transfer does not end on a buffer
  // boundary.
  std::vector<std::uint8_t> bytes(2 * 1024 * 1024 + 777);
  // The values wrap at 256: the first byte is 3, byte 252 is 255 and byte 253 is 0. A shift by a
  // few bytes therefore shows up in the comparison.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{3});
  // The answerer is started in the background first, because the next line blocks until the
  // offerer is done.
  auto received = phone_side.spawn(answer_and_read(*phone, kDesk.id, clock, bytes.size()));
  auto offered = desk_side.run(offer_and_write(*desk, kPhone.id, bytes, clock), 90s);
  ASSERT_EQ(offered.failure, "");
  // Neither side passes a relayed address, and both devices sit on the same LAN.
  EXPECT_EQ(offered.path, WebRtcPath::Direct);
  // The answerer returns only after it sees the offerer's channel end, so it finishes later and
  // gets its own limit.
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
  auto got = received.get();
  ASSERT_TRUE(got) << got.error();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two vectors of two million bytes.
  EXPECT_TRUE(*got == bytes) << got->size() << " of " << bytes.size() << " bytes";
  EXPECT_EQ(capture.find("sending SDP offer").size(), 1u);
  EXPECT_EQ(capture.find("sending SDP answer").size(), 1u);
  EXPECT_EQ(capture.find("SDP answer accepted, starting RTC event loop").size(), 1u);
  EXPECT_EQ(capture.find("SDP answer sent, starting RTC event loop").size(), 1u);
}

}  // namespace
}  // namespace orb::mesh
