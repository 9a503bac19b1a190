// Which transfers each sending peer has already delivered in full over the QUIC batch
// path, so that a repeated offer of a delivered batch is answered "already delivered"
// instead of being saved twice. Bounded and in memory only: 64 peers (the least recently
// used one is forgotten first) and each peer's 64 newest ids; after a restart everything
// is offered afresh. One window serves the process; any task may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "orb/share/core/peer_key.h"

namespace orb::share {

using TransferIdBytes = std::array<std::uint8_t, 16>;

class ReplayWindow {
 public:
  static constexpr std::size_t kMaxPeers = 64;
  static constexpr std::size_t kMaxIdsPerPeer = 64;

  // Whether the peer delivered this id; a lookup counts as use of the peer.
  bool seen(const PeerKey& peer, const TransferIdBytes& transfer_id);
  void mark_delivered(const PeerKey& peer, const TransferIdBytes& transfer_id);

  std::size_t peer_count() const;

 private:
  struct PeerEntry {
    PeerKey peer_key;
    std::deque<TransferIdBytes> delivered;  // oldest first
    std::uint64_t last_used = 0;
  };

  PeerEntry* find_locked(const PeerKey& peer);

  mutable std::mutex mutex_;
  std::vector<PeerEntry> peers_;
  std::uint64_t tick_ = 0;
};

// The process-wide window, made on first use.
ReplayWindow& replay_window();

inline bool replay_window_seen(const PeerKey& peer, const TransferIdBytes& transfer_id) {
  return replay_window().seen(peer, transfer_id);
}
inline void replay_window_mark_delivered(const PeerKey& peer, const TransferIdBytes& transfer_id) {
  replay_window().mark_delivered(peer, transfer_id);
}

}  // namespace orb::share
