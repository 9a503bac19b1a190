/*
 * Limits how many incoming connections may wait for acceptance at once, per peer key, per address
 * and in total. A successful try_take raises the three counts and returns a handle whose deleter
 * calls give_back, so a place is returned when the last copy of the handle goes away. The counts
 * are shared between threads and change under mutex_.
 */
#include "orb/share/transfer/awaiting_acceptance.h"

#include <fmt/format.h>

#include "orb/log/log.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

// The raw key bytes serve as the map key and are not printable; short_key makes the form used in
// logs.
std::string key_text(const PeerKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string short_key(const PeerKey& key) {
  std::string text;
  // Eight bytes give 16 hex digits, so the key must hold at least eight.
  for (std::size_t i = 0; i < 8; ++i)
    text += fmt::format("{:02x}", key[i]);
  return text;
}

std::string peer_text(const boost::asio::ip::tcp::endpoint& peer) {
  if (peer.address().is_v6())
    return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

std::size_t count_of(const std::map<std::string, std::size_t, std::less<>>& counts,
                     const std::string& who) {
  const auto found = counts.find(who);
  return found == counts.end() ? 0 : found->second;
}

void lower(std::map<std::string, std::size_t, std::less<>>& counts, const std::string& who) {
  auto found = counts.find(who);
  if (found == counts.end()) return;
  // Erasing at zero keeps the maps down to peers that hold a place now, instead of growing with
  // each peer ever seen.
  if (--found->second == 0) counts.erase(found);
}

}  // namespace

std::shared_ptr<AwaitingAcceptance> AwaitingAcceptance::create(AwaitingAcceptanceLimits limits) {
  return std::make_shared<AwaitingAcceptance>(limits);
}

std::shared_ptr<void> AwaitingAcceptance::try_take(const PeerKey& key,
                                                   const boost::asio::ip::tcp::endpoint& peer) {
  std::string who = key_text(key);
  // The port is left out, so connections from different ports of one host share a count.
  std::string address = peer.address().to_string();
  {
    std::lock_guard lock(mutex_);
    const char* refusal = nullptr;
    std::size_t limit = 0;
    // With a limit of 2 and two places held, 2 >= 2 refuses the third; a limit of 0 refuses
    // everyone.
    if (count_of(by_key_, who) >= limits_.per_key) {
      refusal = "refusing an incoming connection: too many waiting for acceptance from this key";
      limit = limits_.per_key;
    } else if (count_of(by_address_, address) >= limits_.per_address) {
      refusal =
          "refusing an incoming connection: too many waiting for acceptance from this address";
      limit = limits_.per_address;
    } else if (total_ >= limits_.total) {
      refusal = "refusing an incoming connection: too many waiting for acceptance";
      limit = limits_.total;
    }
    if (refusal != nullptr) {
      log::debug(kListenerLogTarget, refusal,
                 {{"peer", short_key(key)}, {"addr", peer_text(peer)}, {"limit", limit}});
      return nullptr;
    }
    ++by_key_[who];
    ++by_address_[address];
    ++total_;
  }
  // The handle keeps this object alive, so give_back still has its mutex and maps even if the
  // owner has gone. This needs an object owned by a shared_ptr, as create makes it.
  auto self = shared_from_this();
  return std::shared_ptr<void>(this, [self, who = std::move(who), address = std::move(address)](
                                         void*) { self->give_back(who, address); });
}

void AwaitingAcceptance::give_back(const std::string& key, const std::string& address) {
  std::lock_guard lock(mutex_);
  lower(by_key_, key);
  lower(by_address_, address);
  --total_;
}

std::size_t AwaitingAcceptance::held() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::shared_ptr<void> awaiting_acceptance_take(const std::shared_ptr<AwaitingAcceptance>& awaiting,
                                               const PeerKey& key,
                                               const boost::asio::ip::tcp::endpoint& peer) {
  // Null means refused, so without a limiter a dummy non-null handle stands for a granted place.
  if (!awaiting) return std::make_shared<int>(0);
  return awaiting->try_take(key, peer);
}

}  // namespace orb::share
