// The relay socket against a relay the test plays by hand on a memory link, on a clock
// that moves only when the test says so: the requests' schedules and answers, the
// channel procedure's fallbacks, the demultiplexer and the QUIC side's adapter, and the
// refresh and keepalive tasks.
#include "orb/mesh/turn/relay_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "orb/stun/turn_messages.h"
#include "support/scripted_turn_server.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The relay's own address and the relayed address share a host and differ in port. All five are
// IPv4, which AnotherFamilySendsNothing relies on when it offers an IPv6 peer.
const RelayPeer kClient{asio::ip::make_address("198.18.1.11"), 40000};
const RelayPeer kServer{asio::ip::make_address("198.19.0.10"), 3478};
const RelayPeer kRelayed{asio::ip::make_address("198.19.0.10"), 50000};
const RelayPeer kPeer{asio::ip::make_address("198.19.0.20"), 50001};
const RelayPeer kOtherPeer{asio::ip::make_address("198.19.0.21"), 50002};

// Reads the first two bytes in network order, so 0x01 0x18 gives 0x0118. On a ChannelData frame
// the same two bytes are the channel number, 0x4000 for instance. The message must hold at least
// two bytes; there is no check.
std::uint16_t type_of(const Bytes& message) {
  return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

// The 12-byte STUN transaction ID follows the 2-byte type, the 2-byte length and the 4-byte magic
// cookie. The message must hold the full 20-byte header.
Bytes id_of(const Bytes& message) { return Bytes(message.begin() + 8, message.begin() + 20); }

// One allocation over UDP whose relay is the far end of a memory link.
struct RelayRig {
  // Declared first because the memory link is built on its executor; it is also destroyed last,
  // after the members that hold that executor.
  asio::io_context io;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // The first end moves into the allocation in the constructor; the second stays here and is where
  // the test reads and writes as the relay.
  MemoryDatagramPair pair = memory_datagram_pair(io.get_executor(), kClient, kServer);
  std::shared_ptr<RelaySocket> socket;
  std::vector<Bytes> seen;  // what reached the relay, in order

  explicit RelayRig(std::uint32_t lifetime = 600) {
    stun::TurnAllocationAuth auth{"1700000000:device", "veltrino.test", {'n', '0'},
                                  stun::turn_long_term_key("1700000000:device", "veltrino.test", "s"),
                                  kServer};
    // 240s is the refresh period that the refresh tests count from; the lifetime is what a Refresh
    // asks for again.
    TurnAllocation allocation{std::move(auth), kRelayed, lifetime, 240s,
                              std::shared_ptr<DatagramSocket>(std::move(pair.first)),
                              asio::make_strand(io)};
    socket = turn_allocation_into_quic_socket(std::move(allocation), clock);
    // Lets the socket's own tasks start and reach their first waits before a test moves the clock.
    settle();
  }
  // On a manual clock a sleeping task would wait for good, so the sleepers are aborted once the
  // socket is dropped, and the last settle lets them run to their end while the io_context still
  // exists.
  ~RelayRig() {
    socket.reset();
    settle();
    clock->abort_sleepers();
    settle();
  }

  RelayShared& shared() { return *socket->shared(); }

  void settle() {
    // Running the loop and reading the relay's end take turns, one batch per round, so a call
    // collects at most four batches. An empty or failed read goes on to the next round, since the
    // loop may still have work.
    for (int round = 0; round < 4; ++round) {
      rt::testing::settle(io);
      auto batch = pair.second->receive_batch();
      if (!batch || batch->empty()) continue;
      for (const auto& datagram : *batch) seen.emplace_back(datagram.bytes.begin(), datagram.bytes.end());
    }
  }
  // The clock jumps once and the woken tasks run afterwards. Tests of the resend schedule
  // therefore step 3 s at a time: each resend goes out and begins its own wait before time moves
  // again.
  void advance(rt::Clock::duration step) {
    clock->advance(step);
    settle();
  }
  void relay_sends(const Bytes& bytes) {
    const DatagramOut out{kClient, bytes};
    // A failed ASSERT in a helper ends the helper alone; the calling test runs on and fails at its
    // own checks.
    ASSERT_TRUE(pair.second->send_batch(std::span<const DatagramOut>(&out, 1)));
    settle();
  }
  // The relay's answer to the latest request it saw.
  void answer(std::uint16_t type, std::vector<Bytes> attributes = {}) {
    // The latest message is taken whatever its type. Once the clock has passed a keepalive period
    // that may be a Binding indication, and answer_last is the one to use.
    ASSERT_FALSE(seen.empty());
    relay_sends(test::scripted_answer(seen.back(), type, attributes));
  }
  // The relay's answer to the latest request of `request_type` it saw.
  void answer_last(std::uint16_t request_type, std::uint16_t type, std::vector<Bytes> attributes = {}) {
    // Searches from the newest back, so the last copy of a resent request is the one answered. The
    // return right after sending matters: relay_sends appends to `seen`, which can invalidate the
    // iterator.
    for (auto message = seen.rbegin(); message != seen.rend(); ++message) {
      if (type_of(*message) != request_type) continue;
      relay_sends(test::scripted_answer(*message, type, attributes));
      return;
    }
    ADD_FAILURE() << "no request of type " << request_type;
  }
  // What reached the relay besides NAT keepalives.
  std::vector<Bytes> requests() const {
    // Returns copies, so a caller can loop over them while its answers make `seen` grow. Send
    // indications and ChannelData are not filtered out.
    std::vector<Bytes> out;
    for (const auto& message : seen) {
      if (type_of(message) != stun::kBindingIndication) out.push_back(message);
    }
    return out;
  }
  std::vector<std::uint16_t> seen_types() const {
    std::vector<std::uint16_t> types;
    for (const auto& message : seen) types.push_back(type_of(message));
    return types;
  }
};

Bytes nonce_attribute(const std::string& nonce) {
  return test::scripted_text_attribute(stun::kAttrNonce, nonce);
}

// STUN marks an answer with the bits 0x0100 and 0x0010 on top of the method. CreatePermission is
// 0x0008, so both bits give 0x0118, an error; Refresh is 0x0004, so the first bit alone gives
// 0x0104, a success.
constexpr std::uint16_t kCreatePermissionError = 0x0118;
constexpr std::uint16_t kChannelBindError = 0x0119;
constexpr std::uint16_t kRefreshSuccess = 0x0104;
constexpr std::uint16_t kRefreshError = 0x0114;

// One step of a script: an answer from the relay, or 3 s of silence. The number paired with it is
// read for Refuse and RefuseWithNonce, and is 0 as filler elsewhere.
enum class Move { Grant, Refuse, RefuseWithNonce, ErrorWithoutCode, Wait3s };

struct NonceCase {
  const char* name;
  std::vector<std::pair<Move, std::uint16_t>> script;
  std::string error;  // "" for a grant
  std::size_t sends;
  // Tells a resend from a new request. A resend after silence keeps its transaction ID, while the
  // repeat under a fresh nonce gets another: three sends on silence make one ID, two sends around
  // a stale nonce make two.
  std::size_t distinct_ids;
  // The "attempt" field of each retransmission warning, in order and counted from 0. Three sends
  // give "0" and "1", because the last wait ends in an error and not in a resend.
  std::vector<std::string> warned_attempts;
};

class RelayPermissionRequest : public ::testing::TestWithParam<NonceCase> {};

TEST_P(RelayPermissionRequest, RetriesTheNonceOnceAndResendsOnSilence) {
  log::ScopedCapture capture;
  RelayRig rig;
  auto outcome = rt::testing::start(rig.io, turn_create_permission(rig.socket->shared(), kPeer));
  // The first request has to reach the relay before the script starts, since an answer is built
  // from the latest message seen.
  rig.settle();
  // Each move settles before it returns, so a repeat or resend that it provokes is already the
  // latest message when the next move answers.
  for (const auto& [move, code] : GetParam().script) {
    switch (move) {
      case Move::Grant:
        rig.answer(stun::kCreatePermissionSuccess);
        break;
      case Move::Refuse:
        rig.answer(kCreatePermissionError, {test::scripted_error_code(code)});
        break;
      case Move::RefuseWithNonce:
        rig.answer(kCreatePermissionError,
                   {test::scripted_error_code(code), nonce_attribute("fresh-nonce")});
        break;
      case Move::ErrorWithoutCode:
        rig.answer(kCreatePermissionError);
        break;
      case Move::Wait3s:
        rig.advance(3s);
        break;
    }
  }
  ASSERT_TRUE(outcome->done);
  // The result has two layers: the optional says whether the coroutine produced anything, and the
  // expected inside it says whether the relay granted the permission.
  ASSERT_TRUE(outcome->value.has_value());
  if (GetParam().error.empty()) {
    EXPECT_TRUE(outcome->value->has_value()) << outcome->value->error().display();
    EXPECT_TRUE(rig.shared().permitted.contains(kPeer));
  } else {
    ASSERT_FALSE(outcome->value->has_value());
    EXPECT_EQ(outcome->value->error().display(), GetParam().error);
    EXPECT_FALSE(rig.shared().permitted.contains(kPeer));
  }
  // Every datagram counts here. The longest script lasts 9 s, short of the 15 s keepalive period,
  // so no Binding indication gets into the number.
  EXPECT_EQ(rig.seen.size(), GetParam().sends);
  std::set<Bytes> ids;
  for (const auto& message : rig.seen) ids.insert(id_of(message));
  EXPECT_EQ(ids.size(), GetParam().distinct_ids);
  std::vector<std::string> attempts;
  for (const auto& event : capture.find("relay request timed out; retransmitting")) {
    attempts.push_back(event.field("attempt").value_or("?"));
  }
  EXPECT_EQ(attempts, GetParam().warned_attempts);
}

// Only a 438 that brings a nonce is repeated, and just once: a second 438 is final even with
// another nonce, and so is a 401 with one. An error without a code is reported as 0. Under silence
// the sends fall at 0, 3 and 6 s, and the request fails at 9 s.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayPermissionRequest,
    ::testing::Values(
        NonceCase{"granted", {{Move::Grant, 0}}, "", 1, 1, {}},
        NonceCase{"stale_nonce_then_granted",
                  {{Move::RefuseWithNonce, 438}, {Move::Grant, 0}}, "", 2, 2, {}},
        NonceCase{"stale_nonce_twice",
                  {{Move::RefuseWithNonce, 438}, {Move::RefuseWithNonce, 438}},
                  "the relay refused a CreatePermission (error 438)", 2, 2, {}},
        NonceCase{"stale_without_nonce", {{Move::Refuse, 438}},
                  "the relay refused a CreatePermission (error 438)", 1, 1, {}},
        NonceCase{"unauthorised_with_nonce", {{Move::RefuseWithNonce, 401}},
                  "the relay refused a CreatePermission (error 401)", 1, 1, {}},
        NonceCase{"error_without_code", {{Move::ErrorWithoutCode, 0}},
                  "the relay refused a CreatePermission (error 0)", 1, 1, {}},
        NonceCase{"answer_to_the_third_send",
                  {{Move::Wait3s, 0}, {Move::Wait3s, 0}, {Move::Grant, 0}}, "", 3, 1, {"0", "1"}},
        NonceCase{"silence",
                  {{Move::Wait3s, 0}, {Move::Wait3s, 0}, {Move::Wait3s, 0}},
                  "the relay did not answer a CreatePermission in time", 3, 1, {"0", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayPermissionRequest, TheRepeatCarriesTheRotatedNonce) {
  RelayRig rig;
  auto outcome = rt::testing::start(rig.io, turn_create_permission(rig.socket->shared(), kPeer));
  rig.settle();
  rig.answer(kCreatePermissionError, {test::scripted_error_code(438), nonce_attribute("fresh-nonce")});
  // The clock has not moved, so the second message is the repeat provoked by the 438 and not a
  // resend after a timeout.
  ASSERT_EQ(rig.seen.size(), 2U);
  const auto repeated = stun::stun_message_parse(rig.seen[1]);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->nonce, Bytes({'f', 'r', 'e', 's', 'h', '-', 'n', 'o', 'n', 'c', 'e'}));
  rig.answer(stun::kCreatePermissionSuccess);
  EXPECT_TRUE(outcome->done);
}

TEST(RelayChannelBind, AGrantedBindingCarriesTheBulkAsChannelData) {
  RelayRig rig;
  auto bound = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), kPeer));
  rig.settle();
  ASSERT_EQ(rig.seen_types(), std::vector<std::uint16_t>{stun::kChannelBindRequest});
  rig.answer(stun::kChannelBindSuccess);
  ASSERT_TRUE(bound->done && bound->value && bound->value->has_value());
  // The flag is true once the relay has confirmed the number. A bound peer is carried by the
  // channel table and gets no entry in `permitted`.
  EXPECT_EQ(turn_channel_lookup(rig.shared().channels, kPeer), (RelayChannelBinding{0x4000, true}));
  EXPECT_FALSE(rig.shared().permitted.contains(kPeer));

  // Asked again, a carried peer costs no request.
  auto again = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), kPeer));
  rig.settle();
  EXPECT_TRUE(again->done);
  EXPECT_EQ(rig.seen.size(), 1U);

  auto adapter = rig.socket->datagram_socket();
  const Bytes quic{0xC0, 1, 2, 3, 4};
  // One datagram for a bound peer, one for a peer without a channel, and one that is empty.
  const std::vector<DatagramOut> out{{kPeer, quic}, {kOtherPeer, quic}, {kPeer, {}}};
  // The empty datagram counts as taken, or the caller would offer it again, yet nothing is sent
  // for it: the relay sees the ChannelBind and two more messages, and each counter stands at 1.
  EXPECT_EQ(adapter->send_batch(out), 3U);
  rig.settle();
  ASSERT_EQ(rig.seen.size(), 3U);
  EXPECT_EQ(rig.seen[1], stun::turn_channel_data_build(0x4000, quic, false));
  // A peer without a channel still gets its datagram out, wrapped in a Send indication; sending
  // does not wait for a permission.
  EXPECT_EQ(type_of(rig.seen[2]), stun::kSendIndication);
  EXPECT_EQ(rig.shared().sent_channel_data.load(), 1U);
  EXPECT_EQ(rig.shared().sent_send_indications.load(), 1U);
}

