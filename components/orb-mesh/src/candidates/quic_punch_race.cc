/*
 * Races QUIC handshakes over many endpoint and target pairs at once and returns the first that
 * completes. A single loop owns the race state and waits on one set of operations that holds the
 * dials, at most one pending request for more candidates, and sleeps. The dials run on their own
 * and report back as events, so the bookkeeping is changed only by the loop. New candidates can
 * join while the race is running, and it ends on a win, when nothing is left to try, after a quiet
 * spell or at the deadline.
 */
#include "orb/mesh/candidates/quic_punch_race.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/quic/dial.h"
#include "orb/rt/operation_set.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

struct DialDone {
  PunchPair pair;
  PunchDialResult result;
};
struct TrickleAnswer {
  // Empty when the peer will send no more; a present but empty batch only means that this one held
  // nothing.
  std::optional<std::vector<Candidate>> batch;
};
struct Woke {};
using RaceEvent = std::variant<DialDone, TrickleAnswer, Woke>;

std::uint64_t elapsed_ms(rt::Clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative count would become a huge number in the unsigned cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Holding the shared pointer keeps the dial callback alive while its coroutine runs, because that
// coroutine reads its captures through the callback object.
asio::awaitable<RaceEvent> dial_operation(std::shared_ptr<const PunchDial> dial, PunchPair pair,
                                          SocketAddress target) {
  auto result = co_await (*dial)(pair.endpoint, target);
  co_return DialDone{pair, std::move(result)};
}

asio::awaitable<RaceEvent> trickle_operation(std::shared_ptr<const PunchTrickle> trickle) {
  auto batch = co_await (*trickle)();
  co_return TrickleAnswer{std::move(batch)};
}

asio::awaitable<RaceEvent> wake_operation(std::shared_ptr<rt::Clock> clock, rt::Clock::time_point at) {
  co_await clock->sleep_until(at);
  co_return Woke{};
}

udp::endpoint endpoint_of(const SocketAddress& address) {
  udp::endpoint endpoint(address.address, address.port);
  if (address.is_v6()) {
    // Asio's endpoint has no setter for the IPv6 flow field, so it is written into the underlying
    // socket address, which stores it in network byte order.
    reinterpret_cast<sockaddr_in6*>(endpoint.data())->sin6_flowinfo = htonl(address.flow_info);
  }
  return endpoint;
}

// The error tells what the race lacked and the end tells how it stopped, so the two can differ: a
// race that reached its deadline without any target carries NoCandidates.
PunchRaceFailure failure(const PunchRace& race, PunchRaceEnd end, std::size_t endpoints) {
  if (race.targets().empty()) {
    log::debug(kQuicLogTarget, "peer offered no dialable candidate; nothing was punched");
    return {QuicError::of(QuicErrorKind::NoCandidates), end};
  }
  if (race.tried() == 0) {
    log::debug(kQuicLogTarget, "no local endpoint shares an address family with any candidate",
               {{"targets", race.targets().size()}, {"endpoints", endpoints}});
    return {QuicError::of(QuicErrorKind::NoSharedFamily), end};
  }
  QuicError error = QuicError::of(QuicErrorKind::PunchFailed);
  error.attempts = race.tried();
  return {std::move(error), end};
}

}  // namespace

