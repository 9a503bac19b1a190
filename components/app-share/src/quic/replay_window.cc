/*
 * Remembers for each peer key which transfer ids were delivered, so that a repeat can be told from
 * a new transfer. Both tables are bounded: the least recently used peer and a peer's oldest id
 * make room for new ones. One mutex guards the entries and the tick, a logical clock that both
 * lookups and marks advance.
 */
#include "orb/share/quic/replay_window.h"

#include <algorithm>

#include "orb/log/log.h"
#include "orb/share/core/display_names.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

// The caller must hold mutex_, and the pointer is good only until peers_ next changes.
ReplayWindow::PeerEntry* ReplayWindow::find_locked(const PeerKey& peer) {
  for (auto& entry : peers_) {
    if (entry.peer_key == peer) return &entry;
  }
  return nullptr;
}

bool ReplayWindow::seen(const PeerKey& peer, const TransferIdBytes& transfer_id) {
  std::lock_guard lock(mutex_);
  ++tick_;
  PeerEntry* entry = find_locked(peer);
  if (entry == nullptr) return false;
  // Asking counts as use, even when the id turns out to be unknown; a peer without an entry is not
  // added.
  entry->last_used = tick_;
  return std::find(entry->delivered.begin(), entry->delivered.end(), transfer_id) !=
         entry->delivered.end();
}

void ReplayWindow::mark_delivered(const PeerKey& peer, const TransferIdBytes& transfer_id) {
  std::lock_guard lock(mutex_);
  ++tick_;
  if (PeerEntry* entry = find_locked(peer)) {
    entry->last_used = tick_;
    if (std::find(entry->delivered.begin(), entry->delivered.end(), transfer_id) !=
        entry->delivered.end()) {
      // A repeated mark keeps the id's first place in the queue, so it does not use up a second
      // slot.
      return;
    }
    entry->delivered.push_back(transfer_id);
    if (entry->delivered.size() > kMaxIdsPerPeer) {
      entry->delivered.pop_front();
      log::debug(kReplayLogTarget,
                 "a peer's replay window overflowed; its oldest delivered id is forgotten and "
                 "would be delivered again",
                 {{"peer", hex_encode_key32(entry->peer_key)}, {"kept", kMaxIdsPerPeer}});
    }
    return;
  }
  // Reached only for a peer without an entry, so a tracked peer never evicts another.
  if (peers_.size() >= kMaxPeers) {
    // The earliest entry wins a tie: min_element keeps the first of equal values.
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.last_used < b.last_used;
    });
    log::debug(kReplayLogTarget,
               "the replay window is tracking its maximum number of peers; this one's delivered "
               "ids are forgotten",
               {{"peer", hex_encode_key32(oldest->peer_key)}, {"tracked", kMaxPeers}});
    *oldest = std::move(peers_.back());
    peers_.pop_back();
  }
  peers_.push_back(PeerEntry{peer, {transfer_id}, tick_});
}

std::size_t ReplayWindow::peer_count() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

ReplayWindow& replay_window() {
  // Never destroyed: tasks may still look it up while the process exits.
  static ReplayWindow* window = new ReplayWindow();
  return *window;
}

}  // namespace orb::share