// The two ways a binding fails leave different state. A refusal is an answer, so the number stays
// reserved for the peer and a permission is tried. After silence the relay may hold the binding
// all the same, so the number is retired and the call fails.
struct BindFailureCase {
  const char* name;
  bool refused;  // else silence
};

class RelayChannelBindFailure : public ::testing::TestWithParam<BindFailureCase> {};

TEST_P(RelayChannelBindFailure, KeepsOrRetiresTheNumber) {
  log::ScopedCapture capture;
  RelayRig rig;
  auto bound = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), kPeer));
  rig.settle();
  if (GetParam().refused) {
    rig.answer(kChannelBindError, {test::scripted_error_code(403)});
    // The refusal alone sets off the CreatePermission, with no time passing. It is now the latest
    // message, so the next answer goes to it.
    ASSERT_EQ(rig.seen_types(),
              (std::vector<std::uint16_t>{stun::kChannelBindRequest, stun::kCreatePermissionRequest}));
    rig.answer(stun::kCreatePermissionSuccess);
    ASSERT_TRUE(bound->done && bound->value && bound->value->has_value());
    const auto warned = capture.find("the relay refused a channel binding; falling back to a permission");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("code"), "403");
    // Reserved, not confirmed: Send indications carry the peer, and the number waits for it.
    EXPECT_EQ(turn_channel_lookup(rig.shared().channels, kPeer), (RelayChannelBinding{0x4000, false}));
    EXPECT_TRUE(rig.shared().permitted.contains(kPeer));
    EXPECT_TRUE(rig.shared().channels.retired.empty());
  } else {
    // The same schedule as a permission request: two resends, then the error at the third timeout.
    // No CreatePermission is tried after it.
    rig.advance(3s);
    rig.advance(3s);
    rig.advance(3s);
    ASSERT_TRUE(bound->done && bound->value);
    ASSERT_FALSE(bound->value->has_value());
    EXPECT_EQ(bound->value->error().display(), "the relay did not answer a ChannelBind in time");
    EXPECT_EQ(turn_channel_lookup(rig.shared().channels, kPeer), std::nullopt);
    ASSERT_EQ(rig.shared().channels.retired.size(), 1U);
    // The same peer asks for its old number again.
    auto retry = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), kPeer));
    rig.settle();
    // The request is a new one, and the clock stands at 9 s, so the latest message is this
    // ChannelBind and not a keepalive.
    const auto asked = stun::stun_message_parse(rig.seen.back());
    ASSERT_TRUE(asked);
    // A number picked afresh would be 0x4001; getting 0x4000 shows that the retired entry is
    // looked up by peer.
    EXPECT_EQ(asked->channel_number, 0x4000);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RelayChannelBindFailure,
                         ::testing::Values(BindFailureCase{"refused_403", true},
                                           BindFailureCase{"timed_out", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The relayed address is IPv4, so an IPv6 peer is turned down locally: the call finishes without a
// message to the relay and without the clock moving.
TEST(RelayChannelBind, AnotherFamilySendsNothing) {
  RelayRig rig;
  const RelayPeer v6{asio::ip::make_address("fd19::20"), 50001};
  auto bound = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), v6));
  rig.settle();
  ASSERT_TRUE(bound->done && bound->value);
  ASSERT_FALSE(bound->value->has_value());
  EXPECT_EQ(bound->value->error().display(),
            "a relay allocation at 198.19.0.10:50000 cannot carry a permission for [fd19::20]:50001");
  EXPECT_TRUE(rig.seen.empty());
}

