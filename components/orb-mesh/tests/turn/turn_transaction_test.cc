/*
 * Checks the timing, retry and filtering of a TURN request over UDP, and how a STUN Binding answer
 * is turned into an address or an error text. Both run against an in-memory datagram link and a
 * manual clock, so seconds of timeout pass without real waiting. Each test starts the coroutine
 * and settles the rig, which puts the first request into the shared requests list. Only then can
 * it reply, because an answer copies its transaction id from that list. The retry cases are
 * scripts of steps, judged by the outcome, the number of sends and the captured log events.
 */
#include "orb/mesh/turn/turn_transaction.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "orb/stun/turn_messages.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const asio::ip::udp::endpoint kClient{asio::ip::make_address("198.18.1.11"), 40000};
const asio::ip::udp::endpoint kServer{asio::ip::make_address("198.19.0.10"), 3478};

// A client socket and a server socket on a memory link, on a clock that moves only when
// the test says so; the test plays the server by hand.
struct TransactionRig {
  // Must stay above pair, which is built from this context's executor and has to be destroyed
  // before it.
  asio::io_context io;
  rt::ManualClock clock;
  MemoryDatagramPair pair = memory_datagram_pair(io.get_executor(), kClient, kServer);
  // Each datagram the server end has received, in order and over the whole test, so its size is
  // the number of sends so far.
  std::vector<Bytes> requests;

  // Lets the coroutine run as far as it can, then drains the server end until a batch is empty or
  // fails. The bytes are copied because the batch is gone after its turn of the loop.
  void settle() {
    rt::testing::settle(io);
    while (true) {
      auto batch = pair.second->receive_batch();
      if (!batch || batch->empty()) break;
      for (const auto& datagram : *batch)
        requests.emplace_back(datagram.bytes.begin(), datagram.bytes.end());
    }
  }
  // Settles after moving the clock, so a resend caused by the timeout is already in requests when
  // the next step runs.
  void advance(std::chrono::milliseconds step) {
    clock.advance(step);
    settle();
  }
  // A failed assertion here returns from reply only; the test itself goes on and fails on its
  // later checks.
  void reply(const Bytes& bytes) {
    const DatagramOut out{kClient, bytes};
    ASSERT_TRUE(pair.second->send_batch(std::span<const DatagramOut>(&out, 1)));
    settle();
  }
  // An answer carrying the id of the request the server has seen.
  Bytes answer_to_request(std::uint16_t type, std::vector<Bytes> attributes = {}) const {
    // Builds the 20-byte STUN header and the body. The length field counts the body alone, so one
    // 12-byte attribute gives 00 0C. Bytes 4 to 19 of the request, the magic cookie and the
    // transaction id, are copied unchanged. requests must not be empty.
    Bytes body;
    for (const auto& attribute : attributes)
      body.insert(body.end(), attribute.begin(), attribute.end());
    Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), requests.front().begin() + 4, requests.front().begin() + 20);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

enum class Step { Advance, Answer, WrongId, Short, Settle };

struct TransactionCase {
  const char* name;
  // The duration counts only for Advance; the other steps ignore it and are written with 0ms.
  std::vector<std::pair<Step, std::chrono::milliseconds>> steps;
  bool answered;
  std::size_t sends;
  std::vector<std::string> warned_attempts;
  // How many datagrams must be logged as ignored. One that is too short counts as well as one with
  // a wrong id.
  std::size_t traces;
};

class TurnUdpTransaction : public ::testing::TestWithParam<TransactionCase> {};

TEST_P(TurnUdpTransaction, SendsWaitsAndRetriesByTheRules) {
  log::ScopedCapture capture;
  TransactionRig rig;
  const Bytes request = stun::stun_message_finish(stun::stun_message_new(stun::kBindingRequest));
  auto outcome = rt::testing::start(
      rig.io, turn_udp_transaction(*rig.pair.first, rig.clock, request, kServer));
  rig.settle();
  for (const auto& [step, length] : GetParam().steps) {
    switch (step) {
      case Step::Advance:
        rig.advance(length);
        break;
      case Step::Answer:
        rig.reply(rig.answer_to_request(stun::kBindingSuccess));
        break;
      case Step::WrongId: {
        Bytes other = rig.answer_to_request(stun::kBindingSuccess);
        // Byte 19 is the last of the transaction id, so the answer is valid apart from the id.
        other[19] ^= 0xFF;
        rig.reply(other);
        break;
      }
      case Step::Short:
        // One byte less than a STUN header, the longest datagram that still cannot hold a full
        // transaction id.
        rig.reply(Bytes(rig.requests.front().begin(), rig.requests.front().begin() + 19));
        break;
      case Step::Settle:
        rig.settle();
        break;
    }
  }
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value.has_value());
  if (GetParam().answered) {
    ASSERT_TRUE(outcome->value->has_value()) << outcome->value->error().display();
    EXPECT_EQ(outcome->value->value(), rig.answer_to_request(stun::kBindingSuccess));
  } else {
    ASSERT_FALSE(outcome->value->has_value());
    EXPECT_EQ(outcome->value->error().display(), "request timed out");
  }
  EXPECT_EQ(rig.requests.size(), GetParam().sends);
  // A resend repeats the same bytes and so the same transaction id. That is why a late answer to
  // the first send can still complete a later attempt.
  for (const auto& sent : rig.requests)
    EXPECT_EQ(sent, request);
  // Only a timeout that is followed by a resend is logged, so three silent attempts give "0" and
  // "1" but no "2".
  std::vector<std::string> attempts;
  for (const auto& event : capture.find("TURN request timed out, retrying")) {
    attempts.push_back(event.field("attempt").value_or("?"));
  }
  EXPECT_EQ(attempts, GetParam().warned_attempts);
  EXPECT_EQ(capture.find("ignoring TURN datagram with mismatched transaction id").size(),
            GetParam().traces);
}

