// The candidate exchange over signaling, both sides. The dialer gathers its endpoints,
// sends one offer, waits 10 s for the answer and punches through both NATs with the
// answer and what the peer trickles after it. The answering side watches the signaling
// events for offers, answers each within 5 s (at most 4 at once, 24 per peer a minute),
// lets the offerer in on this device's relays, and punches back towards a proven,
// trusted offerer so that the offerer's dial finds this device's NAT open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/candidates/candidate_messages.h"
#include "orb/mesh/candidates/increment_reader.h"
#include "orb/mesh/connection/quic_exchange.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/signaling/client.h"
#include "orb/rt/broadcast.h"

namespace orb::mesh {

inline constexpr std::size_t kAnswersInFlight = 4;
inline constexpr std::chrono::seconds kAnswerBudget{5};
inline constexpr std::chrono::seconds kAnswerWait{10};
inline constexpr std::size_t kPunchBackTargets = 2;

// In input order, at most `limit` server-reflexive candidates on public addresses.
std::vector<Candidate> public_srflx_candidates_take(const std::vector<Candidate>& candidates, std::size_t limit);

struct CandidateAnswer {
  std::vector<Candidate> candidates;
  // A closing increment follows.
  bool more = false;
};

// The first answer to an offer: from the warm set when one fits, else from a gather.
// Never fails: every problem is an answer without candidates, after a line.
boost::asio::awaitable<CandidateAnswer> quic_answer_offer(std::shared_ptr<QuicExchange> exchange, OfferingPeer peer,
                                                          std::vector<Candidate> offered);
// The closing increment after an answer with `more`: every candidate of the completed set.
boost::asio::awaitable<std::vector<Candidate>> quic_answer_finish(std::shared_ptr<QuicExchange> exchange,
                                                                  OfferingPeer peer, std::vector<Candidate> offered);

// Loops over `events` until the stream closes, then gives "signaling connection closed".
boost::asio::awaitable<std::string> quic_candidate_responder(std::shared_ptr<QuicExchange> exchange,
                                                             std::shared_ptr<SignalingClient> client,
                                                             rt::BroadcastReceiver<SignalingEvent> events);

// The peer's answer on the subscription, within 10 s of the call.
boost::asio::awaitable<tl::expected<QuicCandidateMessage, CandidateExchangeError>> quic_exchange_route_message(
    const ExchangeSubscription& subscription, rt::Clock& clock);

// One punch attempt towards `peer`: counted once against the peer's punch budget.
boost::asio::awaitable<ConnectResult> quic_connect_via_exchange(std::shared_ptr<QuicExchange> exchange,
                                                                proto::Uuid peer, std::optional<PeerKey> pinned_key,
                                                                std::optional<TurnCredentials> turn_credentials,
                                                                std::shared_ptr<SignalingClient> signaling);

// The connection strategy's exchange: every call runs on the exchange's executor (the
// endpoints' strand), and its result comes back to the caller's.
class StrandQuicExchange final : public CandidateExchange {
 public:
  explicit StrandQuicExchange(std::shared_ptr<QuicExchange> exchange) : exchange_(std::move(exchange)) {}
  boost::asio::awaitable<ConnectResult> connect_via_exchange(const proto::Uuid& device_id,
                                                             const std::optional<TurnCredentials>& turn_credentials,
                                                             SignalingClient& signaling, const PeerKey& identity_key,
                                                             const std::optional<PeerKey>& pinned_key) override;
  void pregather_request() override;
  void cool_endpoints() override;
  void set_ice_config(const TurnCredentials& credentials) override;

  const std::shared_ptr<QuicExchange>& exchange() const { return exchange_; }

 private:
  std::shared_ptr<QuicExchange> exchange_;
};

}  // namespace orb::mesh
