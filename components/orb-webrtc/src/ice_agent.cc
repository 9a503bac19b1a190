/*
 * Finds a working path between two peers with ICE checks over STUN, then watches that it stays
 * alive. Local and remote candidates are combined into pairs_, which only grows, so transactions
 * and the triggered queue can refer to pairs by index. handle_timeout paces, repeats and expires
 * checks, while handle_stun answers the peer's requests and settles our own. A nominated pair
 * whose check succeeded is selected once and makes the agent Connected; lost consent, or no
 * selection in time, makes it Disconnected for good. Datagrams and state changes are only queued
 * here, and the caller supplies the clock.
 */
#include "orb/webrtc/ice_agent.h"

#include <algorithm>

namespace orb::webrtc {
namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Port zero, unspecified and multicast addresses cannot be one end of a unicast check.
bool usable_address(const SocketAddress& address) {
  const auto ip = address.address();
  return address.port() != 0 && !ip.is_unspecified() && !ip.is_multicast();
}

bool same_family(const SocketAddress& a, const SocketAddress& b) {
  return a.address().is_v4() == b.address().is_v4();
}

}  // namespace

// The generator's seed gets its lowest bit set, because xorshift started at zero yields zero
// forever.
IceAgent::IceAgent(IceRole role, std::string local_ufrag, std::string local_pwd,
                   std::uint64_t tie_breaker)
    : role_(role),
      local_ufrag_(std::move(local_ufrag)),
      local_pwd_(std::move(local_pwd)),
      tie_breaker_(tie_breaker),
      random_state_(tie_breaker | 1) {}

// Two candidates with the same sending address count as one, and the second is accepted without
// effect. A host candidate followed by a reflexive one on that base leaves one entry; in the
// reverse order the reflexive entry stays and the host one is dropped.
tl::expected<void, WebRtcError> IceAgent::add_local_candidate(const Candidate& candidate) {
  if (!usable_address(candidate.address) || !usable_address(candidate.base))
    return tl::unexpected(WebRtcError{"unusable candidate address"});
  const SocketAddress send_from =
      candidate.type == CandidateType::ServerReflexive ? candidate.base : candidate.address;
  // A server-reflexive candidate sends from its base, so it adds no pair of its own
  // when that base is already a local candidate.
  if (find_local(send_from)) return {};
  local_.push_back({candidate, send_from});
  pair_with_local(local_.size() - 1);
  return {};
}

// Checks cannot start before this call, since start_check needs both values. It also starts the
// kNoPairTimeout clock; calling it again restarts that clock and the pacing but leaves the state
// as it is.
void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd, Instant now) {
  remote_ufrag_ = std::move(ufrag);
  remote_pwd_ = std::move(pwd);
  remote_set_at_ = now;
  next_check_at_ = now;
  if (state_ == IceState::New) set_state(IceState::Checking);
}

// A duplicate address is a success without effect, while a full list is an error. The pair limit
// is tested before pairing, so the last accepted candidate may get fewer pairs than there are
// local addresses.
tl::expected<void, WebRtcError> IceAgent::add_remote_candidate(const Candidate& candidate,
                                                               Instant now) {
  if (!usable_address(candidate.address)) return tl::unexpected(WebRtcError{"unusable candidate address"});
  if (find_remote(candidate.address)) return {};
  if (remote_.size() >= kMaxRemoteCandidates || pairs_.size() >= kMaxCandidatePairs)
    return tl::unexpected(WebRtcError{"too many remote candidates"});
  remote_.push_back(candidate);
  pair_with_remote(remote_.size() - 1);
  // A pacing slot already past moves up to now; a future one is kept, so new candidates do not
  // break the pacing.
  if (next_check_at_ < now) next_check_at_ = now;
  return {};
}

void IceAgent::pair_with_remote(std::size_t remote) {
  for (std::size_t local = 0; local < local_.size(); ++local) add_pair(local, remote);
}

void IceAgent::pair_with_local(std::size_t local) {
  for (std::size_t remote = 0; remote < remote_.size(); ++remote) add_pair(local, remote);
}

// IPv4 and IPv6 ends cannot reach each other, so mixed pairs are skipped. At the limit the pair is
// left out silently, and callers must cope with find_pair returning nothing.
void IceAgent::add_pair(std::size_t local, std::size_t remote) {
  if (!same_family(local_[local].send_from, remote_[remote].address)) return;
  if (pairs_.size() >= kMaxCandidatePairs) return;
  CandidatePair pair;
  pair.local = local;
  pair.remote = remote;
  pair.priority = pair_priority(pair);
  pairs_.push_back(pair);
}

