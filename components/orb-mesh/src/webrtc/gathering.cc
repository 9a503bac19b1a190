/*
 * Collects the ICE candidates for one WebRTC connection attempt. It binds a UDP socket for each
 * chosen local address, registers the bound addresses as host candidates with a new peer and picks
 * one socket as the primary. That primary socket then carries the STUN query and the TURN
 * allocation. Candidates, sockets, peer and relay grant are gathered in one IceGathering that goes
 * to the caller. A failed STUN step only costs one candidate, while a failed TURN step closes the
 * sockets and ends the gathering with an error.
 */
#include "orb/mesh/webrtc/gathering.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/quic/local_addresses.h"
#include "orb/mesh/turn/turn_allocate.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "orb/rt/concurrent_wait.h"

namespace orb::mesh {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::udp;

std::string_view relay_policy_name(RelayPolicy policy) {
  return policy == RelayPolicy::Auto ? "Auto" : "RelayOnly";
}

namespace {

std::string endpoint_text(const udp::endpoint& endpoint) {
  return socket_address_text(SocketAddress{endpoint.address(), endpoint.port(), 0});
}

SocketAddress mesh_address(const udp::endpoint& endpoint) {
  return SocketAddress{endpoint.address(), endpoint.port(), 0};
}

// Same family, address and port; for IPv6 also the flow information and scope id.
bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) { return a == b; }

}  // namespace

// A primary address missing from the list goes to the front and the last entry drops out, so the
// length stays the same: [a, b, c] with primary p becomes [p, a, b]. An empty list becomes just
// [p].
std::vector<address> webrtc_host_addresses(std::vector<address> ranked, const std::optional<address>& primary) {
  if (ranked.size() > kWebRtcHostAddressCap) ranked.resize(kWebRtcHostAddressCap);
  // A primary that is still in the list keeps its rank. One that the resize cut off counts as
  // missing and comes back at the front.
  if (primary) {
    if (std::find(ranked.begin(), ranked.end(), *primary) == ranked.end()) {
      if (!ranked.empty()) ranked.pop_back();
      ranked.insert(ranked.begin(), *primary);
    }
  } else if (ranked.empty()) {
    // Loopback is used only when there is neither a ranked address nor a primary one, so that the
    // caller still has something to bind.
    ranked.push_back(asio::ip::make_address_v4("127.0.0.1"));
  }
  return ranked;
}

// The result is a reference into the arguments, so the primary and the list behind the span must
// outlive it. A source that matches no socket falls back to the primary.
const WebRtcSocket& socket_addr_in_list(const WebRtcSocket& primary, std::span<const WebRtcSocket> others,
                                        const udp::endpoint& source) {
  if (same_endpoint(primary.local, source)) return primary;
  for (const auto& other : others) {
    if (same_endpoint(other.local, source)) return other;
  }
  return primary;
}

