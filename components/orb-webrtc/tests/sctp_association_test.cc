#include "sctp_association.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "orb/webrtc/dcep_message.h"

namespace orb::webrtc {
namespace {

using namespace std::chrono_literals;

// Two associations handing packets straight to each other (no DTLS between them), the
// DTLS client's on the left, under a manual clock.
struct AssociationPair {
  std::unique_ptr<SctpAssociation> client;
  std::unique_ptr<SctpAssociation> server;
  std::vector<SctpEvent> client_events;
  std::vector<SctpEvent> server_events;
  Instant now = Instant{} + 5000s;
  // Drops a packet of the server's before the client sees it.
  std::function<bool(const Bytes&)> drop_from_server = [](const Bytes&) { return false; };
  // usrsctp resends on a timer only what is a round trip old by the real clock: where a
  // packet is lost, the manual clock may run no faster than the real one.
  bool real_time = false;

  AssociationPair() {
    const auto lock = sctp_driver_lock();
    client = std::move(*SctpAssociation::create(true, kSctpPortDefault, 1 << 20));
    server = std::move(*SctpAssociation::create(false, kSctpPortDefault, 1 << 20));
    sctp_driver_advance(now);
  }

  ~AssociationPair() {
    const auto lock = sctp_driver_lock();
    client.reset();
    server.reset();
  }

  void run(Duration limit, const std::function<bool()>& until) {
    const Instant end = now + limit;
    while (now < end && !until()) {
      const auto lock = sctp_driver_lock();
      bool moved = true;
      while (moved) {
        moved = false;
        client->process_received();
        server->process_received();
        while (auto packet = client->poll_packet()) {
          moved = true;
          server->handle_packet(*packet);
        }
        while (auto packet = server->poll_packet()) {
          moved = true;
          if (!drop_from_server(*packet)) client->handle_packet(*packet);
        }
        while (auto event = client->poll_event()) client_events.push_back(std::move(*event));
        while (auto event = server->poll_event()) server_events.push_back(std::move(*event));
      }
      if (real_time) std::this_thread::sleep_for(10ms);
      now += 10ms;
      sctp_driver_advance(now);
    }
  }