// An attempt lasts 3 seconds and there are three, so silence fails after 9. In the junk row wrong
// ids arrive at 1s and 2s, yet the resend still comes at 3s. If each datagram restarted the wait,
// the attempt would last until 5s and only one send would be seen.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnUdpTransaction,
    ::testing::Values(
        TransactionCase{"answer_to_the_first_send", {{Step::Answer, 0ms}}, true, 1, {}, 0},
        TransactionCase{"answer_to_send_3",
                        {{Step::Advance, 3000ms}, {Step::Advance, 3000ms}, {Step::Answer, 0ms}},
                        true,
                        3,
                        {"0", "1"},
                        0},
        TransactionCase{"silence",
                        {{Step::Advance, 3000ms}, {Step::Advance, 3000ms}, {Step::Advance, 3000ms}},
                        false,
                        3,
                        {"0", "1"},
                        0},
        TransactionCase{"late_answer_to_send_1_during_attempt_2",
                        {{Step::Advance, 3000ms}, {Step::Advance, 1000ms}, {Step::Answer, 0ms}},
                        true,
                        2,
                        {"0"},
                        0},
        TransactionCase{"short_and_wrong_id_are_dropped_without_a_resend",
                        {{Step::Short, 0ms}, {Step::WrongId, 0ms}, {Step::Answer, 0ms}},
                        true,
                        1,
                        {},
                        2},
        TransactionCase{"junk_each_second_does_not_extend_an_attempt",
                        {{Step::Advance, 1000ms},
                         {Step::WrongId, 0ms},
                         {Step::Advance, 1000ms},
                         {Step::WrongId, 0ms},
                         {Step::Advance, 1000ms},
                         {Step::Answer, 0ms}},
                        true,
                        2,
                        {"0"},
                        2}),
    [](const auto& info) { return std::string(info.param.name); });

struct BindingCase {
  const char* name;
  std::uint16_t type;
  std::vector<Bytes> attributes;
  // Either "address:port" or the error's display text, so one comparison covers both outcomes.
  std::string result;
};

class StunBindingQuery : public ::testing::TestWithParam<BindingCase> {};

TEST_P(StunBindingQuery, ReadsTheMappedAddressOrWordsTheFailure) {
  TransactionRig rig;
  auto outcome =
      rt::testing::start(rig.io, stun_binding_query(*rig.pair.first, rig.clock, kServer));
  rig.settle();
  ASSERT_EQ(rig.requests.size(), 1u);
  rig.reply(rig.answer_to_request(GetParam().type, GetParam().attributes));
  ASSERT_TRUE(outcome->done && outcome->value.has_value());
  const auto& result = *outcome->value;
  const std::string text = result
                               ? fmt::format("{}:{}", result->address().to_string(), result->port())
                               : result.error().display();
  EXPECT_EQ(text, GetParam().result);
}

// 198.18.1.1:40000 as XOR-MAPPED-ADDRESS.
const Bytes kXorMapped{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xBD, 0x52, 0xE7, 0x00, 0xA5, 0x43};

// The mapped row undoes the XOR with the magic cookie 0x2112A442: port BD52 ^ 2112 is 9C40, or
// 40000, and E700A543 ^ 2112A442 is C6120101, or 198.18.1.1. In error_420 the code is split into
// hundreds and rest, 04 and 0x14, giving 4 * 100 + 20. A failure without that attribute is worded
// as error 0.
INSTANTIATE_TEST_SUITE_P(Table, StunBindingQuery,
                         ::testing::Values(
                             BindingCase{
                                 "mapped", stun::kBindingSuccess, {kXorMapped}, "198.18.1.1:40000"},
                             BindingCase{"no_mapped_address",
                                         stun::kBindingSuccess,
                                         {},
                                         "websocket error: STUN binding missing mapped address"},
                             BindingCase{"error_420",
                                         0x0111,
                                         {Bytes{0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x04, 0x14}},
                                         "websocket error: STUN binding failed (error 420)"},
                             BindingCase{"other_type_without_error_code",
                                         0x0103,
                                         {},
                                         "websocket error: STUN binding failed (error 0)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