// Built from roles rather than from local and remote, so both peers compute the same number.
// Controlling 200 and controlled 100 give 100 * 2^32 + 400 + 1; swapped, the final 1 is missing.
// The 64-bit copies keep the shift from losing bits.
std::uint64_t IceAgent::pair_priority(const CandidatePair& pair) const {
  const std::uint64_t local = local_[pair.local].candidate.priority;
  const std::uint64_t remote = remote_[pair.remote].priority;
  const std::uint64_t controlling = role_ == IceRole::Controlling ? local : remote;
  const std::uint64_t controlled = role_ == IceRole::Controlling ? remote : local;
  return (std::min(controlling, controlled) << 32) + 2 * std::max(controlling, controlled) +
         (controlling > controlled ? 1 : 0);
}

// Needed after each role change. Swapping roles leaves the minimum and maximum alone, so only the
// last bit of a priority can change.
void IceAgent::reprioritise() {
  for (CandidatePair& pair : pairs_) pair.priority = pair_priority(pair);
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_local(const SocketAddress& send_from) const {
  for (std::size_t i = 0; i < local_.size(); ++i) {
    if (local_[i].send_from == send_from) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_remote(const SocketAddress& address) const {
  for (std::size_t i = 0; i < remote_.size(); ++i) {
    if (remote_[i].address == address) return i;
  }
  return std::nullopt;
}

// Input that does not parse, or is another message type, is dropped without an answer. The raw
// bytes travel along because integrity is computed over the wire form.
void IceAgent::handle_stun(const SocketAddress& source, const SocketAddress& destination,
                           std::span<const std::uint8_t> bytes, Instant now) {
  if (state_ == IceState::Disconnected) return;
  const auto message = stun::stun_message_parse(bytes);
  if (!message) return;
  if (message->message_type == stun::kBindingRequest) {
    handle_request(*message, source, destination, bytes, now);
  } else if (message->message_type == stun::kBindingSuccess ||
             message->message_type == stun::kBindingError) {
    handle_response(*message, source, destination, bytes, now);
  }
}

void IceAgent::answer_error(const stun::StunMessage& request, const SocketAddress& source,
                            const SocketAddress& destination, std::uint16_t code,
                            std::string_view reason) {
  stun::StunMessage answer;
  answer.message_type = stun::kBindingError;
  answer.transaction_id = request.transaction_id;
  answer = stun::stun_add_error_code(std::move(answer), code, reason);
  // A 400 or 401 goes back without integrity: the request did not prove it knows our
  // password, so nothing keyed with it is owed.
  if (code == 487) answer = stun::stun_add_short_term_integrity(std::move(answer), local_pwd_);
  // The two addresses are swapped, so the answer leaves from the address the request reached.
  outgoing_.push_back({destination, source, stun::stun_message_finish(std::move(answer))});
}

// The checks run in a fixed order: known local address, required attributes, credentials, role
// conflict. Roles, candidates and pairs stay untouched until the integrity check has passed.
void IceAgent::handle_request(const stun::StunMessage& request, const SocketAddress& source,
                              const SocketAddress& destination, std::span<const std::uint8_t> bytes,
                              Instant now) {
  const auto local = find_local(destination);
  if (!local) return;
  if (!request.username || !request.priority ||
      (!request.ice_controlling && !request.ice_controlled)) {
    answer_error(request, source, destination, 400, "Bad Request");
    return;
  }
  // The username is the receiver's ufrag, a colon, then the sender's: with "abcd" as ours it must
  // start with "abcd:". Only our half is compared, as a request may arrive before the remote
  // credentials are set.
  const std::string expected_prefix = local_ufrag_ + ":";
  if (!request.username->starts_with(expected_prefix) ||
      !stun::stun_integrity_is_valid(bytes, text_bytes(local_pwd_))) {
    answer_error(request, source, destination, 401, "Unauthorized");
    return;
  }

  // Role conflict: the larger tie-breaker keeps or takes the controlling role.
  if (role_ == IceRole::Controlling && request.ice_controlling) {
    // Both claim to be controlling. Ours 9 against 5 keeps the role and sends 487 so that the peer
    // switches; 5 against 9 yields and goes on to answer the request.
    if (tie_breaker_ >= *request.ice_controlling) {
      answer_error(request, source, destination, 487, "Role Conflict");
      return;
    }
    role_ = IceRole::Controlled;
    reprioritise();
  } else if (role_ == IceRole::Controlled && request.ice_controlled) {
    // Both claim to be controlled, so here the larger number changes role: 9 against 5 makes us
    // controlling, while 5 against 9 sends 487.
    if (tie_breaker_ >= *request.ice_controlled) {
      role_ = IceRole::Controlling;
      reprioritise();
    } else {
      answer_error(request, source, destination, 487, "Role Conflict");
      return;
    }
  }

  auto remote = find_remote(source);
  if (!remote) {
    // An authenticated request from an unknown address reveals a peer-reflexive candidate, such as
    // a NAT mapping. At the limits the request goes unanswered, as no pair could be kept for it.
    if (remote_.size() >= kMaxRemoteCandidates || pairs_.size() >= kMaxCandidatePairs) return;
    Candidate learned;
    learned.foundation = "prflx" + std::to_string(remote_.size());
    // No description gave a priority for this address, so the one the peer put in its request is
    // used.
    learned.priority = *request.priority;
    learned.address = source;
    learned.base = source;
    learned.type = CandidateType::PeerReflexive;
    remote_.push_back(learned);
    pair_with_remote(remote_.size() - 1);
    remote = remote_.size() - 1;
  }

  stun::StunMessage answer;
  answer.message_type = stun::kBindingSuccess;
  answer.transaction_id = request.transaction_id;
  // Tells the peer which address its request appeared to come from.
  answer = stun::stun_add_xor_mapped_address(std::move(answer), source);
  answer = stun::stun_add_short_term_integrity(std::move(answer), local_pwd_);
  outgoing_.push_back({destination, source, stun::stun_message_finish(std::move(answer))});

  // The pair can be absent when add_pair left it out; the peer has its answer already, but there
  // is nothing to check or select.
  const auto pair = find_pair(*local, *remote);
  if (!pair) return;
  if (request.use_candidate && role_ == IceRole::Controlled) {
    // A nomination counts only once our own check of the pair has succeeded. Until then it is
    // remembered, and handle_response selects the pair on success.
    if (pairs_[*pair].state == PairState::Succeeded) {
      select(*pair, now);
      return;
    }
    pairs_[*pair].nominate_on_success = true;
  }
  // A request arriving shows the path may work, so a waiting pair jumps the queue and a failed one
  // gets another try.
  if (pairs_[*pair].state != PairState::Succeeded && pairs_[*pair].state != PairState::InProgress)
    trigger(*pair);
}

// Queues a pair at most once. Setting Waiting is part of the job: handle_timeout discards queued
// pairs in any other state.
void IceAgent::trigger(std::size_t pair) {
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end())
    triggered_.push_back(pair);
  pairs_[pair].state = PairState::Waiting;
}

void IceAgent::handle_response(const stun::StunMessage& response, const SocketAddress& source,
                               const SocketAddress& destination, std::span<const std::uint8_t> bytes,
                               Instant now) {
  const auto found = std::find_if(transactions_.begin(), transactions_.end(), [&](const Transaction& t) {
    return t.id == response.transaction_id;
  });
  // An unknown id belongs to a check that already ended, or to none of ours.
  if (found == transactions_.end() || !remote_pwd_) return;
  // Answers are keyed with the peer's password, unlike its requests, which use ours. Returning
  // here keeps the transaction, so retransmission goes on and a valid answer can still settle it.
  if (!stun::stun_integrity_is_valid(bytes, text_bytes(*remote_pwd_))) {
    // 400 and 401 answers carry no integrity; they end the check as failed.
    if (response.message_type != stun::kBindingError ||
        (response.error_code != 400 && response.error_code != 401))
      return;
  }
  // Copied because the erase below invalidates found.
  const Transaction transaction = *found;
  transactions_.erase(found);
  CandidatePair& pair = pairs_[transaction.pair];

  if (response.message_type == stun::kBindingError) {
    // The peer kept the role we claimed, so ours flips and the same pair is checked again in the
    // new role.
    if (response.error_code == 487 && !transaction.consent) {
      role_ = role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
      reprioritise();
      trigger(transaction.pair);
      return;
    }
    // A failed consent check does not fail the pair; only kConsentLifetime running out ends the
    // connection.
    if (!transaction.consent) pair.state = PairState::Failed;
    return;
  }
  // A response must come back along the path the request took.
  if (source != remote_[pair.remote].address || destination != local_[pair.local].send_from) {
    if (!transaction.consent) pair.state = PairState::Failed;
    return;
  }
  if (transaction.consent) {
    last_consent_ = now;
    return;
  }
  pair.state = PairState::Succeeded;
  if (!first_success_at_) first_success_at_ = now;
  // A plain success selects nothing on the controlling side; it only makes the pair eligible for
  // maybe_nominate, which sends a second check carrying the nomination.
  if (role_ == IceRole::Controlling && transaction.use_candidate) {
    select(transaction.pair, now);
  } else if (role_ == IceRole::Controlled && pair.nominate_on_success) {
    select(transaction.pair, now);
  }
  maybe_nominate(now);
}

// The first selection stands and later nominations are ignored. The consent lifetime counts from
// this moment.
void IceAgent::select(std::size_t pair, Instant now) {
  if (selected_) return;
  selected_ = pair;
  last_consent_ = now;
  next_consent_at_ = now + consent_jitter();
  set_state(IceState::Connected);
}

// Keeps nominations to one at a time. When one fails, its pair is Failed and the next call to
// maybe_nominate can choose another.
bool IceAgent::nomination_in_flight() const {
  return std::any_of(transactions_.begin(), transactions_.end(),
                     [](const Transaction& t) { return t.use_candidate; });
}

void IceAgent::maybe_nominate(Instant now) {
  if (role_ != IceRole::Controlling || selected_ || nomination_in_flight() || !remote_pwd_) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    // The strict comparison lets the earlier pair win when priorities are equal.
    if (pairs_[i].state == PairState::Succeeded && (!best || pairs_[i].priority > pairs_[*best].priority))
      best = i;
  }
  if (!best) return;
  // A better pair still being checked holds the nomination back, but for no longer than
  // kNominationWait after the first success. That time is always set here, because handle_response
  // records it whenever a pair succeeds.
  const bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
    return (p.state == PairState::Waiting || p.state == PairState::InProgress) &&
           p.priority > pairs_[*best].priority;
  });
  if (better_pending && now < *first_success_at_ + kNominationWait) return;
  start_check(*best, true, false, now);
}

