/*
 * Joins ICE, DTLS and SCTP into one WebRTC data-channel peer that does no network I/O itself. An
 * offerer calls create_offer and then accept_answer, an answerer accept_offer; either way the DTLS
 * transport is made then, and the SCTP association once DTLS is connected. The caller passes
 * datagrams to handle_input and time to handle_timeout, and drains poll_output. In between, pump
 * carries data from layer to layer and fills the output queues. Methods that use the layers hold
 * sctp_driver_lock, because usrsctp may queue packets for one peer during another's call.
 */
#include "orb/webrtc/peer.h"

#include <openssl/rand.h>

#include <deque>

#include "orb/webrtc/dtls_certificate.h"
#include "orb/webrtc/dtls_transport.h"
#include "sctp_association.h"

namespace orb::webrtc {
namespace {

// The ICE characters: letters, digits, "+" and "/".
std::string random_ice_text(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> random(length);
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  std::string text;
  // 256 is a multiple of 64, so each character stands for exactly four byte values and none is
  // favoured.
  for (std::uint8_t byte : random) text.push_back(kAlphabet[byte % 64]);
  return text;
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

// How long a Peer with an association waits at most between passes, so packets other
// Peers' calls made usrsctp queue for it go out soon.
constexpr Duration kAssociationPass = std::chrono::milliseconds(10);

}  // namespace

struct Peer::State {
  // Members initialise in declaration order, so ice has to stay declared before ufrag and pwd: it
  // copies both arguments before they are moved from.
  State(PeerRole role_in, PeerOptions options_in, DtlsCertificate certificate_in, std::string ufrag_in,
        std::string pwd_in)
      : role(role_in),
        options(options_in),
        certificate(std::move(certificate_in)),
        ice(role_in == PeerRole::Offerer ? IceRole::Controlling : IceRole::Controlled, ufrag_in, pwd_in,
            random_u64()),
        ufrag(std::move(ufrag_in)),
        pwd(std::move(pwd_in)) {}

