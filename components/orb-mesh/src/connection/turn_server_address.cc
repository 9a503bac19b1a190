/*
 * Picks one address of a TURN server by probing and then asks for a relay there.
 * quic_turn_server_address resolves the entry's server text, interleaves the address families and
 * passes the order to turn_address_race, which starts bounded probes one step apart and takes the
 * first that answers. The winning address goes into the allocate request, and quic_relay_allocate
 * wraps the whole path as a callback from a family to a relay or an error text. One clock times
 * the probe limits, the race steps and the logged duration.
 */
#include "orb/mesh/connection/turn_server_address.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/operation_set.h"
#include "orb/stun/server_address_order.h"

namespace orb::mesh {
namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string address_text(const stun::SocketAddress& address) { return relay_peer_text(address); }

// Sends a single Allocate request without credentials and waits for a parseable STUN message with
// the same transaction id. The message type is not looked at, so a refusal counts as an answer
// too. Nothing is sent again and no time limit applies here: bounded_probe ends a probe that hears
// nothing.
asio::awaitable<TurnProbeOutcome> probe_udp(stun::SocketAddress address) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(address.protocol(), error);
  // Port 0 lets the system choose the local port. Connecting a UDP socket sends nothing, but it
  // limits receives to this peer and fails at once when the host has no route, which is what makes
  // an address Unusable.
  if (!error) socket.bind(asio::ip::udp::endpoint(address.protocol(), 0), error);
  if (!error) socket.connect(address, error);
  if (error) co_return TurnProbeOutcome::Unusable;
  auto request = stun::stun_add_requested_transport(stun::stun_message_new(stun::kAllocateRequest),
                                                    stun::kProtocolUdp);
  const auto bytes = stun::stun_message_finish(std::move(request));
  auto sent = co_await socket.async_send(asio::buffer(bytes), kTuple);
  // An error after the connect, here or on a receive, gives Unanswered rather than Unusable, so
  // the address can still become the race's fallback.
  if (std::get<0>(sent)) co_return TurnProbeOutcome::Unanswered;
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    auto received = co_await socket.async_receive(asio::buffer(buffer), kTuple);
    if (std::get<0>(received)) co_return TurnProbeOutcome::Unanswered;
    const std::size_t length = std::get<1>(received);
    const auto datagram = std::span<const std::uint8_t>(buffer.data(), length);
    // Bytes 8 to 19 of a STUN header are the transaction id. The length is tested first because
    // the comparison reads twelve bytes of the datagram from offset 8. Anything that does not
    // match is skipped and the wait goes on.
    if (length >= stun::kHeaderSize &&
        std::equal(bytes.begin() + 8, bytes.begin() + 20, datagram.begin() + 8) &&
        stun::stun_message_parse(datagram)) {
      co_return TurnProbeOutcome::Answered;
    }
    log::trace(kTurnClientLogTarget, "ignoring a datagram that is not this TURN probe's answer",
               {{"server", address_text(address)}});
  }
}

// The TCP connect itself is the answer; no TLS handshake is tried. Of the failures, a timeout
// reported by the system keeps the address as a possible fallback, while others, such as a refused
// connection, rule it out.
asio::awaitable<TurnProbeOutcome> probe_tcp(stun::SocketAddress address) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connected =
      co_await socket.async_connect(asio::ip::tcp::endpoint(address.address(), address.port()), kTuple);
  const auto error = std::get<0>(connected);
  if (!error) co_return TurnProbeOutcome::Answered;
  if (error == asio::error::timed_out) co_return TurnProbeOutcome::Unanswered;
  co_return TurnProbeOutcome::Unusable;
}

struct ProbeResult {
  std::size_t index = 0;
  TurnProbeOutcome outcome = TurnProbeOutcome::Unanswered;
};