// Requires the remote credentials. Integrity is added after the other attributes because it covers
// only what precedes it.
void IceAgent::start_check(std::size_t pair, bool use_candidate, bool consent, Instant now) {
  const LocalCandidate& local = local_[pairs_[pair].local];
  auto request = stun::stun_message_new(stun::kBindingRequest);
  Transaction transaction;
  transaction.id = request.transaction_id;
  request = stun::stun_add_username(std::move(request), *remote_ufrag_ + ":" + local_ufrag_);
  // This is the priority the peer should use if it learns our address from this request: the
  // peer-reflexive type with the candidate's own local preference. The preference sits in bits 8
  // to 23, so 0x7EFFFEFF shifted and cut to 16 bits gives 0xFFFE.
  request = stun::stun_add_priority(
      std::move(request), candidate_priority(CandidateType::PeerReflexive,
                                             static_cast<std::uint16_t>(local.candidate.priority >> 8)));
  request = role_ == IceRole::Controlling
                ? stun::stun_add_ice_controlling(std::move(request), tie_breaker_)
                : stun::stun_add_ice_controlled(std::move(request), tie_breaker_);
  if (use_candidate) request = stun::stun_add_use_candidate(std::move(request));
  request = stun::stun_add_short_term_integrity(std::move(request), *remote_pwd_);
  transaction.pair = pair;
  transaction.use_candidate = use_candidate;
  transaction.consent = consent;
  // The finished bytes are stored and resent unchanged, so an answer to any of the sends matches
  // the same transaction id.
  transaction.request = stun::stun_message_finish(std::move(request));
  transaction.timeout = kFirstRetransmit;
  // A nominating check takes its pair from Succeeded back to InProgress until it is answered; a
  // consent check leaves the pair alone.
  if (!consent) pairs_[pair].state = PairState::InProgress;
  send_transaction(transaction, now);
  transactions_.push_back(std::move(transaction));
}

