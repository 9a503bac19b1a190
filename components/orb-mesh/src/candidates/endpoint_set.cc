/*
 * Binds one QUIC endpoint on each local address at the same time and gathers those that succeed
 * into one shared set, in the caller's address order, with an optional relayed endpoint last. Each
 * bind opens a UDP socket, may ask a STUN server over that same socket how it looks from outside,
 * and only then gives the socket to QUIC. An address that fails is logged and dropped; the whole
 * call fails only when no host address works. The later functions walk a finished set to list
 * candidates, refresh NAT mappings or close endpoints, and take a null set as an empty one.
 */
#include "orb/mesh/candidates/endpoint_set.h"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/operation_set.h"

namespace orb::mesh {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Attaches the address to the error, so that one failure among several concurrent binds can be
// traced to its interface.
QuicError bind_error(const udp::endpoint& address, std::string detail) {
  QuicError error = QuicError::with_detail(QuicErrorKind::Bind, std::move(detail));
  error.address = quic_address_text(address);
  return error;
}

SocketAddress address_of(const udp::endpoint& endpoint) { return SocketAddress{endpoint.address(), endpoint.port(), 0}; }

// Carries the address's position along with its result, because binds end in any order and the set
// has to follow the caller's.
struct HostBound {
  std::size_t index = 0;
  tl::expected<std::shared_ptr<const BoundEndpoint>, QuicError> result;
};

// Arguments are taken by value so that they live in the coroutine's own frame and do not depend on
// the loop that starts it.
asio::awaitable<HostBound> indexed_bind(std::size_t index, asio::ip::address address, identity::DeviceSigningKey key,
                                        std::optional<std::string> stun_server, std::shared_ptr<rt::Clock> clock) {
  auto result = co_await interface_endpoint_task(address, std::move(key), std::move(stun_server), std::move(clock));
  co_return HostBound{index, std::move(result)};
}

}  // namespace

asio::awaitable<tl::expected<std::shared_ptr<const BoundEndpoint>, QuicError>> interface_endpoint_task(
    asio::ip::address address, identity::DeviceSigningKey key, std::optional<std::string> stun_server,
    std::shared_ptr<rt::Clock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which is why the real address is read back from the
  // socket after the bind.
  const udp::endpoint unbound(address, 0);
  auto bound = udp_datagram_socket_bind(executor, unbound);
  if (!bound) co_return tl::make_unexpected(bind_error(unbound, bound.error().message()));
  std::unique_ptr<DatagramSocket> socket = std::move(*bound);
  const auto local = socket->local_address();
  if (!local) co_return tl::make_unexpected(bind_error(unbound, local.error().message()));

  auto entry = std::make_shared<BoundEndpoint>();
  entry->local = address_of(*local);
  // The host candidate goes in first and unconditionally, so an entry has at least one candidate
  // even when STUN is off, fails or times out.
  entry->candidates.push_back(Candidate{entry->local, QuicCandidateKind::Host});

  std::optional<SrflxMapping> srflx;
  if (stun_server) {
    // The query uses the endpoint's own socket because a NAT mapping belongs to the local port
    // that opened it; one learned through another socket would be useless to QUIC. Index 1 means
    // the sleep ended first, which leaves srflx empty and lets the bind carry on with its host
    // candidate.
    auto asked = co_await rt::select_biased(quic_gather_srflx(*stun_server, *socket, entry->local, *clock),
                                            clock->sleep_for(kQuicSrflxLimit));
    if (asked.index() == 1) {
      log::debug(kQuicCandidatesLogTarget, "STUN discovery timed out (DNS lookup or binding); no server-reflexive candidate",
                 {{"server", *stun_server}});
    } else {
      srflx = std::move(std::get<0>(asked));
    }
    if (!srflx) {
      log::debug(kQuicCandidatesLogTarget, "no server-reflexive candidate gathered");
    } else if (srflx->mapped == entry->local) {
      log::debug(kQuicCandidatesLogTarget, "server-reflexive address is already a host candidate; skipping",
                 {{"addr", socket_address_text(srflx->mapped)}});
      // Clearing the mapping does two jobs: no duplicate candidate is listed, and no refresh
      // handle is taken further down, since there is no translated address to keep open.
      srflx.reset();
    } else {
      log::debug(kQuicCandidatesLogTarget, "gathered server-reflexive candidate",
                 {{"addr", socket_address_text(srflx->mapped)}});
      entry->candidates.push_back(Candidate{srflx->mapped, QuicCandidateKind::ServerReflexive});
    }
  }
  log::debug(kQuicCandidatesLogTarget, "gathered QUIC candidates", {{"count", entry->candidates.size()}});

  auto server = quic_server_config_build(key);
  if (!server) co_return tl::make_unexpected(QuicError::with_config(server.error()));
  // The handle is taken only for a mapping worth keeping open; without one the endpoint
  // simply has no refresh.
  if (srflx) entry->refresh = NatRefreshHandle::duplicate(*socket, srflx->server);
  // The socket is moved into the endpoint here, so the steps that use it directly, the STUN query
  // and the duplicated refresh handle, have to come before this call.
  auto endpoint = QuicEndpoint::create(executor, std::move(socket), *server);
  if (!endpoint) co_return tl::make_unexpected(bind_error(*local, endpoint.error().display()));
  entry->endpoint = *endpoint;
  log::debug(kQuicLogTarget, "QUIC endpoint bound on one interface",
             {{"local", socket_address_text(entry->local)}, {"candidates", entry->candidates.size()}});
  co_return std::shared_ptr<const BoundEndpoint>(std::move(entry));
}

