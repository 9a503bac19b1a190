/*
 * Carries one WebRTC data channel between a peer connection, its UDP sockets, an optional TURN
 * relay and a duplex pipe to the caller. Each pass of the loop sends what the peer has to output,
 * hands it bytes the caller wrote, waits for a source to wake and then handles the woken ones. The
 * function that opens a channel fills the loop's state, spawns the loop and waits for the open
 * signal or a time limit. Remote candidates that arrive later come from signaling through a queue.
 */
#include "orb/mesh/webrtc/event_loop.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/operation_set.h"
#include "orb/rt/task_handle.h"
#include "orb/stun/turn_messages.h"

namespace orb::mesh {

namespace asio = boost::asio;
using asio::ip::udp;

std::string webrtc_attempt_description(bool relay_allocated, bool peer_relay, RelayPolicy policy) {
  return fmt::format("relay_allocated={}, peer_relay={}, policy={}", relay_allocated, peer_relay,
                     relay_policy_name(policy));
}

namespace {

// How long a loop whose caller let go waits for the peer to take the channel's close.
constexpr auto kWebRtcCloseWait = std::chrono::seconds(2);

std::string_view ice_state_text(webrtc::IceState state) {
  switch (state) {
    case webrtc::IceState::New: return "new";
    case webrtc::IceState::Checking: return "checking";
    case webrtc::IceState::Connected: return "connected";
    case webrtc::IceState::Disconnected: return "disconnected";
  }
  return "unknown";
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  return socket_address_text(SocketAddress{endpoint.address(), endpoint.port(), 0});
}

// The method values only tag entries in the table of open requests; the messages themselves come
// from the stun builders.
constexpr std::uint16_t kMethodRefresh = 0x004;
constexpr std::uint16_t kMethodCreatePermission = 0x008;
constexpr std::uint16_t kErrorStaleNonce = 438;

// A STUN message has its two top bits clear, hence the limit of 0x3F, and holds the magic cookie
// in bytes 4 to 7, highest byte first. The length is tested first, so the later indexing stays in
// bounds.
bool looks_like_stun(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < stun::kHeaderSize || bytes[0] > 0x3F) return false;
  const std::uint32_t cookie = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                               (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]};
  return cookie == stun::kMagicCookie;
}

// The message must be at least a full STUN header long, as the id is copied from offset 8 without
// a check.
stun::TransactionId transaction_of(std::span<const std::uint8_t> message) {
  stun::TransactionId id{};
  std::memcpy(id.data(), message.data() + 8, id.size());
  return id;
}

// A request the loop sent to the relay and has not seen answered.
struct RelayRequest {
  std::uint16_t method = 0;
  std::optional<udp::endpoint> peer;  // CreatePermission only
  // Limits the retry after a stale nonce to one, so a relay that keeps refusing cannot cause
  // endless sends.
  bool resent = false;
};

// The sources a pass waits on; sockets come after these.
enum Source : std::size_t { kCandidate = 0, kRefresh, kPipe, kTimer, kCallerGone, kSocketBase };

// Held through a shared pointer by the loop and by several of its waits, so a wait left over from
// an earlier pass still finds valid memory.
struct LoopState {
  std::unique_ptr<webrtc::Peer> peer;
  // Must not be empty, since the relay traffic and the choice of a sending socket both use the
  // front element.
  std::vector<WebRtcSocket> sockets;  // the primary first
  std::optional<RelayAllocation> relay;
  WebRtcRemote remote;
  RelayPolicy policy = RelayPolicy::Auto;
  std::optional<TrickleReceiver> candidates;
  // Stays in place once closed: a wait abandoned by an earlier pass may still look at it.
  bool candidates_open = true;
  DuplexReadHalf pipe_read;
  DuplexWriteHalf pipe_write;
  std::optional<rt::OneshotSender<bool>> opened;
  WebRtcPathCell path;
  // The attempt's clock, for the relay refresh; the stack's own, for everything the
  // stack is told or asks to be woken at.
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<rt::Clock> stack_clock;