// Both calls are under way before either is answered. The second gets 0x4001 because a number is
// reserved when the request is made; reserving it on success would let both ask for 0x4000.
TEST(RelayChannelBind, TwoAddressesAreBoundOnTwoNumbers) {
  RelayRig rig;
  auto first = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), kPeer));
  auto second = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), kOtherPeer));
  rig.settle();
  ASSERT_EQ(rig.seen_types(),
            (std::vector<std::uint16_t>{stun::kChannelBindRequest, stun::kChannelBindRequest}));
  const auto asked_first = stun::stun_message_parse(rig.seen[0]);
  const auto asked_second = stun::stun_message_parse(rig.seen[1]);
  ASSERT_TRUE(asked_first && asked_second);
  EXPECT_EQ(asked_first->xor_peer_address, kPeer);
  EXPECT_EQ(asked_second->xor_peer_address, kOtherPeer);
  EXPECT_EQ(asked_first->channel_number, 0x4000);
  EXPECT_EQ(asked_second->channel_number, 0x4001);
  // Answered in reverse order on purpose: an answer finds its request by transaction ID, so each
  // peer still ends up with its own number.
  rig.relay_sends(test::scripted_answer(rig.seen[1], stun::kChannelBindSuccess, {}));
  rig.relay_sends(test::scripted_answer(rig.seen[0], stun::kChannelBindSuccess, {}));
  ASSERT_TRUE(first->done && first->value && first->value->has_value());
  ASSERT_TRUE(second->done && second->value && second->value->has_value());
  EXPECT_EQ(turn_channel_lookup(rig.shared().channels, kPeer), (RelayChannelBinding{0x4000, true}));
  EXPECT_EQ(turn_channel_lookup(rig.shared().channels, kOtherPeer), (RelayChannelBinding{0x4001, true}));

  // Each peer's datagrams go on its own channel.
  auto adapter = rig.socket->datagram_socket();
  const Bytes quic{0x40, 9};
  // The batch lists the second peer first, which shows that the channel follows the address and
  // that the batch keeps its order on the wire.
  const std::vector<DatagramOut> out{{kOtherPeer, quic}, {kPeer, quic}};
  EXPECT_EQ(adapter->send_batch(out), 2U);
  rig.settle();
  ASSERT_EQ(rig.seen.size(), 4U);
  EXPECT_EQ(rig.seen[2], stun::turn_channel_data_build(0x4001, quic, false));
  EXPECT_EQ(rig.seen[3], stun::turn_channel_data_build(0x4000, quic, false));
}

