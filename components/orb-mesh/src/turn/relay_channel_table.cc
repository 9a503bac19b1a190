/*
 * Hands out TURN channel numbers to relay peers in a table the caller owns. A number is first
 * reserved in by_peer as unconfirmed, entered in by_channel once the relay has confirmed or used
 * it, and moved to the retired queue when it lapses. Only confirmed bindings are in by_channel,
 * which keeps inbound lookup and idle checks away from requests still in flight. Nothing here
 * takes a lock, so callers that share a table must guard each call.
 */
#include "orb/mesh/turn/relay_channel_table.h"

#include <algorithm>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/net/socket_address.h"

namespace orb::mesh {

namespace {

constexpr std::uint16_t kFreshNumbers = kLastChannelNumber - kFirstChannelNumber + 1;

// Leaves by_channel alone: until the relay confirms, the number is only held so that no other peer
// gets it.
std::uint16_t reserve(RelayChannelTable& table, const RelayPeer& peer, std::uint16_t number) {
  table.by_peer[peer] = RelayChannelBinding{number, false};
  return number;
}

}  // namespace

std::string relay_peer_text(const RelayPeer& peer) {
  return socket_address_text(SocketAddress{peer.address(), peer.port()});
}

// Tries the peer's current number, then its own retired one, then the oldest retired one past its
// hold-off, then a fresh one. An empty result means every number is held or still waiting.
std::optional<std::uint16_t> turn_channel_number_assign(RelayChannelTable& table,
                                                        const RelayPeer& peer,
                                                        rt::Clock::time_point now) {
  if (const auto held = table.by_peer.find(peer); held != table.by_peer.end()) {
    return held->second.number;
  }
  // A returning peer skips the hold-off, since the relay may still tie the number to this same
  // peer.
  const auto own = std::find_if(table.retired.begin(), table.retired.end(),
                                [&peer](const RetiredChannel& entry) { return entry.peer == peer; });
  if (own != table.retired.end()) {
    const std::uint16_t number = own->number;
    table.retired.erase(own);
    return reserve(table, peer, number);
  }
  // Checking the front is enough: retiring appends, so the oldest entry comes first as long as
  // callers pass times that do not go back.
  if (!table.retired.empty() && now - table.retired.front().retired_at >= kChannelReuseHoldOff) {
    const std::uint16_t number = table.retired.front().number;
    table.retired.pop_front();
    return reserve(table, peer, number);
  }
  // next_number counts the fresh numbers handed out, so 0 yields kFirstChannelNumber itself and
  // kFreshNumbers means the range is used up.
  if (table.next_number >= kFreshNumbers) return std::nullopt;
  const auto number = static_cast<std::uint16_t>(kFirstChannelNumber + table.next_number);
  ++table.next_number;
  return reserve(table, peer, number);
}

void turn_channel_table_insert(RelayChannelTable& table, const RelayPeer& peer,
                               std::uint16_t number) {
  table.by_peer[peer] = RelayChannelBinding{number, true};
  table.by_channel[number] = peer;
}

// The number stays reserved in by_peer, so a later assignment for this peer returns the same one.
void turn_channel_unconfirm(RelayChannelTable& table, const RelayPeer& peer) {
  const auto held = table.by_peer.find(peer);
  if (held == table.by_peer.end()) return;
  held->second.confirmed = false;
  table.by_channel.erase(held->second.number);
}

void turn_channel_retire(RelayChannelTable& table, const RelayPeer& peer,
                         rt::Clock::time_point now) {
  const auto held = table.by_peer.find(peer);
  if (held == table.by_peer.end()) return;
  const std::uint16_t number = held->second.number;
  table.by_peer.erase(held);
  table.by_channel.erase(number);
  table.retired.push_back(RetiredChannel{peer, number, now});
}

ChannelLapse turn_channel_retire_idle(RelayChannelTable& table, const std::set<RelayPeer>& carried,
                                      rt::Clock::time_point now) {
  ChannelLapse lapse;
  std::vector<RelayPeer> idle;
  for (const auto& [number, peer] : table.by_channel) {
    if (carried.contains(peer)) {
      lapse.kept.emplace_back(peer, number);
    } else {
      idle.push_back(peer);
    }
  }
  // Retired in a second pass because turn_channel_retire erases from by_channel, which the loop
  // above walks.
  for (const auto& peer : idle) turn_channel_retire(table, peer, now);
  lapse.retired = idle.size();
  return lapse;
}

std::optional<RelayPeer> turn_channel_resolve_inbound(RelayChannelTable& table,
                                                      std::uint16_t number) {
  if (const auto bound = table.by_channel.find(number); bound != table.by_channel.end()) {
    return bound->second;
  }
  for (const auto& [peer, binding] : table.by_peer) {
    if (binding.number != number) continue;
    log::debug(kTurnSocketLogTarget, "the relay is using a channel we never heard it confirm; adopting it",
               {{"channel", number}, {"peer", relay_peer_text(peer)}});
    const RelayPeer adopted = peer;
    turn_channel_table_insert(table, adopted, number);
    return adopted;
  }
  const auto retired =
      std::find_if(table.retired.begin(), table.retired.end(),
                   [number](const RetiredChannel& entry) { return entry.number == number; });
  if (retired == table.retired.end()) return std::nullopt;
  // Copied before the erase, which destroys the entry it comes from.
  const RelayPeer peer = retired->peer;
  table.retired.erase(retired);
  log::debug(kTurnSocketLogTarget, "a retired channel is carrying traffic again; taking the binding back",
             {{"channel", number}, {"peer", relay_peer_text(peer)}});
  turn_channel_table_insert(table, peer, number);
  return peer;
}

std::optional<RelayChannelBinding> turn_channel_lookup(const RelayChannelTable& table,
                                                       const RelayPeer& peer) {
  const auto held = table.by_peer.find(peer);
  if (held == table.by_peer.end()) return std::nullopt;
  return held->second;
}

}  // namespace orb::mesh