// Builds the relayed counterpart of a host entry, with no STUN step. The local address is what the
// endpoint reports for itself, while the only candidate is the relayed address, the one a peer has
// to dial.
tl::expected<std::shared_ptr<const BoundEndpoint>, QuicError> quic_endpoint_on_turn_allocation(
    const asio::any_io_executor& executor, const identity::DeviceSigningKey& key, std::shared_ptr<RelaySocket> relay) {
  // The relay's payload limit is used twice: it shapes the transport settings the endpoint is
  // created with, and it is recorded as the entry's initial MTU.
  const std::uint16_t payload = relay->max_payload();
  auto server = quic_server_config_build(key);
  if (!server) return tl::make_unexpected(QuicError::with_config(server.error()));
  const udp::endpoint relayed = relay->relayed();
  auto endpoint = QuicEndpoint::create(executor, relay->datagram_socket(), *server, relay_transport_values(payload));
  if (!endpoint) return tl::make_unexpected(bind_error(relayed, endpoint.error().display()));
  const auto local = (*endpoint)->local_address();
  if (!local) return tl::make_unexpected(bind_error(relayed, local.error().message()));
  auto entry = std::make_shared<BoundEndpoint>();
  entry->endpoint = *endpoint;
  entry->local = address_of(*local);
  entry->candidates.push_back(Candidate{address_of(relayed), QuicCandidateKind::Relayed});
  // The entry becomes an owner of the relay and keeps it alive as long as the entry exists. The
  // move leaves the parameter null, so everything needed from the relay is read above.
  entry->relay = std::move(relay);
  entry->initial_mtu = payload;
  log::debug(kQuicLogTarget, "QUIC endpoint bound on a TURN allocation",
             {{"local", socket_address_text(entry->local)},
              {"relayed", quic_address_text(relayed)},
              {"initial_mtu", payload}});
  return std::shared_ptr<const BoundEndpoint>(std::move(entry));
}