TEST(RelayChannelBind, WithEveryNumberTakenThePeerGetsABarePermission) {
  log::ScopedCapture capture;
  RelayRig rig;
  // 0x4000 to 0x7FFE, each held by a peer of its own.
  for (std::uint32_t n = kFirstChannelNumber; n <= kLastChannelNumber; ++n) {
    const RelayPeer holder{asio::ip::address_v4(0xC6140000U + n), 6000};
    ASSERT_TRUE(turn_channel_number_assign(rig.shared().channels, holder, rig.clock->now()));
  }
  auto bound = rt::testing::start(rig.io, turn_bind_channel_or_permit(rig.socket->shared(), kPeer));
  rig.settle();
  // The first message is already the CreatePermission: without a number there is no ChannelBind to
  // try.
  ASSERT_EQ(rig.seen_types(), std::vector<std::uint16_t>{stun::kCreatePermissionRequest});
  EXPECT_EQ(capture.find("no channel number is free; authorising this peer with a bare permission").size(), 1U);
  rig.answer(stun::kCreatePermissionSuccess);
  ASSERT_TRUE(bound->done && bound->value && bound->value->has_value());
  EXPECT_TRUE(rig.shared().permitted.contains(kPeer));
  // No number was reserved for the peer either, so its datagrams travel as Send indications.
  EXPECT_EQ(turn_channel_lookup(rig.shared().channels, kPeer), std::nullopt);

  auto adapter = rig.socket->datagram_socket();
  const Bytes quic{0x40, 9};
  const std::vector<DatagramOut> out{{kPeer, quic}};
  EXPECT_EQ(adapter->send_batch(out), 1U);
  rig.settle();
  EXPECT_EQ(type_of(rig.seen.back()), stun::kSendIndication);
}