  std::optional<std::uint16_t> channel;
  bool dtls_connected = false;
  bool open = false;
  bool caller_gone = false;
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(kDuplexPipeCapacity);
  // Caller bytes the stack has not taken yet, from pending_offset on. While any are left the pipe
  // is not read, so a slow channel in the end holds back the caller's writes.
  std::vector<std::uint8_t> pending;
  std::size_t pending_offset = 0;
  // Addresses without ports that have, or are about to get, a permission on the relay. Each
  // refresh asks again for all of them.
  std::set<asio::ip::address> permitted;
  std::map<stun::TransactionId, RelayRequest> requests;
  rt::Clock::time_point next_refresh;
  // Set once the caller let go of an open channel: the close is under way, and the loop
  // runs until the peer has taken it or this instant has passed.
  std::optional<rt::Clock::time_point> closing_until;

  LoopState(DuplexReadHalf read, DuplexWriteHalf write) : pipe_read(std::move(read)), pipe_write(std::move(write)) {}

  const WebRtcSocket& primary() const { return sockets.front(); }

  // Needs a relay to be set. A failed send is only traced, as for any lost datagram.
  void send_to_relay(std::span<const std::uint8_t> bytes) {
    const DatagramOut out{relay->server, bytes};
    auto sent = primary().socket->send_batch(std::span(&out, 1));
    if (!sent) log::trace(kWebRtcLogTarget, "UDP send failed", {{"error", sent.error().message()}});
  }

  void send_relay_request(std::uint16_t method, const std::optional<udp::endpoint>& peer, bool resent) {
    // Any method but Refresh reads the peer, so a permission request must come with one.
    const auto message = method == kMethodRefresh ? stun::turn_refresh_request_build(relay->auth)
                                                  : stun::turn_create_permission_build(relay->auth, *peer);
    // The entry is keyed by the id inside the finished message, which is how relay_answer finds
    // what an answer belongs to.
    requests[transaction_of(message)] = RelayRequest{method, peer, resent};
    send_to_relay(message);
  }

  // One CreatePermission per IP: a permission covers every port of the address.
  void permit(const udp::endpoint& address) {
    // The relay is tested first so that nothing is recorded without one. The insertion tells
    // whether the IP is new: candidates on ports 5000 and 6000 of one IP cause a single request.
    if (!relay || !permitted.insert(address.address()).second) return;
    send_relay_request(kMethodCreatePermission, address, false);
  }

  void refresh() {
    if (!relay) return;
    send_relay_request(kMethodRefresh, std::nullopt, false);
    // Port 0 will do here, because the permission covers the whole IP.
    for (const auto& ip : permitted) send_relay_request(kMethodCreatePermission, udp::endpoint(ip, 0), false);
  }

  void relay_answer(std::span<const std::uint8_t> bytes) {
    auto message = stun::stun_message_parse(bytes);
    if (!message) return;
    auto found = requests.find(message->transaction_id);
    if (found == requests.end()) return;
    // Copied before the erase, which destroys the entry that found points to.
    const RelayRequest request = found->second;
    requests.erase(found);
    // Both class bits set mark an error response. For CreatePermission an error is 0x0118, which
    // passes, while success is 0x0108, which masks to 0x0100 and needs no further work.
    if ((message->message_type & 0x0110) != 0x0110) return;
    const std::uint16_t code = message->error_code.value_or(0);
    // A stale nonce is the one refusal that is retried: the relay's new nonce goes into the auth
    // first, so the rebuilt request carries it.
    if (code == kErrorStaleNonce && message->nonce && !request.resent) {
      stun::turn_auth_set_nonce(relay->auth, *message->nonce);
      send_relay_request(request.method, request.peer, true);
      return;
    }
    log::debug(kWebRtcLogTarget, "the relay refused a request",
               {{"method", request.method == kMethodRefresh ? "Refresh" : "CreatePermission"}, {"code", code}});
  }

