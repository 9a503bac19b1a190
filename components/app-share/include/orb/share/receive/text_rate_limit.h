// How many texts one sender may deliver in a while. A text needs no decision from the
// user: it lands in the history and pops up at once, so any device that proves a key
// could otherwise flood both. Texts are counted per proven key and per source address (a
// peer can make a fresh key for every connection, but not a fresh address on this
// network so cheaply); a text past either allowance is rejected before it is received.
//
// Each allowance is a bucket that holds `burst` texts and regains one every `refill`.
// The table remembers at most `tracked` senders of each kind: past that, senders whose
// bucket is full again are forgotten first, then the one heard from longest ago.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "orb/share/core/peer_key.h"
#include "orb/share/transfer/incoming_offer.h"

namespace orb::share {

struct TextAllowance {
  std::size_t burst = 10;
  std::chrono::steady_clock::duration refill = std::chrono::seconds(6);
};

struct TextRateSettings {
  TextAllowance per_key{10, std::chrono::seconds(6)};
  TextAllowance per_address{20, std::chrono::seconds(3)};
  std::size_t tracked = 1024;
};

enum class TextRateVerdict { Admitted, KeyOverLimit, AddressOverLimit };

class TextRateLimit {
 public:
  explicit TextRateLimit(TextRateSettings settings = {}) : settings_(settings) {}

  // Takes one text from both allowances, or neither when either is spent.
  TextRateVerdict admit(const PeerKey& key, const boost::asio::ip::address& address,
                        std::chrono::steady_clock::time_point now);

  const TextRateSettings& settings() const { return settings_; }

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  using Table = std::map<std::string, Bucket, std::less<>>;

  Bucket& refilled(Table& table, const std::string& who, const TextAllowance& allowance,
                   std::chrono::steady_clock::time_point now);
  void forget_some(Table& table, const TextAllowance& allowance,
                   std::chrono::steady_clock::time_point now);

  TextRateSettings settings_;
  std::mutex mutex_;
  Table keys_;
  Table addresses_;
};

// The service's one table; routing asks it for every incoming text.
TextRateLimit& incoming_text_rate_limit();

// Routing's check of one incoming text against `limit`: true when it was refused (the
// sender sees it rejected; DEBUG "rejecting a text: this sender has sent too many" with
// the allowance it ran out of).
bool text_rate_refuse(TextRateLimit& limit, IncomingOffer& incoming, const std::string& tid,
                      std::chrono::steady_clock::time_point now);

}  // namespace orb::share