// The wait doubles with each send: a first timeout of t gives gaps of t, 2t, 4t and so on.
void IceAgent::send_transaction(Transaction& transaction, Instant now) {
  const CandidatePair& pair = pairs_[transaction.pair];
  outgoing_.push_back({local_[pair.local].send_from, remote_[pair.remote].address, transaction.request});
  ++transaction.sends;
  transaction.next_send = now + transaction.timeout;
  transaction.timeout *= 2;
}

void IceAgent::handle_timeout(Instant now) {
  if (state_ == IceState::Disconnected) return;

  for (auto it = transactions_.begin(); it != transactions_.end();) {
    if (it->next_send > now) {
      ++it;
      continue;
    }
    // After the last send the transaction still waits out its interval, and only then fails its
    // pair.
    if (it->sends < kCheckTries) {
      send_transaction(*it, now);
      ++it;
      continue;
    }
    if (!it->consent) pairs_[it->pair].state = PairState::Failed;
    it = transactions_.erase(it);
  }

  // At most one new check starts per kCheckPacing. Triggered pairs go first, then the waiting pair
  // with the highest priority.
  if (remote_pwd_ && now >= next_check_at_) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      const std::size_t candidate = triggered_.front();
      triggered_.pop_front();
      // The pair may have left Waiting since it was queued; such an entry is simply dropped.
      if (pairs_[candidate].state == PairState::Waiting) next = candidate;
    }
    if (!next) {
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority))
          next = i;
      }
    }
    if (next) {
      start_check(*next, false, false, now);
      next_check_at_ = now + kCheckPacing;
    }
  }

  maybe_nominate(now);

  if (selected_) {
    // Tested before the next consent check, so none is started on a path whose consent has
    // expired.
    if (now >= last_consent_ + kConsentLifetime) {
      set_state(IceState::Disconnected);
      return;
    }
    if (next_consent_at_ && now >= *next_consent_at_) {
      start_check(*selected_, false, true, now);
      next_consent_at_ = now + consent_jitter();
    }
  } else if (remote_set_at_ && now >= *remote_set_at_ + kNoPairTimeout) {
    set_state(IceState::Disconnected);
  }
}

