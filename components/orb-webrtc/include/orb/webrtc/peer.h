// One WebRTC data-channel connection, sans IO: ICE, DTLS and SCTP with DCEP behind one
// object that neither owns a socket nor reads a clock. The caller feeds it received
// datagrams (with the local address they arrived at) and timer expiries, and loops on
// poll_output for datagrams to send, events and the time of the next timer. A relayed
// candidate is a plain address here: wrapping its traffic for the relay, and unwrapping
// what comes back, is the caller's.
//
// The times handed in need not come from the system clock, but they may not run faster
// than it: OpenSSL times DTLS retransmissions by the real clock, and usrsctp, whose
// timers run on the times given here, reads the real clock when one fires to tell what
// is old enough to resend. A clock that outruns it makes a timeout resend nothing and
// still count as a failed attempt, until the path is given up for dead.
//
// Failures that end the connection are events, not errors: ICE reports Disconnected
// (no pair 40 s after the remote description, or consent lost for 30 s); a DTLS failure,
// a wrong fingerprint included, closes the channels. Errors returned by the calls are
// refusals of that one call and change nothing.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "orb/webrtc/candidate.h"
#include "orb/webrtc/ice_agent.h"
#include "orb/webrtc/session_description.h"
#include "orb/webrtc/webrtc_error.h"

namespace orb::webrtc {

enum class PeerRole : std::uint8_t { Offerer, Answerer };

struct Transmit {
  SocketAddress source;
  SocketAddress destination;
  Bytes bytes;
};

struct IceStateChanged {
  IceState state;
};
struct ChannelOpened {
  std::uint16_t id;
  std::string label;
};
struct ChannelData {
  std::uint16_t id;
  Bytes bytes;
};
struct ChannelClosed {
  std::uint16_t id;
};
using Event = std::variant<IceStateChanged, ChannelOpened, ChannelData, ChannelClosed>;

struct NextTimer {
  Instant at;
};

using PeerOutput = std::variant<Transmit, Event, NextTimer>;

enum class WriteResult : std::uint8_t { Accepted, NotAccepted };

struct PeerOptions {
  // The SCTP send buffer; small ones are for tests of a full buffer.
  std::size_t send_buffer = 1024 * 1024;
};

class Peer {
 public:
  static tl::expected<std::unique_ptr<Peer>, WebRtcError> create(PeerRole role, PeerOptions options = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // `base` is the host address behind a server-reflexive candidate; for host and relayed
  // candidates it is the address itself.
  tl::expected<Candidate, WebRtcError> add_local_candidate(CandidateType type, const SocketAddress& address,
                                                           const SocketAddress& base);
  // Opened once SCTP is up; ChannelOpened gives its id.
  void add_data_channel(std::string label, bool ordered, bool reliable);

  std::string create_offer();
  static tl::expected<SessionDescription, WebRtcError> parse_description(std::string_view text);
  tl::expected<void, WebRtcError> accept_answer(const SessionDescription& answer, Instant now);
  tl::expected<std::string, WebRtcError> accept_offer(const SessionDescription& offer, Instant now);
  static tl::expected<Candidate, WebRtcError> parse_candidate_line(std::string_view line);
  tl::expected<void, WebRtcError> add_remote_candidate(const Candidate& candidate, Instant now);

  PeerOutput poll_output();
  void handle_input(const SocketAddress& source, const SocketAddress& destination,
                    std::span<const std::uint8_t> bytes, Instant now);
  void handle_timeout(Instant now);

  // All or nothing: NotAccepted when the send buffer cannot take the whole message.
  tl::expected<WriteResult, WebRtcError> write_binary(std::uint16_t id, std::span<const std::uint8_t> bytes);
  void close_channel(std::uint16_t id);

  const Fingerprint& local_fingerprint() const;
  IceState ice_state() const;
  // Whether the DTLS handshake has completed and the connection is not yet closed.
  bool dtls_connected() const;

 private:
  struct State;
  explicit Peer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orb::webrtc
