/*
 * Asks TURN relays to admit a peer's candidate addresses, pairing each relay with the targets of
 * its own address family. One coroutine starts a request per pair, waits for all of them and
 * reports at most one error. Two wrappers build on it: one prepares the answer to an offering peer
 * and only logs a failure, the other is a callback that hands the error back as text.
 */
#include "orb/mesh/candidates/relay_permit.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/operation_set.h"

namespace orb::mesh {

namespace asio = boost::asio;

namespace {

struct Permitted {
  // Position in start order, which lets the reported error not depend on which reply comes in
  // first.
  std::size_t order = 0;
  tl::expected<void, RelayError> result;
};

// Takes the relay by value, so the coroutine frame keeps it alive while the request is pending.
asio::awaitable<Permitted> permit_one(std::size_t order, std::shared_ptr<RelaySocket> relay, RelayPeer peer) {
  auto result = co_await turn_bind_channel_or_permit(relay->shared(), peer);
  co_return Permitted{order, std::move(result)};
}

}  // namespace

asio::awaitable<tl::expected<void, QuicError>> quic_relay_permit_peer(std::vector<std::shared_ptr<RelaySocket>> relays,
                                                                     std::vector<Candidate> targets) {
  for (const auto& target : targets) {
    // A target that no relay can serve is logged and then passed over below, so it is not an
    // error; an empty relay list therefore ends in success.
    const bool served = std::any_of(relays.begin(), relays.end(), [&](const std::shared_ptr<RelaySocket>& relay) {
      return relay->relayed().address().is_v6() == target.addr.is_v6();
    });
    if (!served) {
      log::debug(kQuicLogTarget, "no relay permission: this device holds no allocation of that family",
                 {{"addr", socket_address_text(target.addr)}});
    }
  }
  rt::OperationSet<Permitted> requests(co_await asio::this_coro::executor);
  std::size_t order = 0;
  for (const auto& relay : relays) {
    for (const auto& target : targets) {
      if (relay->relayed().address().is_v6() != target.addr.is_v6()) continue;
      requests.start(permit_one(order++, relay, RelayPeer(target.addr.address, target.addr.port)));
    }
  }
  std::optional<Permitted> first_failure;
  // Runs until the set is drained, so one failure does not cut the other requests short. If
  // request 2 fails first and request 0 later, the error of request 0 is kept.
  while (auto done = co_await requests.next()) {
    if (!done->result && (!first_failure || done->order < first_failure->order)) first_failure = std::move(*done);
  }
  if (first_failure) {
    co_return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Relay, first_failure->result.error().display()));
  }
  co_return tl::expected<void, QuicError>{};
}

std::vector<std::shared_ptr<RelaySocket>> endpoint_set_relays(const EndpointSet& set) {
  std::vector<std::shared_ptr<RelaySocket>> relays;
  // A null set counts as having no relays.
  if (!set) return relays;
  for (const auto& entry : *set) {
    if (entry->relay) relays.push_back(entry->relay);
  }
  return relays;
}

asio::awaitable<std::vector<Candidate>> quic_relay_permit_offerer(EndpointSet set, proto::Uuid peer,
                                                                 std::vector<Candidate> offered) {
  std::vector<Candidate> targets;
  quic_candidates_filter_offered(offered, targets);
  auto permitted = co_await quic_relay_permit_peer(endpoint_set_relays(set), std::move(targets));
  if (!permitted) {
    log::debug(kQuicLogTarget, "could not permit an offering peer on the relay; answering anyway",
               {{"peer", proto::uuid_to_string(peer)}, {"error", permitted.error().display()}});
  }
  // The addresses are returned whether or not the permission succeeded.
  co_return quic_endpoint_set_addresses(set);
}

PunchPermit quic_relay_permit_for_race(std::vector<std::shared_ptr<RelaySocket>> relays) {
  if (relays.empty()) return {};
  return [relays = std::move(relays)](std::vector<Candidate> targets) -> asio::awaitable<std::optional<std::string>> {
    // The capture is copied into each call, so the callback can be used again; the closure must
    // live until the returned awaitable has started, because the body reads the list through it.
    auto permitted = co_await quic_relay_permit_peer(relays, std::move(targets));
    if (permitted) co_return std::nullopt;
    co_return permitted.error().display();
  };
}

}  // namespace orb::mesh