// Index 0 from the select means the probe ended before the sleep; otherwise the limit won and the
// address counts as Unanswered. The index travels with the outcome because probes can end in
// another order than they started. The probe is taken by value, so the callable stays in this
// frame while its awaitable runs.
asio::awaitable<ProbeResult> bounded_probe(std::shared_ptr<rt::Clock> clock, TurnProbe probe,
                                           stun::SocketAddress address, std::size_t index) {
  auto ended = co_await rt::select_biased(probe(address), clock->sleep_for(kTurnProbeLimit));
  const auto outcome = ended.index() == 0 ? std::get<0>(ended) : TurnProbeOutcome::Unanswered;
  co_return ProbeResult{index, outcome};
}

TurnServerAddressError does_not_resolve(std::string server, std::string detail) {
  return TurnServerAddressError{TurnServerAddressError::Kind::DoesNotResolve, std::move(server),
                                std::move(detail), 0, {}};
}

}  // namespace

// The kind decides which fields carry meaning: server and detail for DoesNotResolve, server and
// resolved for Unreachable, address and detail for AllocationRefused.
std::string TurnServerAddressError::display() const {
  switch (kind) {
    case Kind::DoesNotResolve:
      return fmt::format("the TURN server '{}' does not resolve: {}", server, detail);
    case Kind::Unreachable:
      return fmt::format("none of the {} address(es) of the TURN server '{}' is reachable from this host",
                         resolved, server);
    case Kind::AllocationRefused:
      return fmt::format("the relay at {} refused an allocation: {}", address_text(address), detail);
  }
  return {};
}

asio::awaitable<TurnProbeOutcome> quic_turn_probe(stun::SocketAddress address,
                                                  TurnProbeCarrier carrier) {
  if (carrier == TurnProbeCarrier::Tls) co_return co_await probe_tcp(address);
  co_return co_await probe_udp(address);
}

// Staggered race over the addresses in their given order. With three addresses, 0 starts at once
// and 1 starts kTurnRaceStep later, or as soon as 0 ends without an answer. If 1 then answers
// while 0 is still running, 1 wins. An empty list skips the loop and returns Unreachable with a
// count of 0.
asio::awaitable<tl::expected<stun::SocketAddress, TurnServerAddressError>> turn_address_race(
    std::shared_ptr<rt::Clock> clock, std::string server, std::vector<stun::SocketAddress> ordered,
    TurnProbe probe) {
  // The probes still running when the race ends, or when the race itself is dropped,
  // go with the set.
  rt::OperationSet<ProbeResult> probes(co_await asio::this_coro::executor);
  std::size_t next = 0;
  std::size_t live = 0;
  std::optional<std::size_t> chosen;
  std::optional<std::size_t> fallback;
  // Due immediately, so the first pass starts the first probe without waiting.
  auto step_due = clock->now();
  while (!chosen && (live > 0 || next < ordered.size())) {
    // An ended probe is looked at before a step that is due at the same moment.
    if (auto ended = probes.try_next()) {
      --live;
      if (ended->outcome == TurnProbeOutcome::Answered) {
        chosen = ended->index;
        break;
      }
      // Keeps the lowest index among the unanswered: if 2 ends first and 0 later, the fallback
      // moves from 2 to 0. Unusable addresses never get here.
      if (ended->outcome == TurnProbeOutcome::Unanswered && (!fallback || ended->index < *fallback)) {
        fallback = ended->index;
      }
      // A probe that ended without an answer makes the next one due now instead of after the rest
      // of the step.
      step_due = clock->now();
      continue;
    }
    if (next < ordered.size() && clock->now() >= step_due) {
      probes.start(bounded_probe(clock, probe, ordered[next], next));
      ++next;
      ++live;
      step_due = clock->now() + kTurnRaceStep;
      continue;
    }
    // Wakes for an ended probe or for the next step, whichever comes first, and the loop then
    // checks both again. Once no address is left to start, the loop condition guarantees a live
    // probe, so waiting on the set alone will end.
    if (next < ordered.size()) {
      co_await rt::select_biased(probes.ready(), clock->sleep_until(step_due));
    } else {
      co_await probes.ready();
    }
  }
  // Silence does not prove an address dead, so when every probe has ended without an answer the
  // earliest silent address is still handed out. Only a list of purely unusable addresses fails.
  if (!chosen) chosen = fallback;
  if (!chosen) {
    co_return tl::unexpected(TurnServerAddressError{TurnServerAddressError::Kind::Unreachable,
                                                    std::move(server), {}, ordered.size(), {}});
  }
  co_return ordered[*chosen];
}

