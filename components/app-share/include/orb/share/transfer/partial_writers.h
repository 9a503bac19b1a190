// The partials that running receives hold, each with the key proven on the connection
// that writes it and a way to end that receive as interrupted. A sender that died mid
// file leaves its receive running until the transport gives up on the silent peer, and
// that receive keeps the partial's lock; the same sender's resend (the same proven key,
// the same file) would be refused until then. With this table the resend ends the stale
// receive, whose partial and checkpoint stay, and resumes from the checkpoint. A holder
// proven by another key is never ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orb/share/core/peer_key.h"

namespace orb::share {

class PartialWriters {
 public:
  // Ends the holder's receive; called at most once, from the claimant's thread, and
  // must not wait.
  using Ending = std::function<void()>;

  // Notes the receive that now holds `partial` (its lock taken); the entry goes when
  // the returned handle does, which may outlive the table.
  std::shared_ptr<void> hold(const std::filesystem::path& partial, const PeerKey& key, Ending end);

  // Ends the receive holding `partial` when `key` proved it: whether one was ended.
  bool end_holder(const std::filesystem::path& partial, const PeerKey& key);

 private:
  struct Holder {
    std::uint64_t serial = 0;
    PeerKey key{};
    Ending end;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t next_serial = 0;
    std::map<std::string, Holder> holders;
  };

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orb::share
