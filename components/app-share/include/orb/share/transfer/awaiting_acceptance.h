// The connections whose peer has proven a key but whose offer nobody has accepted yet.
// Proving a key costs a peer nothing (it may make a fresh one for every connection),
// and each such connection holds a socket, a task and, once its offer is routed, a
// pending offer on the user's screen until the offer deadline. So they are bounded per
// proven key, per source address and in total; a connection past any bound is refused at
// once, with a DEBUG line naming the bound:
//   "refusing an incoming connection: too many waiting for acceptance from this key"
//   "refusing an incoming connection: too many waiting for acceptance from this address"
//   "refusing an incoming connection: too many waiting for acceptance"
// A connection holds its place from its authentication until the offer's decision (or
// its own end), for both engines alike.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orb/share/core/peer_key.h"

namespace orb::share {

struct AwaitingAcceptanceLimits {
  std::size_t per_key = 8;
  std::size_t per_address = 16;
  std::size_t total = 64;
};

class AwaitingAcceptance : public std::enable_shared_from_this<AwaitingAcceptance> {
 public:
  static std::shared_ptr<AwaitingAcceptance> create(AwaitingAcceptanceLimits limits = {});

  // A place held for as long as the returned value lives; null (and the DEBUG line) when a
  // bound is reached.
  std::shared_ptr<void> try_take(const PeerKey& key, const boost::asio::ip::tcp::endpoint& peer);

  std::size_t held() const;
  const AwaitingAcceptanceLimits& limits() const { return limits_; }

  explicit AwaitingAcceptance(AwaitingAcceptanceLimits limits) : limits_(limits) {}

 private:
  void give_back(const std::string& key, const std::string& address);

  AwaitingAcceptanceLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> by_key_;
  std::map<std::string, std::size_t, std::less<>> by_address_;
  std::size_t total_ = 0;
};

// Takes a place in `awaiting` when there is a table; with none every connection is let in
// and the place is a marker that holds nothing.
std::shared_ptr<void> awaiting_acceptance_take(const std::shared_ptr<AwaitingAcceptance>& awaiting,
                                               const PeerKey& key,
                                               const boost::asio::ip::tcp::endpoint& peer);

}  // namespace orb::share