  // The datagram's source address decides the way out: the relayed address means wrapping it for
  // the relay, any other means one of the local sockets.
  void transmit(const webrtc::Transmit& datagram) {
    const bool via_relay = relay && datagram.source == relay->relayed;
    // The path crosses a relay when either end of the pair is a relayed address: ours,
    // or the peer's, reached from a host socket straight through the peer's allocation.
    const bool to_peer_relay = remote.relay && datagram.destination == *remote.relay;
    // Written for each datagram, so the cell shows the latest one's path. Relaxed order is enough,
    // because no other data is published through it.
    path->store(via_relay || to_peer_relay ? WebRtcPath::Relay : WebRtcPath::Direct, std::memory_order_relaxed);
    if (via_relay) {
      send_to_relay(stun::turn_send_indication_build(datagram.destination, datagram.bytes));
      return;
    }
    // Comes after the relay branch, so whatever reaches it would leave directly, which this policy
    // forbids.
    if (policy == RelayPolicy::RelayOnly) {
      log::debug(kWebRtcLogTarget, "relay-only: refusing to send a non-relayed datagram directly",
                 {{"dst", endpoint_text(datagram.destination)}});
      return;
    }
    const auto& from = socket_addr_in_list(sockets.front(), std::span(sockets).subspan(1), datagram.source);
    const DatagramOut out{datagram.destination, datagram.bytes};
    auto sent = from.socket->send_batch(std::span(&out, 1));
    if (!sent) log::trace(kWebRtcLogTarget, "UDP send failed", {{"error", sent.error().message()}});
  }

  void receive(std::size_t index) {
    const WebRtcSocket& socket = sockets[index];
    auto batch = socket.socket->receive_batch();
    if (!batch) {
      // A receive error ends only this read; the loop goes on with its other sources.
      log::debug(kWebRtcLogTarget, "UDP recv error", {{"error", batch.error().message()}});
      return;
    }
    const std::optional<udp::endpoint> relayed = relay ? std::optional(relay->relayed) : std::nullopt;
    const std::optional<udp::endpoint> server = relay ? std::optional(relay->server) : std::nullopt;
    for (const auto& datagram : *batch) {
      // Routing has three results: feed the stack, treat as the relay's answer, or drop. The last
      // needs no branch.
      auto routed = webrtc_route_datagram(datagram.peer, socket.local, relayed, server,
                                          policy == RelayPolicy::RelayOnly, datagram.bytes);
      if (auto* feed = std::get_if<routed::Feed>(&routed)) {
        webrtc_feed_datagram(*peer, *feed, stack_clock->now());
      } else if (std::holds_alternative<routed::RelayAnswer>(routed)) {
        relay_answer(datagram.bytes);
      }
    }
  }
};

// Writes every byte, waiting for room; false (after the log line) when the caller's end is gone.
asio::awaitable<bool> write_all(LoopState& state, std::span<const std::uint8_t> bytes) {
  // The loop awaits this call, so while the caller's pipe is full it handles no sockets or timers.
  while (!bytes.empty()) {
    auto written = co_await state.pipe_write.write_some(bytes);
    // Zero bytes for a non-empty write counts as failure, as the loop could otherwise turn forever
    // without progress.
    if (!written || *written == 0) {
      log::debug(kWebRtcLogTarget, "duplex write failed, closing",
                 {{"error", written ? std::string("the pipe took no bytes") : written.error().message()}});
      co_return false;
    }
    bytes = bytes.subspan(*written);
  }
  if (auto flushed = co_await state.pipe_write.flush(); !flushed) {
    log::debug(kWebRtcLogTarget, "duplex flush failed", {{"error", flushed.error().message()}});
  }
  co_return true;
}