  void send_from_server(std::uint16_t stream, std::uint32_t ppid, const Bytes& bytes) {
    const auto lock = sctp_driver_lock();
    ASSERT_TRUE(server->send_message(stream, ppid, bytes));
  }
};

template <typename Type>
std::vector<std::uint16_t> ids_of(const std::vector<SctpEvent>& events) {
  std::vector<std::uint16_t> ids;
  for (const SctpEvent& event : events) {
    if (const auto* typed = std::get_if<Type>(&event)) ids.push_back(typed->id);
  }
  return ids;
}

struct OpenCase {
  const char* name;
  std::uint16_t stream;
  Bytes message;
  bool opens;
};

class SctpPeerOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(SctpPeerOpen, OpensOnlyAWellFormedOpenOfThePeersParity) {
  AssociationPair pair;
  pair.run(10s, [&] { return pair.client->is_up() && pair.server->is_up(); });
  ASSERT_TRUE(pair.client->is_up());
  pair.send_from_server(GetParam().stream, kPpidDcep, GetParam().message);
  pair.run(1s, [] { return false; });
  const auto opened = ids_of<SctpChannelOpened>(pair.client_events);
  EXPECT_EQ(opened, GetParam().opens ? std::vector<std::uint16_t>{GetParam().stream} : std::vector<std::uint16_t>{});
  // A refused OPEN leaves nothing to write to.
  const Bytes data(10, 7);
  const auto lock = sctp_driver_lock();
  EXPECT_EQ(pair.client->write(GetParam().stream, data).has_value(), GetParam().opens);
}

Bytes open_of(const char* label) {
  DcepOpen open;
  open.label = label;
  return dcep_open_encode(open);
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SctpPeerOpen,
    ::testing::Values(OpenCase{"well_formed", 1, open_of("chat"), true},
                      OpenCase{"short_open", 1, cut(open_of("chat"), 11), false},
                      OpenCase{"label_past_the_end", 1, cut(open_of("chat"), 14), false},
                      OpenCase{"wrong_parity", 2, open_of("chat"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SctpAssociation, AMessagePastTheLimitClosesTheChannelOnBothSides) {
  AssociationPair pair;
  {
    const auto lock = sctp_driver_lock();
    pair.client->open_channel({"big", true, true});
  }
  pair.run(10s, [&] { return !ids_of<SctpChannelOpened>(pair.client_events).empty(); });
  ASSERT_EQ(ids_of<SctpChannelOpened>(pair.client_events), std::vector<std::uint16_t>{0});
  ASSERT_EQ(ids_of<SctpChannelOpened>(pair.server_events), std::vector<std::uint16_t>{0});
  {
    const auto lock = sctp_driver_lock();
    const Bytes at_limit(kReceiveLimit, 1);
    ASSERT_TRUE(pair.client->send_message(0, kPpidBinary, at_limit));
    const Bytes past_limit(kReceiveLimit + 1, 2);
    ASSERT_TRUE(pair.client->send_message(0, kPpidBinary, past_limit));
  }
  pair.run(10s, [&] { return !ids_of<SctpChannelClosed>(pair.client_events).empty(); });
  std::vector<std::size_t> sizes;
  for (const SctpEvent& event : pair.server_events) {
    if (const auto* data = std::get_if<SctpChannelData>(&event)) sizes.push_back(data->bytes.size());
  }
  EXPECT_EQ(sizes, std::vector<std::size_t>{kReceiveLimit});
  EXPECT_EQ(ids_of<SctpChannelClosed>(pair.server_events), std::vector<std::uint16_t>{0});
  EXPECT_EQ(ids_of<SctpChannelClosed>(pair.client_events), std::vector<std::uint16_t>{0});
}

// Whether an SCTP packet's first chunk is DATA carrying a DCEP ACK (packets here are
// plain SCTP: a 12-byte common header, then the chunk with its PPID at 12 + 12).
bool carries_dcep_ack(const Bytes& packet) {
  if (packet.size() < 29 || packet[12] != 0) return false;
  const std::uint32_t ppid = (std::uint32_t{packet[24]} << 24) | (std::uint32_t{packet[25]} << 16) |
                             (std::uint32_t{packet[26]} << 8) | packet[27];
  return ppid == kPpidDcep && packet[28] == kDcepAck;
}

struct EarlyDataCase {
  const char* name;
  bool ordered;
};

class SctpEarlyData : public ::testing::TestWithParam<EarlyDataCase> {};

// The peer's ACK is lost once; it writes right after it. On an unordered channel its
// messages come before the ACK's resend and open the channel; on an ordered one they
// wait behind it. Either way the opener gets every message, after ChannelOpened.
TEST_P(SctpEarlyData, MessagesBeforeTheAckOpenTheChannel) {
  AssociationPair pair;
  pair.real_time = true;
  auto acks_dropped = std::make_shared<int>(0);
  pair.drop_from_server = [acks_dropped](const Bytes& packet) {
    return carries_dcep_ack(packet) && (*acks_dropped)++ == 0;
  };
  {
    const auto lock = sctp_driver_lock();
    pair.client->open_channel({"early", GetParam().ordered, true});
  }
  pair.run(10s, [&] { return !ids_of<SctpChannelOpened>(pair.server_events).empty(); });
  ASSERT_EQ(ids_of<SctpChannelOpened>(pair.server_events), std::vector<std::uint16_t>{0});
  {
    const auto lock = sctp_driver_lock();
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_EQ(pair.server->write(0, Bytes(100, i)), SctpWrite::Accepted);
  }
  const auto messages = [&] {
    std::vector<std::uint8_t> firsts;
    for (const SctpEvent& event : pair.client_events) {
      if (const auto* data = std::get_if<SctpChannelData>(&event)) firsts.push_back(data->bytes.at(0));
    }
    return firsts;
  };
  pair.run(10s, [&] { return messages().size() == 3; });
  ASSERT_EQ(ids_of<SctpChannelOpened>(pair.client_events), std::vector<std::uint16_t>{0});
  EXPECT_TRUE(std::holds_alternative<SctpChannelOpened>(pair.client_events.front()));
  auto arrived = messages();
  if (!GetParam().ordered) std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, (std::vector<std::uint8_t>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SctpEarlyData,
                         ::testing::Values(EarlyDataCase{"unordered", false}, EarlyDataCase{"ordered", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::webrtc