asio::awaitable<tl::expected<QuicTurnServerAddress, TurnServerAddressError>>
quic_turn_server_address(asio::any_io_executor executor, TurnServerEntry entry, RelayFamily family,
                         TurnServerAddressEnvironment environment) {
  auto clock = environment.clock ? environment.clock : std::make_shared<rt::SteadyClock>();
  const auto started = clock->now();
  auto looked_up = co_await server_text_resolve(entry.server, environment.resolve);
  if (!looked_up) co_return tl::unexpected(does_not_resolve(entry.server, looked_up.error()));
  const std::vector<stun::SocketAddress> resolved = std::move(*looked_up);
  // An entry with a TLS name is probed over TCP, other entries over UDP.
  const TurnProbeCarrier carrier = entry.tls_name ? TurnProbeCarrier::Tls : TurnProbeCarrier::Udp;
  TurnProbe probe = environment.probe ? environment.probe : TurnProbe([carrier](stun::SocketAddress address) {
    return quic_turn_probe(address, carrier);
  });
  const auto ordered = stun::addresses_interleave_families(resolved);
  auto picked = co_await turn_address_race(clock, entry.server, ordered, std::move(probe));
  if (!picked) co_return tl::unexpected(picked.error());
  log::info(kQuicExchangeLogTarget, "chose the address to reach the TURN server at",
            {{"server", address_text(*picked)},
             {"relayed_family", relay_family_name(family)},
             {"offered", resolved.size()},
             {"decided_in_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started).count()}});

  std::optional<std::string> tls_server_name;
  if (entry.tls_name) {
    // Either kind of TLS name, address or host name, is passed on as plain text.
    tls_server_name = std::visit(
        [](const auto& name) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(name)>, RelayTlsAddressName>) {
            return name.address;
          } else {
            return name.name;
          }
        },
        *entry.tls_name);
  }
  // An allocate clock set by the caller is kept; otherwise the allocation shares the clock used
  // for the race.
  if (!environment.allocate.clock) environment.allocate.clock = clock;
  TurnAllocateRequest request{kRelayRefreshCap, *picked, std::move(tls_server_name),
                              entry.user_name, entry.credential, family};
  // The address is settled by now: a refused allocation is reported with that address, and the
  // other resolved addresses are not tried.
  auto allocated = co_await turn_allocate(executor, environment.allocate, std::move(request));
  if (!allocated) {
    co_return tl::unexpected(TurnServerAddressError{TurnServerAddressError::Kind::AllocationRefused,
                                                    entry.server, allocated.error().display(), 0,
                                                    *picked});
  }
  co_return QuicTurnServerAddress{std::move(*allocated), *picked};
}

// The returned callable is a coroutine lambda, so entry and environment live in the callable and
// not in the coroutine's frame. It must stay alive until the awaitable it returned has run far
// enough to copy them into quic_turn_server_address. Because they are copied and not moved, it can
// be called again for another family.
RelayAllocate quic_relay_allocate(TurnServerEntry entry, TurnServerAddressEnvironment environment) {
  return [entry = std::move(entry), environment = std::move(environment)](
             RelayFamily family) -> asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, std::string>> {
    // Named first: g++ 12 can destroy a temporary made inside a co_await expression twice.
    const auto executor = co_await asio::this_coro::executor;
    auto chosen = co_await quic_turn_server_address(executor, entry, family, environment);
    if (!chosen) co_return tl::unexpected(chosen.error().display());
    co_return chosen->relay;
  };
}

}  // namespace orb::mesh
