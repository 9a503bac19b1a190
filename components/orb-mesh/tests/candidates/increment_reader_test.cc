// The dialer's increment reader over a real event broadcast: what it skips, where it
// stops for good (an increment without more, the eighth, the closed stream), the lag
// warning, and a race fed by it that dials the eighth increment and reads no ninth.
#include "orb/mesh/candidates/increment_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::settle;
using rt::testing::start;

// The parse result is dereferenced unchecked, so addr has to be a valid address with a port.
Candidate candidate(const std::string& addr) { return {*socket_address_parse(addr), QuicCandidateKind::Host}; }

SignalingEvent signal_from(proto::Uuid from, proto::JsonValue payload) {
  return signaling_event::Signal{from, std::move(payload), true};
}

proto::JsonValue increment(int index, bool more) {
  return quic_candidates_more_encode({candidate("198.19.3." + std::to_string(index) + ":40600")}, more);
}

class IncrementReaderTest : public ::testing::Test {
 protected:
  // Every batch the reader gives until it says no more (or nothing is ready).
  std::vector<std::vector<Candidate>> drain(QuicIncrementReader& reader) {
    std::vector<std::vector<Candidate>> got;
    for (;;) {
      // Each turn starts one read and runs the context until nothing is ready. A read still
      // waiting for an event ends the loop just as a finished reader does, so callers check
      // finished() to tell the two apart.
      auto next = start(context, quic_exchange_read_increments(reader));
      settle(context);
      if (!next->done || !next->value || !*next->value) return got;
      got.push_back(std::move(**next->value));
    }
  }

  asio::io_context context;
  // Room for 64 events is more than the 12 one test sends at most, so no receiver on this stream
  // lags; the lag test makes a smaller one.
  rt::BroadcastSender<SignalingEvent> events{64};
  proto::Uuid peer = proto::uuid_new_v4();
  log::ScopedCapture capture;
};

TEST_F(IncrementReaderTest, StopsForGoodAtTheEighthIncrementAndLeavesTheNinthUnread) {
  // The receiver is subscribed before anything is sent, and the test keeps its own reference to it
  // so that it can look at what the reader left behind.
  auto receiver = std::make_shared<rt::BroadcastReceiver<SignalingEvent>>(events.subscribe());
  QuicIncrementReader reader(receiver, peer, true);
  // What is not the peer's increment is passed over.
  events.send(signal_from(proto::uuid_new_v4(), increment(100, true)));
  // Of the three events passed over, this is the one that logs a skip line: it comes from the
  // right peer but carries an offer. The stranger's increment and the PeerOnline event are dropped
  // without that line.
  events.send(signal_from(peer, quic_candidates_offer_encode({candidate("198.19.3.200:40600")})));
  events.send(signaling_event::PeerOnline{});
  // Every increment promises more, so only the cap of eight can stop the reader.
  for (int i = 1; i <= 9; ++i) events.send(signal_from(peer, increment(i, true)));
  const auto got = drain(reader);
  ASSERT_EQ(got.size(), kQuicIncrementCap);
  // Starting at .1 and ending at .8 shows that the events passed over took none of the eight
  // places.
  EXPECT_EQ(socket_address_text(got.front().front().addr), "198.19.3.1:40600");
  EXPECT_EQ(socket_address_text(got.back().front().addr), "198.19.3.8:40600");
  EXPECT_TRUE(reader.finished());
  auto cap = capture.find("peer sent more candidate increments than this device reads");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0].field("cap"), "8");
  EXPECT_EQ(capture.find("skipping a relayed payload that is not a candidate increment").size(), 1u);
  // The reader took 3 skipped events and 8 increments, 11 of the 12 sent, so the next one on the
  // shared receiver has to be increment 9.
  auto ninth = receiver->try_recv();
  ASSERT_TRUE(ninth);
  EXPECT_EQ(std::get<signaling_event::Signal>(*ninth).payload, increment(9, true));
}