Bytes data_indication(const RelayPeer& peer, const Bytes& data) {
  // A Data indication is built like a Send indication with the other type.
  Bytes bytes = stun::turn_send_indication_build(peer, data);
  // Changes the low byte of the type, 0x0016 to 0x0017; the high byte is 0 in both, and the
  // attributes stay as they were built.
  bytes[1] = 0x17;
  return bytes;
}

TEST(RelayDemux, DeliversRelayedDatagramsAndDropsTheRest) {
  log::ScopedCapture capture;
  RelayRig rig;
  // Puts a confirmed binding in place without the relay: the assignment reserves the first free
  // number, 0x4000 in an empty table, and the insertion confirms it. The number given on the next
  // line has to be the one assigned here.
  turn_channel_number_assign(rig.shared().channels, kPeer, rig.clock->now());
  turn_channel_table_insert(rig.shared().channels, kPeer, 0x4000);
  auto adapter = rig.socket->datagram_socket();

  rig.relay_sends(stun::turn_channel_data_build(0x4000, Bytes{9, 8, 7}, false));
  rig.relay_sends(data_indication(kOtherPeer, Bytes{1, 2}));
  // The message is well formed but has a transaction ID of its own, which no pending request
  // matches.
  rig.relay_sends(stun::stun_message_finish(stun::stun_message_new(stun::kCreatePermissionSuccess)));
  rig.relay_sends(stun::turn_channel_data_build(0x4005, Bytes{1}, false));

  auto batch = adapter->receive_batch();
  ASSERT_TRUE(batch);
  // Two of the four messages carry a datagram the socket accepts. They come out in arrival order,
  // with the channel number turned back into the peer's address.
  ASSERT_EQ(batch->size(), 2U);
  EXPECT_EQ((*batch)[0].peer, kPeer);
  EXPECT_EQ(Bytes((*batch)[0].bytes.begin(), (*batch)[0].bytes.end()), Bytes({9, 8, 7}));
  EXPECT_EQ((*batch)[1].peer, kOtherPeer);
  // A peer the tables did not carry is sending through the relay: it is permitted again.
  EXPECT_TRUE(rig.shared().permitted.contains(kOtherPeer));
  EXPECT_EQ(capture.find("a peer this socket no longer permits is sending; permitting it again").size(), 1U);
  const auto unknown = capture.find("dropping a relay response nothing is waiting for");
  ASSERT_EQ(unknown.size(), 1U);
  EXPECT_EQ(unknown[0].field("message_type"), std::to_string(stun::kCreatePermissionSuccess));
  const auto unbound = capture.find("dropping ChannelData on a channel we never asked for");
  ASSERT_EQ(unbound.size(), 1U);
  EXPECT_EQ(unbound[0].field("channel"), std::to_string(0x4005));
  // Traffic is stamped for the two peers that were delivered; the stray answer and the unknown
  // channel leave no entry.
  EXPECT_EQ(rig.shared().traffic.size(), 2U);
}