asio::awaitable<tl::expected<PunchWinner, PunchRaceFailure>> quic_punch_race(std::vector<Candidate> offered,
                                                                            PunchRaceInputs inputs) {
  const std::shared_ptr<rt::Clock> clock = inputs.clock;
  const std::size_t endpoint_count = inputs.endpoints.size();
  PunchRace race(inputs.endpoints, inputs.relayed, inputs.times);

  race.offer(offered);
  if (race.targets().empty()) {
    log::debug(kQuicLogTarget, "peer offered no dialable candidate yet", {{"offered", offered.size()}});
  }
  if (inputs.permit && !race.targets().empty()) {
    // Awaited before the deadline is set, so a slow relay does not eat into the punching time. A
    // refusal is not fatal, since paths that avoid the relay can still succeed.
    if (auto refused = co_await inputs.permit(race.targets())) {
      log::debug(kQuicLogTarget, "could not permit the peer on the relay; punching anyway",
                 {{"error", *refused}});
    }
  }
  // The deadline starts with the pairs; building the configuration does not wait.
  const auto started = clock->now();
  const auto first_pairs = race.start(started);
  log::debug(kQuicLogTarget, "punching every candidate at once", {{"tried", race.tried()}});
  auto prepared = inputs.prepare();
  // No dial has started yet, so there is nothing to abandon on this path.
  if (!prepared) co_return tl::make_unexpected(PunchRaceFailure{prepared.error(), PunchRaceEnd::Exhausted});
  const auto dial = std::make_shared<const PunchDial>(std::move(*prepared));
  const auto trickle = inputs.trickle ? std::make_shared<const PunchTrickle>(std::move(inputs.trickle)) : nullptr;
  // Without a source of further candidates the race may end as soon as its last dial fails.
  if (!trickle) race.trickle_closed();

  rt::OperationSet<RaceEvent> operations(co_await asio::this_coro::executor);
  const auto start_dials = [&](const std::vector<PunchPair>& pairs) {
    for (const auto& pair : pairs) {
      // The target address is copied into the operation because a later batch can grow the target
      // list, and a reference into it would dangle.
      operations.start(dial_operation(dial, pair, race.targets()[pair.target].addr));
    }
  };
  start_dials(first_pairs);

  bool trickle_pending = false;
  // The time of the latest sleep started. It is cleared once that time has passed with the race
  // still running, so that the loop can start another sleep.
  std::optional<rt::Clock::time_point> armed;
  for (;;) {
    const auto wake = race.wake_at(clock->now());
    // No wake time means that no dial is in flight and no candidates are to come, so waiting could
    // not change the result.
    if (!wake) co_return tl::make_unexpected(failure(race, PunchRaceEnd::Exhausted, endpoint_count));
    if (trickle && race.trickle_open() && !trickle_pending) {
      operations.start(trickle_operation(trickle));
      trickle_pending = true;
    }
    // A sleep is started only when the wake time changes, for instance from the overall deadline
    // to an earlier quiet limit. The older sleep stays in the set and may fire later, which is why
    // a wake-up alone never ends the race.
    if (armed != wake) {
      operations.start(wake_operation(clock, *wake));
      armed = wake;
    }

    // Whatever has ended by now is taken together: dials first, in the order they
    // ended, then the trickle's answer, then the clock.
    std::vector<RaceEvent> events;
    // Waits for one event, then takes everything else that is ready. If a handshake and the
    // deadline are both ready, the handshake is seen first and wins.
    if (auto first = co_await operations.next()) events.push_back(std::move(*first));
    while (auto more = operations.try_next()) events.push_back(std::move(*more));
    std::optional<TrickleAnswer> answer;
    bool woke = false;
    for (auto& event : events) {
      if (auto* done = std::get_if<DialDone>(&event)) {
        const SocketAddress from = race.endpoint_address(done->pair.endpoint);
        // The reference holds through this loop because new targets are added only after every
        // event has been looked at.
        const SocketAddress& addr = race.targets()[done->pair.target].addr;
        if (!done->result) {
          race.dial_failed();
          log::debug(kQuicLogTarget, "candidate failed; the others are still running",
                     {{"from", socket_address_text(from)},
                      {"addr", socket_address_text(addr)},
                      {"error", done->result.error().display()}});
          // One failed dial does not end the race; the next wake_at call decides whether anything
          // is left to wait for.
          continue;
        }
        const bool via_relay = inputs.relayed && done->pair.endpoint == *inputs.relayed;
        const std::optional<QuicCandidateKind> target_kind = race.targets()[done->pair.target].kind;
        std::optional<QuicCandidateKind> kind = race.winner_kind(done->pair);
        if (!kind) {
          log::warn(kQuicLogTarget, "punch winner is not in its own target list",
                    {{"addr", socket_address_text(addr)}});
        }
        log::debug(kQuicLogTarget, "candidate won the punch; closing the rest",
                   {{"from", socket_address_text(from)},
                    {"addr", socket_address_text(addr)},
                    {"kind", quic_candidate_kind_log(kind)},
                    {"target_kind", quic_candidate_kind_log(target_kind)},
                    {"via_relay", via_relay},
                    {"tried", race.tried()},
                    {"elapsed_ms", elapsed_ms(clock->now() - started)}});
        // Gives up the remaining dials, the pending trickle request and the sleeps before the
        // winner is returned.
        operations.abandon();
        // The kind falls back to Host only when the race could not find the winning pair's target.
        co_return PunchWinner{std::move(*done->result), kind.value_or(QuicCandidateKind::Host), from, addr,
                              via_relay};
      }
      // Only set aside here, because handling it may wait on the relay, and a finished handshake
      // later in the list should not wait for that.
      if (auto* trickled = std::get_if<TrickleAnswer>(&event)) answer = std::move(*trickled);
      if (std::holds_alternative<Woke>(event)) woke = true;
    }

    if (answer) {
      // Clearing the flag lets the next turn of the loop ask for another batch, unless the trickle
      // has just closed.
      trickle_pending = false;
      if (!answer->batch) {
        race.trickle_closed();
      } else {
        const std::size_t first_new = race.trickle_filter(*answer->batch);
        // An index at the end of the list means the filter added nothing, so neither the relay nor
        // the dialer is bothered.
        if (first_new >= race.targets().size()) {
          log::debug(kQuicLogTarget, "a trickled batch added no candidate this punch was not already dialing",
                     {{"offered", answer->batch->size()}});
        } else {
          if (inputs.permit) {
            // Only the additions are sent for permission. With first_new at 3 and five targets,
            // that is targets 3 and 4.
            std::vector<Candidate> fresh(race.targets().begin() + static_cast<std::ptrdiff_t>(first_new),
                                         race.targets().end());
            // The dials already in flight go on meanwhile: they run on their own.
            if (auto refused = co_await inputs.permit(std::move(fresh))) {
              log::debug(kQuicLogTarget, "could not permit a trickled candidate on the relay; dialing anyway",
                         {{"error", *refused}});
            }
          }
          const std::size_t already_tried = race.tried();
          // This can be empty even though targets were added, when the dial cap is used up or no
          // endpoint shares their family.
          auto pairs = race.trickle_pairs(first_new);
          log::debug(kQuicLogTarget, "dialing candidates a peer trickled mid-punch",
                     {{"added", race.targets().size() - first_new},
                      {"dialing", pairs.size()},
                      {"already_tried", already_tried}});
          start_dials(pairs);
        }
      }
    }

    if (woke) {
      // The state is judged afresh against the clock, because the sleep that fired may belong to a
      // limit that has since moved. In that case the answer is Running and the loop goes on.
      const auto end = race.end(clock->now());
      if (end == PunchRaceEnd::WentQuiet) {
        log::debug(kQuicLogTarget,
                   "a peer promised more candidates and went quiet; not waiting out the punch deadline "
                   "for an increment that is not coming",
                   {{"tried", race.tried()},
                    {"quiet_secs",
                     std::chrono::duration_cast<std::chrono::seconds>(inputs.times.quiet).count()}});
        operations.abandon();
        co_return tl::make_unexpected(failure(race, end, endpoint_count));
      }
      if (end == PunchRaceEnd::Deadline) {
        log::debug(kQuicLogTarget, "no candidate completed a handshake before the deadline",
                   {{"tried", race.tried()}});
        operations.abandon();
        co_return tl::make_unexpected(failure(race, end, endpoint_count));
      }
      // An earlier wake-up that no longer counts: the race sleeps on until the next.
      if (armed && clock->now() >= *armed) armed.reset();
    }
  }
}