// The environment's clock is dereferenced at once and must be set. The address callbacks and the
// stack clock may be unset and then fall back to the system's addresses and a steady clock.
asio::awaitable<tl::expected<IceGathering, MeshError>> webrtc_gather_and_connect(
    const std::optional<TurnCredentials>& turn, RelayPolicy policy, webrtc::PeerRole role,
    const WebRtcGatherEnvironment& environment) {
  rt::Clock& clock = *environment.clock;
  // Checked before any socket is bound, so this return has nothing to close.
  if (policy == RelayPolicy::RelayOnly && !turn) {
    log::error(kWebRtcLogTarget, "relay-only requested but no TURN config was supplied");
    co_return tl::unexpected(MeshError::relay_required());
  }
  std::vector<address> ranked;
  // Under RelayOnly the list stays empty, so webrtc_host_addresses returns just the primary
  // address or loopback. One socket is still needed to talk to the TURN server.
  if (policy == RelayPolicy::Auto) {
    ranked = environment.ranked_addresses ? environment.ranked_addresses() : local_addresses_ranked();
  }
  const std::optional<address> primary_ip =
      environment.primary_address ? environment.primary_address() : default_route_probe();
  const auto addresses = webrtc_host_addresses(std::move(ranked), primary_ip);

  const auto executor = co_await asio::this_coro::executor;
  std::vector<WebRtcSocket> held;
  std::optional<std::string> last_error;
  for (const auto& ip : addresses) {
    // Port 0 lets the system choose a port, which is why the real endpoint is read back from the
    // socket below.
    auto bound = udp_datagram_socket_bind(executor, udp::endpoint(ip, 0));
    if (!bound) {
      log::debug(kWebRtcLogTarget, "failed to bind ICE socket; skipping this address",
                 {{"ip", ip.to_string()}, {"error", bound.error().message()}});
      last_error = bound.error().message();
      continue;
    }
    auto local = (*bound)->local_address();
    if (!local) {
      log::debug(kWebRtcLogTarget, "bound ICE socket has no local address; skipping",
                 {{"ip", ip.to_string()}, {"error", local.error().message()}});
      last_error = local.error().message();
      (*bound)->close();
      continue;
    }
    // Ownership is shared because the gathering later holds copies of these entries that refer to
    // the same sockets.
    held.push_back(WebRtcSocket{std::shared_ptr<DatagramSocket>(std::move(*bound)), *local});
  }
  // Works on held by reference. The entries copied into the gathering share these sockets, so held
  // must stay filled for the later error paths to close them all.
  auto close_all = [&held] {
    for (auto& socket : held) socket.socket->close();
  };
  if (held.empty()) {
    co_return tl::unexpected(
        MeshError::ice_failed("failed to bind UDP: " + last_error.value_or("no local address to bind")));
  }

  auto created = webrtc::Peer::create(role);
  if (!created) {
    close_all();
    co_return tl::unexpected(MeshError::ice_failed("no usable host candidate for any local address"));
  }
  IceGathering gathering;
  gathering.peer = std::move(*created);
  gathering.stack_clock = environment.stack_clock ? environment.stack_clock : std::make_shared<rt::SteadyClock>();
  std::size_t host_candidates = 0;
  for (const auto& socket : held) {
    // A host candidate is its own base, hence the same endpoint twice. If the peer rejects it, the
    // socket still stays in held.
    auto candidate = gathering.peer->add_local_candidate(webrtc::CandidateType::Host, socket.local, socket.local);
    if (!candidate) {
      log::debug(kWebRtcLogTarget, "skipping host candidate",
                 {{"addr", endpoint_text(socket.local)}, {"error", candidate.error().message}});
      continue;
    }
    gathering.candidates.push_back(*candidate);
    ++host_candidates;
  }
  // At least one host candidate is required even when TURN is configured, and this is settled
  // before any server is contacted.
  if (host_candidates == 0) {
    close_all();
    co_return tl::unexpected(MeshError::ice_failed("no usable host candidate for any local address"));
  }

  // Index 0 is the best ranked address that could be bound. It stands when the primary address is
  // unknown or its socket failed to bind.
  std::size_t primary_index = 0;
  if (primary_ip) {
    for (std::size_t index = 0; index < held.size(); ++index) {
      if (held[index].local.address() == *primary_ip) {
        primary_index = index;
        break;
      }
    }
  }
  gathering.primary = held[primary_index];
  for (std::size_t index = 0; index < held.size(); ++index) {
    if (index != primary_index) gathering.others.push_back(held[index]);
  }
  log::info(kWebRtcLogTarget, "bound ICE sockets",
            {{"primary", endpoint_text(gathering.primary.local)}, {"host_candidates", host_candidates}});
  const WebRtcSocket primary = gathering.primary;

  // The query leaves through the primary socket, because a NAT mapping belongs to the local port
  // that sent the request. The resulting candidate therefore names primary.local as its base.
  if (policy == RelayPolicy::Auto && turn && turn->stun_server) {
    bool gathered = false;
    auto server = co_await resolve_server_for_socket(*turn->stun_server, mesh_address(primary.local), environment.resolve);
    if (!server) {
      log::debug(kWebRtcLogTarget, "STUN server DNS lookup failed",
                 {{"error", server.error().display()}, {"server", *turn->stun_server}});
    } else {
      // The index tells which side finished first: 1 means the sleep ended and the query is given
      // up, 0 means the query's own result is there to inspect.
      auto asked = co_await rt::select_biased(stun_binding_query(*primary.socket, clock, *server),
                                              clock.sleep_for(kWebRtcStunWait));
      if (asked.index() == 1) {
        log::debug(kWebRtcLogTarget, "STUN binding timed out; skipping srflx candidate");
      } else if (auto& mapped = std::get<0>(asked); !mapped) {
        log::debug(kWebRtcLogTarget, "STUN binding failed; skipping srflx candidate",
                   {{"error", mapped.error().display()}});
      } else if (same_endpoint(*mapped, primary.local)) {
        log::debug(kWebRtcLogTarget, "srflx equals host address (no NAT); skipping",
                   {{"srflx", endpoint_text(*mapped)}});
      } else {
        auto candidate =
            gathering.peer->add_local_candidate(webrtc::CandidateType::ServerReflexive, *mapped, primary.local);
        if (!candidate) {
          log::debug(kWebRtcLogTarget, "failed to build srflx candidate", {{"error", candidate.error().message}});
        } else {
          log::info(kWebRtcLogTarget, "gathered server-reflexive candidate",
                    {{"srflx", endpoint_text(*mapped)}, {"base", endpoint_text(primary.local)}});
          gathering.candidates.push_back(*candidate);
          gathered = true;
        }
      }
    }
    if (!gathered) log::debug(kWebRtcLogTarget, "no server-reflexive candidate gathered");
  }

  // Runs under both policies whenever credentials are given. Each failure here is fatal, even if
  // host candidates were already gathered.
  if (turn) {
    auto server = co_await resolve_server_for_socket(turn->turn_server, mesh_address(primary.local), environment.resolve);
    if (!server) {
      close_all();
      co_return tl::unexpected(MeshError::relay_allocation_failed("TURN resolve: " + server.error().display()));
    }
    auto grant = co_await turn_client_allocate(primary.socket, clock, *server, turn->username, turn->credential,
                                               RelayFamily::IPv4);
    if (!grant) {
      close_all();
      co_return tl::unexpected(MeshError::relay_allocation_failed("TURN allocate: " + grant.error().display()));
    }
    auto candidate = gathering.peer->add_local_candidate(webrtc::CandidateType::Relay, grant->relayed, grant->relayed);
    if (!candidate) {
      close_all();
      co_return tl::unexpected(MeshError::relay_allocation_failed("relay candidate: " + candidate.error().message));
    }
    log::info(kWebRtcLogTarget, "using TURN relay candidate", {{"relayed", endpoint_text(grant->relayed)}});
    gathering.candidates.push_back(*candidate);
    // The auth is kept because the SDP exchange needs it later to create a permission for the
    // other peer's relayed address.
    gathering.relay = RelayAllocation{*server, grant->relayed, grant->auth, grant->lifetime};
  }
  co_return gathering;
}

}  // namespace orb::mesh