// Nobody reads while 257 datagrams arrive, so the last finds the queue full. It is counted as a
// drop, but its peer is still stamped, which gives 257 traffic entries for 256 queued datagrams.
TEST(RelayDemux, TheQueueHolds256AndDropsTheNextWithItsTrafficStamped) {
  RelayRig rig;
  for (int n = 0; n < 257; ++n) {
    const RelayPeer peer{asio::ip::address_v4(0xC6130100U + static_cast<std::uint32_t>(n)), 5000};
    rig.relay_sends(data_indication(peer, Bytes{static_cast<std::uint8_t>(n)}));
  }
  EXPECT_EQ(rig.shared().inbound_drops.load(), 1U);
  EXPECT_EQ(rig.shared().traffic.size(), 257U);
  // 1000 lies well above 256, so the size of the batch read below shows the queue's bound.
  auto adapter = rig.socket->datagram_socket(1000);
  auto batch = adapter->receive_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 256U);
}

TEST(RelaySocket, AStoppedReaderFailsWaitersAtOnceAndEndsTheEndpointsLoop) {
  log::ScopedCapture capture;
  RelayRig rig;
  auto adapter = rig.socket->datagram_socket();
  // Queued before the stop, to show further down that the stop does not throw away what has
  // already arrived.
  rig.relay_sends(data_indication(kPeer, Bytes{1}));
  auto waiting = rt::testing::start(rig.io, turn_create_permission(rig.socket->shared(), kOtherPeer));
  rig.settle();
  ASSERT_FALSE(waiting->done);

  // Closing the socket makes the reader's next read fail. The reader then gives up, marks the
  // socket gone and fails the pending request, all without the clock moving; otherwise the waiter
  // would sit through its 9 s of resends.
  rig.shared().udp->close();
  rig.settle();
  ASSERT_TRUE(waiting->done && waiting->value);
  ASSERT_FALSE(waiting->value->has_value());
  EXPECT_EQ(waiting->value->error().display(), "the relay socket is no longer running");
  EXPECT_EQ(capture.find("relay socket read failed; giving up").size(), 1U);
  EXPECT_TRUE(rig.socket->gone());
  // No answer can come any more: a later request fails at once too.
  auto later = rt::testing::start(rig.io, turn_create_permission(rig.socket->shared(), kPeer));
  rig.settle();
  ASSERT_TRUE(later->done && later->value);
  ASSERT_FALSE(later->value->has_value());
  EXPECT_EQ(later->value->error().display(), "the relay socket is no longer running");

  // What was queued still comes; then the socket reports that it has stopped.
  auto queued = adapter->receive_batch();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 1U);
  auto stopped = adapter->receive_batch();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the relay socket has stopped");
  // The wait has to end at once with the error. An endpoint loop left waiting here would hang,
  // since nothing more can become readable.
  auto readable = rt::testing::start(rig.io, adapter->wait_readable());
  rig.settle();
  ASSERT_TRUE(readable->done && readable->value);
  EXPECT_EQ(readable->value->message(), "the relay socket has stopped");
}

