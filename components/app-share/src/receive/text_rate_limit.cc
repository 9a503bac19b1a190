/*
 * Limits how many texts a sender may deliver, with one table of token buckets by peer key and
 * another by address. admit brings both buckets of a sender up to date and then takes a token from
 * each, or from neither. text_rate_refuse acts on the verdict by logging a refusal and rejecting
 * the offer. One mutex guards both tables, and the helpers that change them run while admit holds
 * it.
 */
#include "orb/share/receive/text_rate_limit.h"

#include <algorithm>
#include <string_view>

#include "orb/log/log.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/receive/transfer_decision.h"
#include "receive/socket_address.h"

namespace orb::share {
namespace {

using Clock = std::chrono::steady_clock;

// Tokens earned in elapsed, fractions included: with a refill of 2 s, 3 s earn 1.5. A refill of
// zero or less earns the whole burst and keeps the division away from zero.
double regained(const TextAllowance& allowance, Clock::duration elapsed) {
  if (allowance.refill <= Clock::duration::zero()) return static_cast<double>(allowance.burst);
  return std::chrono::duration<double>(elapsed) / allowance.refill;
}

std::string key_text(const PeerKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

TextRateLimit::Bucket& TextRateLimit::refilled(Table& table, const std::string& who,
                                               const TextAllowance& allowance,
                                               Clock::time_point now) {
  auto found = table.find(who);
  if (found == table.end()) {
    // Room is made before the insert, so the new bucket cannot be the one dropped.
    if (table.size() >= settings_.tracked) forget_some(table, allowance, now);
    found = table.emplace(who, Bucket{static_cast<double>(allowance.burst), now}).first;
    return found->second;
  }
  Bucket& bucket = found->second;
  // A time that is not later than the last update changes nothing, so tokens are never taken away
  // here. With a burst of 5, 4.5 tokens plus 1.5 regained stop at 5.
  if (now > bucket.at) {
    bucket.tokens = std::min(static_cast<double>(allowance.burst),
                             bucket.tokens + regained(allowance, now - bucket.at));
    bucket.at = now;
  }
  return bucket;
}

void TextRateLimit::forget_some(Table& table, const TextAllowance& allowance,
                                Clock::time_point now) {
  const double full = static_cast<double>(allowance.burst);
  // A bucket that would be full by now equals a newly made one, so forgetting it changes no later
  // verdict.
  std::erase_if(table, [&](const auto& entry) {
    const Bucket& bucket = entry.second;
    return bucket.tokens + regained(allowance, now - bucket.at) >= full;
  });
  if (table.size() < settings_.tracked) return;
  // With no full bucket to drop, the one updated longest ago goes, and its sender starts again
  // with a full burst.
  auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
    return a.second.at < b.second.at;
  });
  table.erase(oldest);
}

TextRateVerdict TextRateLimit::admit(const PeerKey& key, const boost::asio::ip::address& address,
                                     Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Bucket& by_key = refilled(keys_, key_text(key), settings_.per_key, now);
  // This may erase entries, but only in the address table, so by_key stays valid.
  Bucket& by_address = refilled(addresses_, address.to_string(), settings_.per_address, now);
  // Both checks come before either subtraction, so a refused text costs no tokens. A fraction such
  // as 0.9 is not enough.
  if (by_key.tokens < 1) return TextRateVerdict::KeyOverLimit;
  if (by_address.tokens < 1) return TextRateVerdict::AddressOverLimit;
  by_key.tokens -= 1;
  by_address.tokens -= 1;
  return TextRateVerdict::Admitted;
}

// True means the text was refused and its offer already answered with a rejection; an offer
// decided earlier is left as it was.
bool text_rate_refuse(TextRateLimit& limit, IncomingOffer& incoming, const std::string& tid,
                      Clock::time_point now) {
  const auto verdict = limit.admit(incoming.peer_identity_key, incoming.peer_addr.address(), now);
  if (verdict == TextRateVerdict::Admitted) return false;
  const bool by_key = verdict == TextRateVerdict::KeyOverLimit;
  const TextAllowance& allowance = by_key ? limit.settings().per_key : limit.settings().per_address;
  const auto refill_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(allowance.refill).count();
  log::debug(kRoutingLogTarget, "rejecting a text: this sender has sent too many",
             {{"transfer_id", tid},
              {"peer", socket_address_text(incoming.peer_addr)},
              {"limit", by_key ? "per_key" : "per_address"},
              {"burst", allowance.burst},
              {"refill_ms", static_cast<std::uint64_t>(refill_ms)}});
  (void)transfer_decision_deliver(incoming);
  return true;
}

// Shared by the whole process, since separate limits would each grant a sender its own burst.
TextRateLimit& incoming_text_rate_limit() {
  static TextRateLimit limit;
  return limit;
}

}  // namespace orb::share