asio::awaitable<tl::expected<EndpointSet, QuicError>> quic_bind_endpoint_set(
    std::vector<asio::ip::address> addresses, identity::DeviceSigningKey key, std::optional<std::string> stun_server,
    std::shared_ptr<RelaySocket> relay, BoundEndpointObserver observer, std::shared_ptr<rt::Clock> clock) {
  if (addresses.size() > kQuicHostEndpointCap) {
    log::debug(kQuicLogTarget, "more local addresses than QUIC endpoints; binding the most reachable",
               {{"usable", addresses.size()}, {"cap", kQuicHostEndpointCap}});
    // Truncation keeps the front of the list, so callers need to pass addresses in order of
    // preference. With a cap of 4, for example, six addresses would lose their last two.
    addresses.resize(kQuicHostEndpointCap);
  }
  // This check comes before the relay is looked at, so a relay alone does not make a set.
  if (addresses.empty()) co_return tl::make_unexpected(QuicError::of(QuicErrorKind::NoLocalAddress));

  rt::OperationSet<HostBound> binds(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < addresses.size(); ++i) binds.start(indexed_bind(i, addresses[i], key, stun_server, clock));
  // One slot per address, null until its bind succeeds. If address 1 finishes before address 0, it
  // still lands in slot 1, and completion order leaves no trace in the set.
  std::vector<std::shared_ptr<const BoundEndpoint>> slots(addresses.size());
  std::optional<QuicError> last_error;
  while (auto done = co_await binds.next()) {
    if (!done->result) {
      log::debug(kQuicLogTarget, "a local address could not carry a QUIC endpoint",
                 {{"error", done->result.error().display()}});
      // Only the latest failure is kept, and it is returned only if every bind fails. Which one
      // that is depends on completion order.
      last_error = done->result.error();
      continue;
    }
    // The observer hears of each host endpoint as soon as it is bound, in completion order, so it
    // need not wait for a slower address that is still asking STUN.
    if (observer) observer(*done->result);
    slots[done->index] = *done->result;
  }
  auto set = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>();
  for (auto& slot : slots) {
    // Empty slots are squeezed out, so a position in the set is not an address index: if the
    // second of three binds failed, the third address becomes entry 1.
    if (slot) set->push_back(std::move(slot));
  }
  if (set->empty()) co_return tl::make_unexpected(last_error ? *last_error : QuicError::of(QuicErrorKind::NoLocalAddress));
  if (relay) {
    // The relayed endpoint is an extra on top of working host endpoints, so its failure is only a
    // warning. The observer is not called for it.
    auto relayed = quic_endpoint_on_turn_allocation(co_await asio::this_coro::executor, key, std::move(relay));
    if (relayed) {
      set->push_back(*relayed);
    } else {
      log::warn(kQuicLogTarget, "the relay could not carry a QUIC endpoint", {{"error", relayed.error().display()}});
    }
  }
  log::debug(kQuicLogTarget, "QUIC endpoints bound", {{"endpoints", set->size()}});
  co_return EndpointSet(std::move(set));
}

// Concatenates the candidates in set order and leaves duplicates in place.
std::vector<Candidate> quic_endpoint_set_addresses(const EndpointSet& set) {
  std::vector<Candidate> all;
  if (!set) return all;
  for (const auto& entry : *set) all.insert(all.end(), entry->candidates.begin(), entry->candidates.end());
  return all;
}

// Returns how many refreshes were sent. Entries without a handle are skipped, and one failed send
// does not stop the others.
std::size_t quic_nat_mapping_refresh(const EndpointSet& set) {
  std::size_t sent = 0;
  if (!set) return sent;
  for (const auto& entry : *set) {
    if (!entry->refresh) continue;
    // The result is an error code, so a false value means the send succeeded.
    const auto failed = entry->refresh->send();
    if (!failed) {
      ++sent;
      continue;
    }
    log::debug(kQuicLogTarget, "could not refresh this endpoint's NAT mapping",
               {{"local", socket_address_text(entry->local)},
                {"server", quic_address_text(entry->refresh->server())},
                {"error", failed.message()}});
  }
  return sent;
}

// The set itself is left unchanged, so other holders still see these entries, now with closed
// endpoints.
void endpoint_close_retired(const EndpointSet& set) {
  if (!set) return;
  for (const auto& entry : *set) entry->endpoint->close(0, "endpoint retired");
}

}  // namespace orb::mesh