  PeerRole role;
  PeerOptions options;
  DtlsCertificate certificate;
  IceAgent ice;
  std::string ufrag;
  std::string pwd;
  std::vector<Candidate> local_candidates;
  std::vector<ChannelRequest> channel_requests;
  std::optional<SessionDescription> remote;
  // Decided together with the creation of dtls, and handed to the SCTP association later.
  bool dtls_client = false;
  std::unique_ptr<DtlsTransport> dtls;
  bool dtls_started = false;
  bool dtls_failed_reported = false;
  std::unique_ptr<SctpAssociation> sctp;
  // The path of the latest DTLS datagram that came before ICE selected a pair, so that replies can
  // go back along it.
  std::optional<IcePath> dtls_reply_path;
  std::deque<Transmit> transmits;
  std::deque<Event> events;
  // The time the caller last supplied; poll_output takes none and reckons its timers from this.
  Instant now{};
  // The shift keeps the number below 2^62, so it also fits a signed 64-bit integer.
  std::uint64_t session_id = random_u64() >> 2;
};

Peer::Peer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Peer::~Peer() {
  // The association must go while the lock is held. Left to the member's own destructor, it would
  // be destroyed after the lock is released.
  const auto lock = sctp_driver_lock();
  state_->sctp.reset();
}

tl::expected<std::unique_ptr<Peer>, WebRtcError> Peer::create(PeerRole role, PeerOptions options) {
  auto certificate = DtlsCertificate::generate();
  if (!certificate) return tl::unexpected(certificate.error());
  // Each character carries 6 random bits, so 8 give 48 and 24 give 144, above the ICE minimums of
  // 4 and 22 characters.
  std::string ufrag = random_ice_text(8);
  std::string pwd = random_ice_text(24);
  auto state = std::make_unique<State>(role, options, std::move(*certificate), std::move(ufrag), std::move(pwd));
  return std::unique_ptr<Peer>(new Peer(std::move(state)));
}

tl::expected<Candidate, WebRtcError> Peer::add_local_candidate(CandidateType type, const SocketAddress& address,
                                                               const SocketAddress& base) {
  const auto lock = sctp_driver_lock();
  if (type == CandidateType::PeerReflexive)
    return tl::unexpected(WebRtcError{"a local candidate is host, server-reflexive or relayed"});
  Candidate candidate;
  const std::size_t index = state_->local_candidates.size();
  candidate.foundation = std::to_string(index + 1);
  // Earlier candidates are preferred among equals in type: the first gets local preference 65535,
  // the second 65534, and the clamp stops at 0.
  candidate.priority = candidate_priority(type, static_cast<std::uint16_t>(65535 - std::min<std::size_t>(index, 65535)));
  candidate.type = type;
  candidate.address = address;
  // The base argument counts only for server-reflexive candidates; others are their own base.
  candidate.base = type == CandidateType::ServerReflexive ? base : address;
  // The agent also succeeds for a reflexive candidate whose base it already has, so that candidate
  // is still listed for the peer.
  if (auto added = state_->ice.add_local_candidate(candidate); !added) return tl::unexpected(added.error());
  state_->local_candidates.push_back(candidate);
  return candidate;
}

// Before the association exists, requests wait in channel_requests until pump opens them.
void Peer::add_data_channel(std::string label, bool ordered, bool reliable) {
  const auto lock = sctp_driver_lock();
  ChannelRequest request{std::move(label), ordered, reliable};
  if (state_->sctp) {
    state_->sctp->open_channel(request);
  } else {
    state_->channel_requests.push_back(std::move(request));
  }
}

std::string Peer::create_offer() {
  const auto lock = sctp_driver_lock();
  SessionDescription description;
  description.ice_ufrag = state_->ufrag;
  description.ice_pwd = state_->pwd;
  description.fingerprint = state_->certificate.fingerprint();
  description.setup = DtlsSetup::ActPass;
  // Lists only the candidates added so far; later ones have to reach the peer separately.
  description.candidates = state_->local_candidates;
  return session_description_write(description, state_->session_id);
}

tl::expected<SessionDescription, WebRtcError> Peer::parse_description(std::string_view text) {
  return session_description_parse(text);
}

tl::expected<Candidate, WebRtcError> Peer::parse_candidate_line(std::string_view line) {
  // The namespace is needed: the bare name would find this member function and recurse.
  return webrtc::parse_candidate_line(line);
}

namespace {

// Stops at the first rejected candidate. The credentials and the candidates before it stay
// applied.
tl::expected<void, WebRtcError> apply_remote(IceAgent& ice, const SessionDescription& description, Instant now) {
  ice.set_remote_credentials(description.ice_ufrag, description.ice_pwd, now);
  for (const Candidate& candidate : description.candidates) {
    if (auto added = ice.add_remote_candidate(candidate, now); !added) return added;
  }
  return {};
}

}  // namespace

// Only an offerer that has no remote description may call this. The DTLS transport is created
// before the description is stored, so if that fails another answer can still be accepted.
tl::expected<void, WebRtcError> Peer::accept_answer(const SessionDescription& answer, Instant now) {
  const auto lock = sctp_driver_lock();
  if (state_->role != PeerRole::Offerer || state_->remote)
    return tl::unexpected(WebRtcError{"no offer of ours waits for an answer"});
  if (answer.setup == DtlsSetup::ActPass)
    return tl::unexpected(WebRtcError{"an answer must choose a DTLS role (active or passive)"});
  // Our offer said actpass: an active answer makes us the DTLS server.
  state_->dtls_client = answer.setup == DtlsSetup::Passive;
  auto dtls = DtlsTransport::create(state_->certificate, state_->dtls_client, answer.fingerprint);
  if (!dtls) return tl::unexpected(dtls.error());
  state_->now = now;
  state_->dtls = std::move(*dtls);
  // From here on a second answer is refused, even if a candidate is rejected below.
  state_->remote = answer;
  return apply_remote(state_->ice, answer, now);
}

tl::expected<std::string, WebRtcError> Peer::accept_offer(const SessionDescription& offer, Instant now) {
  const auto lock = sctp_driver_lock();
  if (state_->role != PeerRole::Answerer || state_->remote)
    return tl::unexpected(WebRtcError{"this peer answers one offer only"});
  // Passive offers make us the client; actpass ones too, as an answer takes active.
  state_->dtls_client = offer.setup != DtlsSetup::Active;
  auto dtls = DtlsTransport::create(state_->certificate, state_->dtls_client, offer.fingerprint);
  if (!dtls) return tl::unexpected(dtls.error());
  state_->now = now;
  state_->dtls = std::move(*dtls);
  state_->remote = offer;
  if (auto applied = apply_remote(state_->ice, offer, now); !applied) return tl::unexpected(applied.error());

  SessionDescription answer;
  answer.ice_ufrag = state_->ufrag;
  answer.ice_pwd = state_->pwd;
  answer.fingerprint = state_->certificate.fingerprint();
  // The answer always names a definite role: an actpass offer made us client, so it says active.
  answer.setup = state_->dtls_client ? DtlsSetup::Active : DtlsSetup::Passive;
  // The answer repeats the offer's mid so the peer can match the media section.
  answer.mid = offer.mid;
  answer.candidates = state_->local_candidates;
  return session_description_write(answer, state_->session_id);
}

tl::expected<void, WebRtcError> Peer::add_remote_candidate(const Candidate& candidate, Instant now) {
  const auto lock = sctp_driver_lock();
  // Taking the maximum keeps a late or out-of-order call from turning the clock back.
  state_->now = std::max(state_->now, now);
  return state_->ice.add_remote_candidate(candidate, now);
}

// Moves what each layer has for the next: ICE state to DTLS, DTLS records to SCTP,
// SCTP packets to DTLS, SCTP events and datagrams out.
static void pump(auto& state) {
  while (auto change = state.ice.poll_state_change()) state.events.push_back(IceStateChanged{*change});
  // Until a description is accepted there is no transport, and only ICE state changes get through.
  if (!state.dtls) return;
  // Runs once, on the first pass that finds ICE Connected. For a DTLS server start does nothing.
  if (!state.dtls_started && state.ice.state() == IceState::Connected) {
    state.dtls_started = true;
    state.dtls->start();
  }
  if (state.dtls->state() == DtlsState::Connected && !state.sctp) {
    // The association exists before the records that rode the last flight are read:
    // the peer's INIT may be among them.
    auto association = SctpAssociation::create(state.dtls_client, state.remote->sctp_port, state.options.send_buffer);
    if (!association) {
      state.dtls->close();
    } else {
      state.sctp = std::move(*association);
      // Channels requested early are opened in the order they were asked for.
      for (const ChannelRequest& request : state.channel_requests) state.sctp->open_channel(request);
      state.channel_requests.clear();
    }
  }
  if (state.sctp) {
    if (state.dtls->state() == DtlsState::Connected) {
      for (Bytes& record : state.dtls->read_application_data()) state.sctp->handle_packet(record);
    }
    // Runs after the records are handed over and before the polls below, so packets and events
    // they cause leave in the same pass.
    state.sctp->process_received();
    while (auto packet = state.sctp->poll_packet()) state.dtls->write(*packet);
    while (auto event = state.sctp->poll_event()) {
      std::visit(
          [&state](auto& value) {
            using Value = std::decay_t<decltype(value)>;
            // Translates SCTP events into public ones. The last branch takes whatever is left as a
            // closed channel, so a new event kind would need its own branch before it.
            if constexpr (std::is_same_v<Value, SctpChannelOpened>) {
              state.events.push_back(ChannelOpened{value.id, std::move(value.label)});
            } else if constexpr (std::is_same_v<Value, SctpChannelData>) {
              state.events.push_back(ChannelData{value.id, std::move(value.bytes)});
            } else {
              state.events.push_back(ChannelClosed{value.id});
            }
          },
          *event);
    }
  }
  while (auto datagram = state.ice.poll_transmit())
    state.transmits.push_back({datagram->source, datagram->destination, std::move(datagram->bytes)});
  // DTLS datagrams go along the selected pair, or else the reply path. With neither, they stay
  // queued in the transport.
  std::optional<IcePath> path = state.ice.selected_path();
  if (!path) path = state.dtls_reply_path;
  if (path) {
    while (auto datagram = state.dtls->poll_datagram())
      state.transmits.push_back({path->local, path->remote, std::move(*datagram)});
  }
}

void Peer::handle_input(const SocketAddress& source, const SocketAddress& destination,
                        std::span<const std::uint8_t> bytes, Instant now) {
  const auto lock = sctp_driver_lock();
  State& state = *state_;
  state.now = std::max(state.now, now);
  if (bytes.empty()) return;
  const std::uint8_t first = bytes[0];
  // The first byte tells the protocols apart: 0 to 3 is STUN and 20 to 63 is DTLS, whose handshake
  // records start with 22. Other input is ignored, though pump still runs.
  if (first <= 3) {
    state.ice.handle_stun(source, destination, bytes, now);
  } else if (first >= 20 && first <= 63 && state.dtls) {
    // DTLS only along a path ICE knows.
    if (!state.ice.is_known_path(source, destination)) return;
    // The peer may select a pair and begin its handshake before we have selected ours; without
    // this path our reply could not leave yet.
    if (!state.ice.selected_path()) state.dtls_reply_path = IcePath{destination, source};
    state.dtls->handle_datagram(bytes);
  }
  pump(state);
}

void Peer::handle_timeout(Instant now) {
  const auto lock = sctp_driver_lock();
  State& state = *state_;
  state.now = std::max(state.now, now);
  state.ice.handle_timeout(now);
  if (state.dtls) state.dtls->handle_timeout(now);
  sctp_driver_advance(now);
  // Comes last, to collect what the timers of all three layers produced.
  pump(state);
}

// Returns one item per call: datagrams first, then events, and a NextTimer only when both queues
// are empty. Callers should repeat the call until they get the timer.
PeerOutput Peer::poll_output() {
  const auto lock = sctp_driver_lock();
  State& state = *state_;
  pump(state);
  if (!state.transmits.empty()) {
    Transmit transmit = std::move(state.transmits.front());
    state.transmits.pop_front();
    return transmit;
  }
  if (!state.events.empty()) {
    Event event = std::move(state.events.front());
    state.events.pop_front();
    return event;
  }
  std::optional<Instant> next = state.ice.next_timeout();
  const auto consider = [&next](std::optional<Instant> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  if (state.dtls) consider(state.dtls->next_timeout(state.now));
  // With an association and now at 1000 ms, the timer is at most 1010 ms, even if no other
  // deadline is near.
  if (state.sctp) consider(state.now + kAssociationPass);
  // Instant::max means that no layer has a deadline.
  return NextTimer{next.value_or(Instant::max())};
}

// NotAccepted is an ordinary result, unlike the error for a missing association or a failed write.
// Packets the write produced are moved on before returning.
tl::expected<WriteResult, WebRtcError> Peer::write_binary(std::uint16_t id, std::span<const std::uint8_t> bytes) {
  const auto lock = sctp_driver_lock();
  if (!state_->sctp) return tl::unexpected(WebRtcError{"no open data channel with that id"});
  auto written = state_->sctp->write(id, bytes);
  if (!written) return tl::unexpected(written.error());
  pump(*state_);
  return *written == SctpWrite::Accepted ? WriteResult::Accepted : WriteResult::NotAccepted;
}

void Peer::close_channel(std::uint16_t id) {
  const auto lock = sctp_driver_lock();
  if (state_->sctp) state_->sctp->close_channel(id);
  pump(*state_);
}

// Takes no lock because the certificate is not changed after construction; the reference is valid
// as long as the Peer.
const Fingerprint& Peer::local_fingerprint() const { return state_->certificate.fingerprint(); }

IceState Peer::ice_state() const {
  const auto lock = sctp_driver_lock();
  return state_->ice.state();
}

bool Peer::dtls_connected() const {
  const auto lock = sctp_driver_lock();
  // dtls is null until a description is accepted, so the pointer is tested first.
  return state_->dtls && state_->dtls->state() == DtlsState::Connected;
}

}  // namespace orb::webrtc