TEST(RelayRefresh, TheFirstRefreshGoesOutOnePeriodAfterStart) {
  RelayRig rig;
  EXPECT_EQ(rig.socket->refresh_period(), 240s);
  rig.advance(239s);
  // Keepalives may have gone out by now, so the check rules out a Refresh and not every message.
  for (const auto type : rig.seen_types()) EXPECT_NE(type, stun::kRefreshRequest);
  rig.seen.clear();
  rig.advance(1s);
  ASSERT_EQ(rig.requests().size(), 1U);
  const auto refresh = stun::stun_message_parse(rig.requests()[0]);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->message_type, stun::kRefreshRequest);
  // The Refresh asks for the lifetime the allocation was granted, the rig's default of 600.
  EXPECT_EQ(refresh->lifetime, 600U);
  rig.answer_last(stun::kRefreshRequest, kRefreshSuccess);
  EXPECT_FALSE(rig.socket->gone());
}

TEST(RelayRefresh, ARefusedRefreshMarksTheAllocationGoneAndStopsRefreshing) {
  log::ScopedCapture capture;
  RelayRig rig;
  rig.advance(240s);
  rig.answer_last(stun::kRefreshRequest, kRefreshError, {test::scripted_error_code(437)});
  EXPECT_TRUE(rig.socket->gone());
  const auto warned = capture.find("the relay refused to refresh this allocation; it is gone");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].field("code"), "437");
  rig.seen.clear();
  // 20 steps of 15 s make 300 s, more than the 240 s period, so a Refresh would have shown if the
  // task still ran.
  for (int tick = 0; tick < 20; ++tick) rig.advance(15s);
  // The keepalive goes on; no Refresh follows.
  ASSERT_FALSE(rig.seen.empty());
  for (const auto type : rig.seen_types()) EXPECT_EQ(type, stun::kBindingIndication);
}

TEST(RelayRefresh, ATimedOutRefreshIsWarnedAndTheNextCycleRuns) {
  log::ScopedCapture capture;
  RelayRig rig;
  rig.advance(240s);
  for (int wait = 0; wait < 3; ++wait) rig.advance(3s);
  EXPECT_EQ(capture.find("could not refresh the relay allocation").size(), 1U);
  // Silence is not a refusal: the allocation may still stand, so the socket is kept and tries
  // again.
  EXPECT_FALSE(rig.socket->gone());
  rig.seen.clear();
  // The failed Refresh ended at 249 s, and 231 s more makes 480 s, twice the period. Cycles are
  // thus counted from the start of the last one; counted from its end, the next would be due at
  // 489 s.
  rig.advance(231s);
  ASSERT_EQ(rig.requests().size(), 1U);
  EXPECT_EQ(type_of(rig.requests()[0]), stun::kRefreshRequest);
}

TEST(RelayRefresh, ARefusedRenewalFallsBackToAPermission) {
  RelayRig rig;
  turn_channel_number_assign(rig.shared().channels, kPeer, rig.clock->now());
  turn_channel_table_insert(rig.shared().channels, kPeer, 0x4000);
  rig.advance(100s);
  // Inbound ChannelData stamps the peer's traffic at 100 s. Another 140 s brings the clock to 240
  // s, where the refresh cycle renews the binding along with the allocation.
  rig.relay_sends(stun::turn_channel_data_build(0x4000, Bytes{1}, false));
  rig.seen.clear();
  rig.advance(140s);
  // The Refresh and the ChannelBind go out together.
  const auto requests = rig.requests();
  ASSERT_EQ(requests.size(), 2U);
  // Answers by type, so the test does not depend on which of the two requests went out first.
  for (const auto& message : requests) {
    const auto type = type_of(message);
    const auto answer = type == stun::kRefreshRequest
                            ? test::scripted_answer(message, kRefreshSuccess)
                            : test::scripted_answer(message, kChannelBindError,
                                                    {test::scripted_error_code(403)});
    rig.relay_sends(answer);
  }
  // The refused renewal takes the binding from confirmed back to reserved on the same number. The
  // peer already counts as permitted, although the relay has answered no CreatePermission here.
  EXPECT_EQ(turn_channel_lookup(rig.shared().channels, kPeer), (RelayChannelBinding{0x4000, false}));
  EXPECT_TRUE(rig.shared().permitted.contains(kPeer));
}

