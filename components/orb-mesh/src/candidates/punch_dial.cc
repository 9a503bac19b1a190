/*
 * Assembles the inputs of one punch race from a bound endpoint set and the peer's answer, then
 * runs it. A null set gives a race without endpoints.
 */
#include "orb/mesh/candidates/punch_dial.h"

#include "orb/mesh/candidates/relay_permit.h"

namespace orb::mesh {

boost::asio::awaitable<tl::expected<PunchWinner, PunchRaceFailure>> quic_punch_race_dial(
    EndpointSet set, std::vector<Candidate> answer, std::shared_ptr<QuicIncrementReader> trickle,
    identity::DeviceSigningKey key, std::optional<QuicKey> pinned_peer_key, std::shared_ptr<rt::Clock> clock) {
  PunchRaceInputs inputs;
  std::vector<std::shared_ptr<QuicEndpoint>> endpoints;
  if (set) {
    for (std::size_t i = 0; i < set->size(); ++i) {
      const auto& entry = *set->at(i);
      inputs.endpoints.push_back(entry.local);
      endpoints.push_back(entry.endpoint);
      // Keeps the first relayed index, which the race uses to recognize relayed wins.
      if (entry.relayed() && !inputs.relayed) inputs.relayed = i;
    }
  }
  inputs.prepare = quic_punch_dial_prepare(std::move(endpoints), std::move(key), pinned_peer_key);
  // A finished reader is left out, so the race can end as soon as its dials fail.
  if (trickle && !trickle->finished()) inputs.trickle = quic_increment_trickle(std::move(trickle));
  inputs.permit = quic_relay_permit_for_race(endpoint_set_relays(set));
  inputs.clock = std::move(clock);
  co_return co_await quic_punch_race(std::move(answer), std::move(inputs));
}

}  // namespace orb::mesh
