/*
 * Takes TURN allocations, builds a QUIC endpoint on each and merges these relayed endpoints with
 * the host endpoints into one set. The pregather step first empties slots whose allocation is
 * gone, then gathers only the wanted families that are still empty, both at once. A failed gather
 * is logged and leaves its slot empty instead of returning an error. The merge therefore fails
 * only when the host bind failed and both slots are empty.
 */
#include "orb/mesh/candidates/relayed_endpoint.h"

#include <boost/asio/this_coro.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/concurrent_wait.h"

namespace orb::mesh {

namespace asio = boost::asio;

namespace {

// An empty slot, or an endpoint without a relay, does not count as gone.
bool allocation_gone(const std::shared_ptr<const BoundEndpoint>& slot) { return slot && slot->relay && slot->relay->gone(); }

}  // namespace

asio::awaitable<std::pair<std::shared_ptr<const BoundEndpoint>, std::shared_ptr<const BoundEndpoint>>>
quic_gather_relay_join(asio::awaitable<std::shared_ptr<const BoundEndpoint>> ipv4,
                       asio::awaitable<std::shared_ptr<const BoundEndpoint>> ipv6) {
  // The results keep the argument order, so the first element is IPv4 and the second IPv6
  // whichever finishes first.
  auto both = co_await rt::join(std::move(ipv4), std::move(ipv6));
  co_return std::make_pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

asio::awaitable<std::pair<RelayedSlots, tl::expected<EndpointSet, QuicError>>> quic_gather_bind_join(
    asio::awaitable<RelayedSlots> pregather, asio::awaitable<tl::expected<EndpointSet, QuicError>> bind) {
  // A bind error travels as a value inside the pair, so the relayed slots still reach the caller
  // when binding failed.
  auto both = co_await rt::join(std::move(pregather), std::move(bind));
  co_return std::make_pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

RelayedSlots quic_relay_allocation_renew(RelayedSlots slots) {
  // Iterates over pointers so that the reset changes the slots themselves; the pointer also tells
  // which family to log.
  for (auto* slot : {&slots.ipv4, &slots.ipv6}) {
    if (!allocation_gone(*slot)) continue;
    log::warn(kQuicExchangeLogTarget, "the relay allocation behind this device's relayed candidate is gone; taking a fresh one",
              {{"family", slot == &slots.ipv4 ? "IPv4" : "IPv6"}});
    // Drops only this reference; whoever else shares the endpoint keeps it alive.
    slot->reset();
  }
  return slots;
}

// Holds config and key by reference across suspensions, so the caller must keep both alive until
// the gather ends. Null stands for a family not asked for as well as for a failure, with the log
// telling failures apart.
asio::awaitable<std::shared_ptr<const BoundEndpoint>> quic_gather_relayed_endpoint(std::optional<RelayFamily> family,
                                                                                  const RelayGatherConfig& config,
                                                                                  const identity::DeviceSigningKey& key,
                                                                                  std::shared_ptr<rt::Clock> clock) {
  // Lets the caller join both families unconditionally: the one not needed finishes at once with
  // null.
  if (!family) co_return nullptr;
  const std::string_view family_text = relay_family_name(*family);
  // Races the allocation against the time limit. Index 1 means the sleep ended first; index 0
  // holds the allocation result, which may itself be an error.
  auto taken = co_await rt::select_biased(config.allocate(*family), clock->sleep_for(kRelayedGatherLimit));
  if (taken.index() == 1) {
    log::warn(kQuicExchangeLogTarget, "the TURN server did not answer in time; gathering without this relayed candidate",
              {{"family", family_text}, {"relay", config.relay}});
    co_return nullptr;
  }
  auto& allocated = std::get<0>(taken);
  if (!allocated) {
    log::warn(kQuicExchangeLogTarget, "could not take a TURN allocation for QUIC",
              {{"error", allocated.error()}, {"family", family_text}, {"relay", config.relay}});
    co_return nullptr;
  }
  auto entry = quic_endpoint_on_turn_allocation(co_await asio::this_coro::executor, key, *allocated);
  if (!entry) {
    log::warn(kQuicExchangeLogTarget, "the TURN allocation could not carry a QUIC endpoint",
              {{"error", entry.error().display()}, {"family", family_text}});
    co_return nullptr;
  }
  auto set = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>();
  set->push_back(*entry);
  // Taking front() relies on the new endpoint having at least one candidate.
  log::debug(kQuicExchangeLogTarget, "bound the QUIC endpoint every generation offers its relayed candidate from",
             {{"relayed", socket_address_text((*entry)->candidates.front().addr)}, {"family", family_text}});
  // The callback, if set, receives a set of just this endpoint, without waiting for the other
  // family's gather.
  if (config.accept) config.accept(EndpointSet(std::move(set)));
  co_return *entry;
}

asio::awaitable<RelayedSlots> quic_pregather_config_check(RelayedSlots slots, bool want_ipv4, bool want_ipv6,
                                                         bool defer_allocation, std::optional<RelayGatherConfig> config,
                                                         identity::DeviceSigningKey key,
                                                         std::shared_ptr<rt::Clock> clock) {
  // Must come before the need is worked out, or a slot with a dead allocation would count as
  // filled and never be replaced.
  slots = quic_relay_allocation_renew(std::move(slots));
  // With both families wanted, a live IPv4 slot and an IPv6 slot just emptied, only IPv6 is
  // gathered.
  const bool need_ipv4 = want_ipv4 && !slots.ipv4;
  const bool need_ipv6 = want_ipv6 && !slots.ipv6;
  if (!need_ipv4 && !need_ipv6) co_return slots;
  // Slots that are still live are returned even when no new allocation may be taken now.
  if (defer_allocation) {
    log::debug(kQuicExchangeLogTarget, "pre-gathering without a TURN allocation; one is taken when a peer needs it");
    co_return slots;
  }
  if (!config) {
    log::debug(kQuicExchangeLogTarget, "no TURN configuration; QUIC candidates will carry no relayed address");
    co_return slots;
  }
  // The two families never wait on each other: each fills its own slot.
  auto gathered = co_await quic_gather_relay_join(
      quic_gather_relayed_endpoint(need_ipv4 ? std::optional(RelayFamily::IPv4) : std::nullopt, *config, key, clock),
      quic_gather_relayed_endpoint(need_ipv6 ? std::optional(RelayFamily::IPv6) : std::nullopt, *config, key, clock));
  // Assigns only non-null results, because the family that was not needed comes back as null and
  // would otherwise wipe its live slot.
  if (gathered.first) slots.ipv4 = std::move(gathered.first);
  if (gathered.second) slots.ipv6 = std::move(gathered.second);
  co_return slots;
}

tl::expected<EndpointSet, QuicError> quic_endpoint_set_with_relayed(tl::expected<EndpointSet, QuicError> hosts,
                                                                    const RelayedSlots& slots) {
  if (!hosts) {
    // With no relayed endpoint to fall back on, the host error is passed on unchanged.
    if (!slots.ipv4 && !slots.ipv6) return tl::make_unexpected(hosts.error());
    log::warn(kQuicExchangeLogTarget, "no host QUIC endpoint could be bound; offering the relayed candidate alone",
              {{"error", hosts.error().display()}});
  }
  auto set = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>();
  // Copies the host entries into a new vector, so the shared host set stays as it was; a
  // successful result may still hold a null set. Hosts come first, then IPv4, then IPv6: two hosts
  // and both slots give four entries.
  if (hosts && *hosts) set->assign((*hosts)->begin(), (*hosts)->end());
  if (slots.ipv4) set->push_back(slots.ipv4);
  if (slots.ipv6) set->push_back(slots.ipv6);
  return EndpointSet(std::move(set));
}

}  // namespace orb::mesh
