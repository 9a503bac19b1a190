// The dialer's trickle source: the candidate increments ("quic_candidates_more") the
// peer sends over signaling while the punch runs, read from the exchange's own
// subscription to the client's events. At most 8 are read; the reader finishes for good
// at an increment without `more`, at the eighth, or when the event stream closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orb/mesh/candidates/candidate_messages.h"
#include "orb/mesh/candidates/quic_punch_race.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/signaling/messages.h"
#include "orb/proto/uuid.h"
#include "orb/rt/broadcast.h"

namespace orb::mesh {

inline constexpr std::uint64_t kQuicIncrementCap = 8;

// What a dialing exchange holds while it waits for the peer's candidates: its own
// receiver of the client's events, taken before the offer goes out so that no answer
// can come before it.
struct ExchangeSubscription {
  std::shared_ptr<SignalingClient> client;
  std::shared_ptr<rt::BroadcastReceiver<SignalingEvent>> events;
  proto::Uuid peer;
};

ExchangeSubscription exchange_subscribe_signaling(std::shared_ptr<SignalingClient> client, proto::Uuid peer);

class QuicIncrementReader {
 public:
  // `more`: the answer's flag; without it the reader starts finished.
  QuicIncrementReader(std::shared_ptr<rt::BroadcastReceiver<SignalingEvent>> events, proto::Uuid peer, bool more)
      : events_(std::move(events)), peer_(peer), finished_(!more) {}

  std::uint64_t received() const { return received_; }
  bool finished() const { return finished_; }

 private:
  friend boost::asio::awaitable<std::optional<std::vector<Candidate>>> quic_exchange_read_increments(
      QuicIncrementReader& reader);
  std::shared_ptr<rt::BroadcastReceiver<SignalingEvent>> events_;
  proto::Uuid peer_;
  std::uint64_t received_ = 0;
  bool finished_ = false;
};

// The candidates of the peer's next increment, or none once the reader has finished.
boost::asio::awaitable<std::optional<std::vector<Candidate>>> quic_exchange_read_increments(
    QuicIncrementReader& reader);

// The reader of a subscription, after an answer whose flag was `more`.
std::shared_ptr<QuicIncrementReader> quic_increment_reader(const ExchangeSubscription& subscription, bool more);

// The reader as a punch race's trickle source.
PunchTrickle quic_increment_trickle(std::shared_ptr<QuicIncrementReader> reader);

}  // namespace orb::mesh
