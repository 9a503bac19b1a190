// The ICE agent of one data-channel connection: one component, full ICE, no sockets and
// no clock. The caller hands in STUN datagrams and the time, and takes out datagrams to
// send, state changes and the time it next wants to be called. It pairs local and
// remote candidates, paces connectivity checks, answers the peer's checks (adding a
// peer-reflexive candidate for a source it did not know), settles role conflicts by
// tie-breaker, nominates (controlling side) or follows the nomination (controlled side),
// and keeps checking consent on the selected pair. Disconnected is final: it is reported
// when no pair was selected 40 s after the remote description, or when consent was not
// renewed for 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/stun/stun_message.h"
#include "orb/webrtc/candidate.h"
#include "orb/webrtc/webrtc_error.h"

namespace orb::webrtc {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Bytes = std::vector<std::uint8_t>;

enum class IceState : std::uint8_t { New, Checking, Connected, Disconnected };
enum class IceRole : std::uint8_t { Controlling, Controlled };

struct Datagram {
  SocketAddress source;
  SocketAddress destination;
  Bytes bytes;
};

// The local address packets leave from and the remote address they go to.
struct IcePath {
  SocketAddress local;
  SocketAddress remote;
  bool operator==(const IcePath&) const = default;
};

inline constexpr std::size_t kMaxRemoteCandidates = 64;
inline constexpr std::size_t kMaxCandidatePairs = 256;
inline constexpr Duration kCheckPacing = std::chrono::milliseconds(50);
inline constexpr Duration kFirstRetransmit = std::chrono::milliseconds(100);
inline constexpr int kCheckTries = 6;
inline constexpr Duration kNominationWait = std::chrono::seconds(2);
inline constexpr Duration kConsentInterval = std::chrono::seconds(5);
inline constexpr Duration kConsentLifetime = std::chrono::seconds(30);
inline constexpr Duration kNoPairTimeout = std::chrono::seconds(40);

class IceAgent {
 public:
  IceAgent(IceRole role, std::string local_ufrag, std::string local_pwd, std::uint64_t tie_breaker);

  // Refuses unspecified and multicast addresses and port 0.
  tl::expected<void, WebRtcError> add_local_candidate(const Candidate& candidate);
  void set_remote_credentials(std::string ufrag, std::string pwd, Instant now);
  // "too many remote candidates" past 64 candidates or 256 pairs.
  tl::expected<void, WebRtcError> add_remote_candidate(const Candidate& candidate, Instant now);

  void handle_stun(const SocketAddress& source, const SocketAddress& destination,
                   std::span<const std::uint8_t> bytes, Instant now);
  void handle_timeout(Instant now);

  std::optional<Datagram> poll_transmit();
  std::optional<IceState> poll_state_change();
  std::optional<Instant> next_timeout() const;

  IceState state() const { return state_; }
  IceRole role() const { return role_; }
  std::optional<IcePath> selected_path() const;
  // Whether `source` → `destination` is a path of a known pair (for non-STUN traffic).
  bool is_known_path(const SocketAddress& source, const SocketAddress& destination) const;
  const std::vector<Candidate>& remote_candidates() const { return remote_; }

 private:
  struct LocalCandidate {
    Candidate candidate;
    SocketAddress send_from;
  };
  enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct CandidatePair {
    std::size_t local = 0;
    std::size_t remote = 0;
    PairState state = PairState::Waiting;
    std::uint64_t priority = 0;
    bool nominate_on_success = false;
  };
  struct Transaction {
    stun::TransactionId id{};
    std::size_t pair = 0;
    bool use_candidate = false;
    bool consent = false;
    Bytes request;
    int sends = 0;
    Instant next_send{};
    Duration timeout{};
  };

  void pair_with_remote(std::size_t remote);
  void pair_with_local(std::size_t local);
  void add_pair(std::size_t local, std::size_t remote);
  std::uint64_t pair_priority(const CandidatePair& pair) const;
  void reprioritise();
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  std::optional<std::size_t> find_local(const SocketAddress& send_from) const;
  std::optional<std::size_t> find_remote(const SocketAddress& address) const;

  void handle_request(const stun::StunMessage& request, const SocketAddress& source,
                      const SocketAddress& destination, std::span<const std::uint8_t> bytes,
                      Instant now);
  void handle_response(const stun::StunMessage& response, const SocketAddress& source,
                       const SocketAddress& destination, std::span<const std::uint8_t> bytes,
                       Instant now);
  void answer_error(const stun::StunMessage& request, const SocketAddress& source,
                    const SocketAddress& destination, std::uint16_t code, std::string_view reason);
  void start_check(std::size_t pair, bool use_candidate, bool consent, Instant now);
  void send_transaction(Transaction& transaction, Instant now);
  void trigger(std::size_t pair);
  void select(std::size_t pair, Instant now);
  void maybe_nominate(Instant now);
  void set_state(IceState state);
  bool nomination_in_flight() const;
  Duration consent_jitter();

  IceRole role_;
  std::string local_ufrag_;
  std::string local_pwd_;
  std::uint64_t tie_breaker_;
  std::uint64_t random_state_;
  std::optional<std::string> remote_ufrag_;
  std::optional<std::string> remote_pwd_;

  std::vector<LocalCandidate> local_;
  std::vector<Candidate> remote_;
  std::vector<CandidatePair> pairs_;
  std::deque<std::size_t> triggered_;
  std::vector<Transaction> transactions_;
  std::deque<Datagram> outgoing_;
  std::deque<IceState> state_changes_;

  IceState state_ = IceState::New;
  std::optional<std::size_t> selected_;
  std::optional<Instant> remote_set_at_;
  std::optional<Instant> first_success_at_;
  Instant next_check_at_{};
  std::optional<Instant> next_consent_at_;
  Instant last_consent_{};
};

}  // namespace orb::webrtc
