// Per-peer budgets on how often this device may dial or punch towards one peer: at most
// `limit` admissions per window, counted per device id. They keep a peer that keeps
// announcing new addresses, or a send loop gone wrong, from turning this device into a
// fan-out of QUIC handshakes. A window starts at the first admission and lasts its full
// length; an entry whose window has run out is forgotten on the next check.
//
// PeerBudget is the core, over values: the caller says what time it is. Two of them
// live for the whole process, each behind its own lock held only for the check: the
// QUIC dial budget (16 per 30 s, one admission per connection effort) and the punch
// budget of the candidate exchange (13 per 30 s).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

inline constexpr std::size_t kQuicDialLimit = 16;
inline constexpr std::size_t kQuicPunchLimit = 13;
inline constexpr std::chrono::seconds kPeerBudgetWindow{30};

class PeerBudget {
 public:
  // The table is hashed with a key of its own, drawn at random.
  PeerBudget(rt::Clock::duration window, std::size_t limit);

  // True when one more is allowed at `now`, counting it; false (not counted) when the
  // peer has had `limit` in its current window.
  bool admit(const proto::Uuid& device_id, rt::Clock::time_point now);

  // Peers with a window still running as of the last check.
  std::size_t tracked_peers() const { return entries_.size(); }

 private:
  struct Entry {
    rt::Clock::time_point window_start;
    std::size_t count = 0;
  };
  struct KeyedHash {
    std::array<std::uint8_t, 16> key;
    std::size_t operator()(const proto::Uuid& id) const;
  };
  static KeyedHash random_keyed_hash();

  rt::Clock::duration window_;
  std::size_t limit_;
  std::unordered_map<proto::Uuid, Entry, KeyedHash> entries_;
};

// The process-wide budgets, created on first use.
bool dial_budget_admit(const proto::Uuid& device_id, rt::Clock::time_point now);
bool punch_budget_admit(const proto::Uuid& device_id, rt::Clock::time_point now);

}  // namespace orb::mesh