// Collects the deadlines handle_timeout acts on. A new timed action there needs an entry here too,
// or the caller would wake too late for it.
std::optional<Instant> IceAgent::next_timeout() const {
  if (state_ == IceState::Disconnected) return std::nullopt;
  std::optional<Instant> next;
  const auto consider = [&next](Instant at) {
    if (!next || at < *next) next = at;
  };
  for (const Transaction& transaction : transactions_) consider(transaction.next_send);
  if (remote_pwd_) {
    const bool waiting = !triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const CandidatePair& p) {
                           return p.state == PairState::Waiting;
                         });
    if (waiting) consider(next_check_at_);
  }
  if (selected_) {
    if (next_consent_at_) consider(*next_consent_at_);
    consider(last_consent_ + kConsentLifetime);
  } else {
    if (remote_set_at_) consider(*remote_set_at_ + kNoPairTimeout);
    if (role_ == IceRole::Controlling && first_success_at_) consider(*first_success_at_ + kNominationWait);
  }
  return next;
}

std::optional<Datagram> IceAgent::poll_transmit() {
  if (outgoing_.empty()) return std::nullopt;
  Datagram datagram = std::move(outgoing_.front());
  outgoing_.pop_front();
  return datagram;
}

std::optional<IceState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  const IceState state = state_changes_.front();
  state_changes_.pop_front();
  return state;
}

std::optional<IcePath> IceAgent::selected_path() const {
  if (!selected_) return std::nullopt;
  const CandidatePair& pair = pairs_[*selected_];
  // The local end is the sending address, which for a reflexive candidate is its base and not the
  // address advertised.
  return IcePath{local_[pair.local].send_from, remote_[pair.remote].address};
}

// Both ends must be known, but no check between them needs to have succeeded.
bool IceAgent::is_known_path(const SocketAddress& source, const SocketAddress& destination) const {
  return find_local(destination).has_value() && find_remote(source).has_value();
}

// Repeating the current state queues no event. Disconnecting drops running checks, while datagrams
// already queued can still be polled.
void IceAgent::set_state(IceState state) {
  if (state_ == state) return;
  state_ = state;
  state_changes_.push_back(state);
  if (state == IceState::Disconnected) {
    transactions_.clear();
    triggered_.clear();
  }
}

Duration IceAgent::consent_jitter() {
  // xorshift64: the spread only has to keep two peers' checks from lining up.
  random_state_ ^= random_state_ << 13;
  random_state_ ^= random_state_ >> 7;
  random_state_ ^= random_state_ << 17;
  // The result lies between 80 and 120 percent of the interval: a base of 5000 ms gives 4000 plus
  // a spread of 0 to 2000.
  const auto base = std::chrono::duration_cast<std::chrono::milliseconds>(kConsentInterval).count();
  const auto spread = static_cast<std::int64_t>(random_state_ % static_cast<std::uint64_t>(base * 2 / 5 + 1));
  return std::chrono::milliseconds(base * 4 / 5 + spread);
}

}  // namespace orb::webrtc