// The output phase; the stack's next timer, or none once the loop is to end.
asio::awaitable<std::optional<webrtc::Instant>> drain_output(LoopState& state) {
  if (!state.dtls_connected && state.peer->dtls_connected()) {
    state.dtls_connected = true;
    log::debug(kWebRtcLogTarget, "DTLS handshake done");
  }
  // Polls until the stack names its next timer, which is the sign that it has no more output for
  // now. Stopping earlier would leave datagrams or events behind.
  for (;;) {
    auto output = state.peer->poll_output();
    if (auto* datagram = std::get_if<webrtc::Transmit>(&output)) {
      state.transmit(*datagram);
      continue;
    }
    if (auto* timer = std::get_if<webrtc::NextTimer>(&output)) co_return timer->at;
    auto& event = std::get<webrtc::Event>(output);
    if (auto* changed = std::get_if<webrtc::IceStateChanged>(&event)) {
      log::debug(kWebRtcLogTarget, "ICE state change", {{"state", ice_state_text(changed->state)}});
      if (changed->state == webrtc::IceState::Disconnected) {
        log::debug(kWebRtcLogTarget, "ICE disconnected, closing");
        co_return std::nullopt;
      }
    } else if (auto* opened = std::get_if<webrtc::ChannelOpened>(&event)) {
      log::info(kWebRtcLogTarget, "data channel opened", {{"label", opened->label}});
      state.channel = opened->id;
      state.open = true;
      // The sender is used once and then dropped, so a second opening event has nothing left to
      // signal.
      if (state.opened) {
        (void)state.opened->send(true);
        state.opened.reset();
      }
    } else if (auto* data = std::get_if<webrtc::ChannelData>(&event)) {
      if (!co_await write_all(state, data->bytes)) co_return std::nullopt;
    } else if (std::holds_alternative<webrtc::ChannelClosed>(event)) {
      log::debug(kWebRtcLogTarget, "data channel closed");
      co_return std::nullopt;
    }
  }
}

// The flush phase; false once the loop is to end.
bool flush_pending(LoopState& state) {
  while (state.pending_offset < state.pending.size()) {
    if (!state.channel) {
      log::debug(kWebRtcLogTarget, "channel gone while flushing");
      return false;
    }
    // Each write takes at most one chunk: 2.5 chunks of pending data go out as 1, 1 and 0.5.
    const std::size_t length = std::min(kWebRtcWriteChunk, state.pending.size() - state.pending_offset);
    auto written =
        state.peer->write_binary(*state.channel, std::span(state.pending).subspan(state.pending_offset, length));
    if (!written) {
      log::debug(kWebRtcLogTarget, "channel write error", {{"error", written.error().message}});
      return false;
    }
    // The offset stays where it is, so the same chunk is offered again in a later pass. This is
    // not an error, hence true.
    if (*written == webrtc::WriteResult::NotAccepted) return true;
    state.pending_offset += length;
  }
  // Only reached once everything is written. Emptying the buffer is what allows the loop to wait
  // on the pipe again.
  state.pending.clear();
  state.pending_offset = 0;
  return true;
}

// Takes the socket by value so that it outlives the wait even if the loop has moved on. The wait's
// result is not looked at; the read that follows reports an error itself.
asio::awaitable<std::size_t> wait_socket(std::shared_ptr<DatagramSocket> socket, std::size_t index) {
  co_await socket->wait_readable();
  co_return index;
}
asio::awaitable<std::size_t> wait_candidate(std::shared_ptr<LoopState> state) {
  co_await state->candidates->ready();
  co_return kCandidate;
}
// Clock and instant are copies, so moving next_refresh later does not change a wait already
// running.
asio::awaitable<std::size_t> wait_until(std::shared_ptr<rt::Clock> clock, rt::Clock::time_point at,
                                        std::size_t source) {
  co_await clock->sleep_until(at);
  co_return source;
}
asio::awaitable<std::size_t> wait_pipe(std::shared_ptr<LoopState> state) {
  co_await state->pipe_read.wait_readable();
  co_return kPipe;
}
// Used only before the channel opens, when the pipe is not read and a caller that left would go
// unnoticed.
asio::awaitable<std::size_t> wait_caller_gone(std::shared_ptr<LoopState> state) {
  co_await state->pipe_read.wait_other_end_closed();
  co_return kCallerGone;
}