TEST_F(IncrementReaderTest, FinishesWhereThePeerOrTheStreamSaysSo) {
  struct Case {
    const char* name;
    bool answer_more;
    std::vector<bool> increments;  // each one's more flag
    bool close_stream;
    std::size_t batches;
    std::string line;
  };
  // In the first case the reader is finished from the start, so the queued increment yields no
  // batch. In the second, increment 2 says there is no more but is still delivered, which makes 2
  // batches and leaves increment 3 unread.
  const Case cases[] = {
      {"answer without more", false, {true}, false, 0, ""},
      {"an increment without more is the last, and used", true, {true, false, true}, false, 2,
       "a peer trickled candidates while the punch was running"},
      {"the stream closes", true, {true}, true, 1, "no more trickled candidates: the relay is gone"},
  };
  for (const auto& each : cases) {
    capture.clear();
    // Each case has its own stream, so unread increments cannot reach the next one. The sender is
    // held by pointer so that a case can close the stream by destroying it.
    auto sender = std::make_unique<rt::BroadcastSender<SignalingEvent>>(16);
    QuicIncrementReader reader(std::make_shared<rt::BroadcastReceiver<SignalingEvent>>(sender->subscribe()), peer,
                               each.answer_more);
    int index = 0;
    for (bool more : each.increments) sender->send(signal_from(peer, increment(++index, more)));
    // The stream closes after the increment was queued, and that increment is still read: one
    // batch first, then the end.
    if (each.close_stream) sender.reset();
    EXPECT_EQ(drain(reader).size(), each.batches) << each.name;
    EXPECT_EQ(reader.finished(), true) << each.name;
    if (!each.line.empty()) {
      EXPECT_FALSE(capture.find(each.line).empty()) << each.name;
    }
  }
  // The capture is cleared at the start of each case, so this sees only the last one; the closing
  // case has to stay last in the table.
  auto closed = capture.find("no more trickled candidates: the relay is gone");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("error"), "signaling connection closed");
}

TEST_F(IncrementReaderTest, ALaggingReceiverIsWarnedAndReadsOn) {
  rt::BroadcastSender<SignalingEvent> small(2);
  QuicIncrementReader reader(std::make_shared<rt::BroadcastReceiver<SignalingEvent>>(small.subscribe()), peer, true);
  // Five events into room for two push out increments 1 to 3. The reader reports 3 skipped and
  // goes on with 4 and 5; the drain then stops because the next read is waiting on an open stream.
  for (int i = 1; i <= 5; ++i) small.send(signal_from(peer, increment(i, true)));
  const auto got = drain(reader);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(socket_address_text(got.front().front().addr), "198.19.3.4:40600");
  auto lagged = capture.find("signaling events lagged during candidate exchange");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].field("skipped"), "3");
}

TEST_F(IncrementReaderTest, ARaceDialsTheEighthIncrementAndEndsWithoutReadingANinth) {
  // The manual clock is never advanced, so the race has to reach its end without any time passing.
  auto clock = std::make_shared<rt::ManualClock>(rt::Clock::time_point{1000s});
  auto receiver = std::make_shared<rt::BroadcastReceiver<SignalingEvent>>(events.subscribe());
  for (int i = 1; i <= 9; ++i) events.send(signal_from(peer, increment(i, true)));
  PunchRaceInputs inputs;
  inputs.endpoints = {*socket_address_parse("198.18.0.2:50000")};
  inputs.clock = clock;
  inputs.trickle = quic_increment_trickle(std::make_shared<QuicIncrementReader>(receiver, peer, true));
  auto dialed = std::make_shared<std::vector<std::string>>();
  inputs.prepare = [dialed]() -> tl::expected<PunchDial, QuicError> {
    // Each dial records its target and fails at once, so no attempt can win and the race runs
    // until it has no candidates left.
    return PunchDial([dialed](std::size_t, SocketAddress target) -> asio::awaitable<PunchDialResult> {
      dialed->push_back(socket_address_text(target));
      co_return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Handshake, "refused"));
    });
  };
  auto race = start(context, quic_punch_race({candidate("198.19.3.50:40600")}, std::move(inputs)));
  settle(context);
  ASSERT_TRUE(race->done);
  ASSERT_TRUE(race->value);
  ASSERT_FALSE(*race->value);
  // One candidate given at the start plus eight from increments, each dialed from the single local
  // endpoint, make 9 attempts.
  EXPECT_EQ((*race->value).error().error.display(), "none of the 9 punch attempts completed a QUIC handshake");
  EXPECT_EQ((*race->value).error().end, PunchRaceEnd::Exhausted);
  EXPECT_EQ(dialed->back(), "198.19.3.8:40600");
  // Something is still queued on the receiver: the ninth increment, which the race never took.
  EXPECT_TRUE(receiver->try_recv());
  // Wakes whatever still sleeps on the manual clock, since no time will pass to do it, and lets it
  // finish before the test's objects go.
  clock->abort_sleepers();
  settle(context);
}

}  // namespace
}  // namespace orb::mesh