// The first indication goes at 15 s. The datagram at 20 s falls inside the next period, so none
// goes at 30 s; nothing follows it, so by 45 s one goes out again.
TEST(RelayKeepalive, AnIdleSocketSendsOneBindingIndicationPerPeriod) {
  RelayRig rig;
  auto adapter = rig.socket->datagram_socket();
  rig.advance(15s);
  EXPECT_EQ(rig.seen_types(), std::vector<std::uint16_t>{stun::kBindingIndication});
  rig.seen.clear();
  const Bytes quic{0xC0, 1};
  const DatagramOut out{kPeer, quic};
  rig.advance(5s);
  ASSERT_EQ(adapter->send_batch(std::span<const DatagramOut>(&out, 1)), 1U);
  rig.advance(10s);
  EXPECT_EQ(rig.seen_types(), std::vector<std::uint16_t>{stun::kSendIndication});
  rig.seen.clear();
  rig.advance(15s);
  EXPECT_EQ(rig.seen_types(), std::vector<std::uint16_t>{stun::kBindingIndication});
}

}  // namespace
}  // namespace orb::mesh

namespace orb::mesh {
namespace {

// The requests of an allocation over TLS, on its writer queue alone: the test holds the
// queue's receiving end where the writer task would.
struct TlsRequestRig {
  asio::io_context io;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<RelayShared> shared = std::make_shared<RelayShared>();
  // Optional so that a test can drop the receiving end, which is how an ended writer looks to the
  // sender.
  std::optional<rt::QueueReceiver<Bytes>> written;

  TlsRequestRig() {
    // No RelaySocket is built, so no reader, writer or refresh task runs. These fields are filled
    // in by hand for the request code, and the messages stay in the queue until the test takes
    // them.
    shared->carrier = RelayCarrierKind::Tls;
    shared->clock = clock;
    shared->server = kServer;
    shared->relayed = kRelayed;
    auto queue = rt::bounded_queue<Bytes>(kRelayWriterRoom);
    shared->writer.emplace(std::move(queue.first));
    written.emplace(std::move(queue.second));
  }
  // Ends a request that is still asleep on the clock while the io_context exists to run it.
  ~TlsRequestRig() {
    clock->abort_sleepers();
    rt::testing::settle(io);
  }
  // Counting empties the queue, so each call reports what was written since the last one.
  std::size_t messages() {
    std::size_t count = 0;
    while (written->try_recv()) ++count;
    return count;
  }
};

// TLS delivers reliably, so a resend would only add a duplicate. The request is written once and
// given the same total as the three 3 s waits over UDP.
TEST(RelayTlsRequest, IsWrittenOnceAndWaitedForNineSeconds) {
  log::ScopedCapture capture;
  TlsRequestRig rig;
  auto outcome = rt::testing::start(rig.io, turn_create_permission(rig.shared, kPeer));
  rt::testing::settle(rig.io);
  EXPECT_EQ(rig.messages(), 1U);
  // Stops 1 ms short of the 9 s, so the two steps together pin the deadline exactly.
  rig.clock->advance(8999ms);
  rt::testing::settle(rig.io);
  EXPECT_FALSE(outcome->done);
  rig.clock->advance(1ms);
  rt::testing::settle(rig.io);
  ASSERT_TRUE(outcome->done && outcome->value);
  ASSERT_FALSE(outcome->value->has_value());
  EXPECT_EQ(outcome->value->error().display(), "the relay did not answer a CreatePermission in time");
  // The one message was taken out by the earlier count, so 0 here means that nothing was written
  // again during the wait.
  EXPECT_EQ(rig.messages(), 0U);
  EXPECT_TRUE(capture.find("relay request timed out; retransmitting").empty());
  const auto gave_up = capture.find("relay request timed out; giving up");
  ASSERT_EQ(gave_up.size(), 1U);
  EXPECT_EQ(gave_up[0].field("request"), "CreatePermission");
}

TEST(RelayTlsRequest, AnEndedWriterFailsTheRequestAtOnce) {
  TlsRequestRig rig;
  // With the receiving end gone the write cannot be queued, and the request fails without the
  // clock moving.
  rig.written.reset();
  auto outcome = rt::testing::start(rig.io, turn_create_permission(rig.shared, kPeer));
  rt::testing::settle(rig.io);
  ASSERT_TRUE(outcome->done && outcome->value);
  ASSERT_FALSE(outcome->value->has_value());
  EXPECT_EQ(outcome->value->error().display(), "the relay socket is no longer running");
  // The failed request leaves no entry behind waiting for an answer that cannot come.
  EXPECT_TRUE(rig.shared->pending.empty());
}

}  // namespace
}  // namespace orb::mesh