// One source that woke a pass; false once the loop is to end.
bool handle(LoopState& state, std::size_t source) {
  switch (source) {
    case kCandidate: {
      // Takes one candidate per wake; others stay queued for later passes. A queue that is merely
      // empty stays open, while a closed one is not waited on again.
      auto next = state.candidates->try_recv();
      if (!next) {
        if (next.error() == rt::QueueFailure::Closed) state.candidates_open = false;
        return true;
      }
      // The permission is requested before the stack learns the address, so that the request
      // leaves ahead of checks sent there through the relay.
      state.permit(next->address);
      log::debug(kWebRtcLogTarget, "adding trickled remote candidate", {{"candidate", webrtc::candidate_line(*next)}});
      (void)state.peer->add_remote_candidate(*next, state.stack_clock->now());
      return true;
    }
    case kRefresh:
      if (state.clock->now() < state.next_refresh) return true;
      state.refresh();
      // Counted from now and not from the previous due time, so a late pass does not lead to
      // several refreshes in a row.
      state.next_refresh = state.clock->now() + kWebRtcRefreshPeriod;
      return true;
    case kPipe: {
      // Bytes wait in the pipe until the channel is open and the earlier ones are written, which
      // keeps pending to one read buffer at most.
      if (!state.open || !state.pending.empty()) return true;
      auto result = state.pipe_read.try_read_some(state.read_buffer);
      if (!result) return true;
      // The read buffer is not empty, so 0 can only mean that the caller's end is closed and fully
      // read.
      if (*result == 0) {
        log::debug(kWebRtcLogTarget, "duplex stream closed, shutting down RTC");
        if (!state.channel) return false;
        // The peer takes the close in an exchange of its own, so the loop stays to
        // answer it rather than closing its sockets under it.
        state.peer->close_channel(*state.channel);
        // Setting this also stops further waits on the pipe, which would otherwise report the end
        // of the stream in every pass.
        state.closing_until = state.stack_clock->now() + kWebRtcCloseWait;
        return true;
      }
      state.pending.insert(state.pending.end(), state.read_buffer.begin(),
                           state.read_buffer.begin() + static_cast<std::ptrdiff_t>(*result));
      return true;
    }
    case kTimer:
      state.peer->handle_timeout(state.stack_clock->now());
      return true;
    case kCallerGone:
      // Once the channel is open, the caller's leaving is seen through the pipe instead, after its
      // last bytes have been read.
      if (state.open) return true;
      log::debug(kWebRtcLogTarget, "the caller stopped waiting before the channel opened; closing");
      return false;
    default:
      // Undoes the offset added when the wait was started: kSocketBase is 5, so source 7 is
      // sockets[2].
      state.receive(source - kSocketBase);
      return true;
  }
}

asio::awaitable<void> webrtc_event_loop(std::shared_ptr<LoopState> state) {
  const auto executor = co_await asio::this_coro::executor;
  std::minstd_rand random(std::random_device{}());
  // Makes the first refresh due at once, which also requests permissions for the addresses placed
  // in the permitted set before the loop began.
  state->next_refresh = state->clock->now();
  for (;;) {
    // Output comes first in a pass because it may open the channel, and the flush right after
    // depends on that.
    auto timer = co_await drain_output(*state);
    if (!timer) break;
    if (state->open && !flush_pending(*state)) break;
    const auto now = state->stack_clock->now();
    if (state->closing_until && now >= *state->closing_until) break;
    // A timer already due is moved to 1 ms from now, so that a stack that keeps naming past
    // instants cannot make the loop spin. While closing, the close limit caps the wait: with a
    // timer 5 s ahead and the limit 2 s ahead, the pass wakes after 2 s.
    auto at = std::max(*timer, now + std::chrono::milliseconds(1));
    if (state->closing_until) at = std::min(at, *state->closing_until);

    // Lives outside the block below, so the woken sources remain after the set of waits is gone
    // and are handled without it.
    std::vector<std::size_t> woken;
    {
      rt::OperationSet<std::size_t> waits(executor);
      for (std::size_t index = 0; index < state->sockets.size(); ++index) {
        waits.start(wait_socket(state->sockets[index].socket, kSocketBase + index));
      }
      if (state->candidates_open) waits.start(wait_candidate(state));
      if (state->relay) waits.start(wait_until(state->clock, state->next_refresh, kRefresh));
      // Waits on the pipe only when its bytes could be taken: the channel is open, nothing is
      // pending and no close is under way.
      if (state->open && state->pending.empty() && !state->closing_until) waits.start(wait_pipe(state));
      if (!state->open) waits.start(wait_caller_gone(state));
      waits.start(wait_until(state->stack_clock, at, kTimer));
      // Suspends until one source is ready; the loop after it collects those that have finished as
      // well, without waiting.
      auto first = co_await waits.next();
      if (first) woken.push_back(*first);
      while (auto more = waits.try_next()) woken.push_back(*more);
    }
    // Take the woken sources from a random one on, so that none is always last.
    const std::size_t start = woken.empty() ? 0 : random() % woken.size();
    bool go_on = true;
    // With three woken sources and start 2 the order is 2, 0, 1. The first handler that returns
    // false ends the round, and the remaining sources are skipped.
    for (std::size_t step = 0; step < woken.size() && go_on; ++step) {
      go_on = handle(*state, woken[(start + step) % woken.size()]);
    }
    if (!go_on) break;
  }
  // An open channel is closed on the way out, so that the peer's side ends now rather
  // than when its consent checks run out.
  if (state->open && state->channel && !state->closing_until) {
    state->peer->close_channel(*state->channel);
    // Sends what the close produced and ignores events, since nobody acts on them any more. The
    // next timer again marks the end of the output.
    for (;;) {
      auto output = state->peer->poll_output();
      if (std::holds_alternative<webrtc::NextTimer>(output)) break;
      if (auto* datagram = std::get_if<webrtc::Transmit>(&output)) state->transmit(*datagram);
    }
  }
  for (auto& socket : state->sockets) socket.socket->close();
  // The caller reads end-of-stream now. The state itself lives on while waits this loop
  // abandoned end, which can be long after.
  state->pipe_write.close();
}

}  // namespace