// Works in two stages: the returned function builds the client configuration once, and the dialer
// it produces shares that configuration among all dials. A configuration error therefore surfaces
// before any dial starts.
PunchDialPrepare quic_punch_dial_prepare(std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                                         identity::DeviceSigningKey key,
                                         std::optional<QuicKey> expected_peer_key) {
  return [endpoints = std::move(endpoints), key = std::move(key),
          expected_peer_key]() -> tl::expected<PunchDial, QuicError> {
    auto config = quic_punch_client_config(key, expected_peer_key);
    if (!config) return tl::make_unexpected(QuicError::with_config(config.error()));
    return PunchDial([endpoints, config = *config](std::size_t index,
                                                   SocketAddress target) -> asio::awaitable<PunchDialResult> {
      // The endpoint stays alive for the dial's length: the race may outlive its caller's set.
      std::shared_ptr<QuicEndpoint> endpoint = index < endpoints.size() ? endpoints[index] : nullptr;
      // A missing endpoint or an index out of range becomes an ordinary failed dial, so the race
      // carries on with its other pairs.
      if (!endpoint) co_return tl::make_unexpected(QuicError::of(QuicErrorKind::EndpointClosed));
      co_return co_await quic_dial_authenticated(*endpoint, endpoint_of(target), config, std::nullopt);
    });
  };
}

}  // namespace orb::mesh
