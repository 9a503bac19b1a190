// The channel numbers of one TURN allocation: which number each peer holds, whether the
// relay has confirmed that binding, which numbers were given up and when, and the next
// fresh number. A plain value with no lock of its own: its owner holds one lock around
// each call, and nothing here waits or reads a clock (the caller passes `now`).
//
// A binding goes absent -> unconfirmed (assign) -> confirmed (confirm, or ChannelData on
// its number) -> retired (retire, lapse) -> unconfirmed again for the same peer at once,
// for another peer only once its retirement is 1200 s old, or confirmed again when
// ChannelData arrives on the retired number.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orb/rt/clock.h"
#include "orb/stun/stun_message.h"

namespace orb::mesh {

inline constexpr std::uint16_t kFirstChannelNumber = 0x4000;
inline constexpr std::uint16_t kLastChannelNumber = 0x7FFE;
inline constexpr std::chrono::seconds kChannelReuseHoldOff{1200};

using RelayPeer = stun::SocketAddress;

// "198.19.0.10:3478", "[fd19::10]:3478", as log lines show a peer or relayed address.
std::string relay_peer_text(const RelayPeer& peer);

struct RelayChannelBinding {
  std::uint16_t number = 0;
  bool confirmed = false;
  bool operator==(const RelayChannelBinding&) const = default;
};

struct RetiredChannel {
  RelayPeer peer;
  std::uint16_t number = 0;
  rt::Clock::time_point retired_at;
};

struct RelayChannelTable {
  std::deque<RetiredChannel> retired;  // oldest first
  std::map<RelayPeer, RelayChannelBinding> by_peer;
  std::map<std::uint16_t, RelayPeer> by_channel;  // confirmed bindings only
  std::uint16_t next_number = 0;                  // fresh numbers handed out so far
};

// The number for a new binding of `peer`, recorded unconfirmed: its present binding, its
// own retired number, the oldest retired number old enough, else a fresh one; none when
// all 16383 are used and no retired number is old enough.
std::optional<std::uint16_t> turn_channel_number_assign(RelayChannelTable& table,
                                                        const RelayPeer& peer,
                                                        rt::Clock::time_point now);

// Records the binding as confirmed by the relay.
void turn_channel_table_insert(RelayChannelTable& table, const RelayPeer& peer,
                               std::uint16_t number);

// The binding stays reserved for the peer but no longer counts as confirmed: traffic to
// the peer goes by Send indications until it is confirmed again.
void turn_channel_unconfirm(RelayChannelTable& table, const RelayPeer& peer);

// Gives the peer's binding up, if it has one.
void turn_channel_retire(RelayChannelTable& table, const RelayPeer& peer,
                         rt::Clock::time_point now);

struct ChannelLapse {
  std::vector<std::pair<RelayPeer, std::uint16_t>> kept;
  std::size_t retired = 0;
};

// Retires every confirmed binding whose peer is not in `carried`; reservations not yet
// confirmed are neither kept nor retired (a refused renewal leaves its number reserved).
ChannelLapse turn_channel_retire_idle(RelayChannelTable& table, const std::set<RelayPeer>& carried,
                                      rt::Clock::time_point now);

// The peer whose ChannelData arrived on `number`: a confirmed binding, else a reserved one
// (adopted as confirmed), else a retired one (taken back); none when nobody holds it.
std::optional<RelayPeer> turn_channel_resolve_inbound(RelayChannelTable& table,
                                                      std::uint16_t number);

std::optional<RelayChannelBinding> turn_channel_lookup(const RelayChannelTable& table,
                                                       const RelayPeer& peer);

}  // namespace orb::mesh