// Only decides where a datagram belongs and touches no loop state. The TURN server is tested
// before the relay-only rule, as its datagrams are the ones that rule lets through.
RoutedDatagram webrtc_route_datagram(const udp::endpoint& source, const udp::endpoint& local,
                                     const std::optional<udp::endpoint>& relayed,
                                     const std::optional<udp::endpoint>& turn_server, bool relay_only,
                                     std::span<const std::uint8_t> bytes) {
  if (turn_server && source == *turn_server) {
    if (auto indication = stun::turn_data_indication_parse(bytes)) {
      // The unwrapped datagram is shown to the stack as sent by the remote peer to the relayed
      // address, so it is matched with the relay candidate and not with the local socket.
      return routed::Feed{indication->first, relayed.value_or(local), std::move(indication->second)};
    }
    if (!looks_like_stun(bytes)) {
      log::trace(kWebRtcLogTarget, "dropping non-STUN datagram from relay");
      return routed::Dropped{};
    }
    return routed::RelayAnswer{};
  }
  if (relay_only) {
    log::debug(kWebRtcLogTarget, "relay-only: dropping datagram that did not arrive via the TURN server",
               {{"source", endpoint_text(source)}});
    return routed::Dropped{};
  }
  // The bytes are copied because the input is only a view, while the result owns its data.
  return routed::Feed{source, local, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

void webrtc_feed_datagram(webrtc::Peer& peer, const routed::Feed& datagram, rt::Clock::time_point now) {
  peer.handle_input(datagram.source, datagram.destination, datagram.bytes, now);
}

// Accepts two shapes: the candidate member is either the line itself or an object whose own
// candidate member holds the line. Anything else, or a line that does not parse, gives no value.
std::optional<webrtc::Candidate> trickle_candidate_from_payload(const proto::JsonValue& payload) {
  const auto* type = payload.find("type");
  if (type == nullptr || type->as_string() == nullptr || *type->as_string() != "candidate") return std::nullopt;
  const auto* member = payload.find("candidate");
  if (member == nullptr) return std::nullopt;
  const std::string* line = nullptr;
  if (const auto* inner = member->find("candidate"); inner != nullptr && inner->as_string() != nullptr) {
    line = inner->as_string();
  } else {
    line = member->as_string();
  }
  if (line == nullptr) return std::nullopt;
  auto candidate = webrtc::Peer::parse_candidate_line(*line);
  if (!candidate) return std::nullopt;
  return *candidate;
}

// Runs until the broadcast closes or the queue refuses a candidate. Signals from other peers and
// payloads that are not candidates are skipped.
asio::awaitable<void> webrtc_trickle_forwarder(rt::BroadcastReceiver<SignalingEvent> events, proto::Uuid peer,
                                               TrickleSender queue) {
  const std::string peer_text = proto::uuid_to_string(peer);
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // Falling behind is not the end: the lost events are logged with their count and reading
      // goes on.
      if (event.error().kind == rt::BroadcastRecvError::Kind::Closed) co_return;
      log::debug(kWebRtcLogTarget, "signaling broadcast lagged; ICE candidates may have been dropped",
                 {{"peer", peer_text}, {"dropped", event.error().missed}});
      continue;
    }
    const auto* signal = std::get_if<signaling_event::Signal>(&*event);
    if (signal == nullptr || signal->from != peer) continue;
    auto candidate = trickle_candidate_from_payload(signal->payload);
    if (!candidate) continue;
    log::debug(kWebRtcLogTarget, "received trickled ICE candidate",
               {{"peer", peer_text}, {"candidate", webrtc::candidate_line(*candidate)}});
    if (!queue.try_send(std::move(*candidate))) co_return;
  }
}

asio::awaitable<tl::expected<WebRtcChannel, MeshError>> webrtc_wait_data_channel_open(
    IceGathering gathering, WebRtcRemote remote, RelayPolicy policy, TrickleReceiver candidates,
    std::shared_ptr<rt::Clock> clock) {
  // No structured bindings in this coroutine: clang mishandles them across a suspension.
  auto ends = duplex_pipe(kDuplexPipeCapacity);
  auto opened = rt::oneshot<bool>();
  // Built now, because gathering and remote are moved from below while the failure messages still
  // need these facts.
  const std::string description =
      webrtc_attempt_description(gathering.relay.has_value(), remote.relay.has_value(), policy);
  auto path = webrtc_path_cell_new();

  // The loop gets the second end; the first stays in this coroutine until the channel opens.
  auto loop_halves = std::move(ends.second).split();
  auto state = std::make_shared<LoopState>(std::move(loop_halves.first), std::move(loop_halves.second));
  state->peer = std::move(gathering.peer);
  state->sockets.push_back(std::move(gathering.primary));
  for (auto& other : gathering.others) state->sockets.push_back(std::move(other));
  state->relay = std::move(gathering.relay);
  state->policy = policy;
  state->candidates.emplace(std::move(candidates));
  state->opened.emplace(std::move(opened.first));
  // The cell is shared with the returned channel, which can thus see the path the loop last
  // stored.
  state->path = path;
  state->clock = clock;
  state->stack_clock = gathering.stack_clock;
  if (state->relay) {
    // These addresses are only recorded here; the loop's immediate first refresh sends their
    // requests. An address in this set gets no extra request when it is trickled later.
    if (remote.relay) state->permitted.insert(remote.relay->address());
    for (const auto& address : remote.addresses) state->permitted.insert(address.address());
  }
  // Copied before remote is moved into the state, for the log line after the opening.
  const std::string peer_id = remote.peer_id;
  state->remote = std::move(remote);

  // The state is handed over entirely, so from here on only the loop touches it.
  auto loop = rt::spawn(co_await asio::this_coro::executor, webrtc_event_loop(std::move(state)));
  auto waited = co_await rt::select_biased(opened.second.recv(), clock->sleep_for(kWebRtcOpenWait));
  // Returning here destroys the caller's end of the pipe, which closes it. The loop, still waiting
  // for the channel, sees that the caller has gone and ends itself.
  if (waited.index() == 1) {
    co_return tl::unexpected(MeshError::ice_failed(fmt::format("data channel did not open within 30s ({})", description)));
  }
  if (!std::get<0>(waited)) {
    co_return tl::unexpected(
        MeshError::ice_failed(fmt::format("RTC event loop ended before channel opened ({})", description)));
  }
  log::info(kWebRtcLogTarget, "WebRTC data channel opened", {{"peer_id", peer_id}});
  // Split only after success; until then a single end stands for the caller, and its destruction
  // alone is the signal to stop.
  auto halves = std::move(ends.first).split();
  co_return WebRtcChannel{std::move(halves.first), std::move(halves.second), std::move(loop), std::move(path)};
}

}  // namespace orb::mesh
