/*
 * Runs data channels over a usrsctp association whose packets pass through memory queues instead
 * of a network socket. Incoming packets enter through handle_packet, the callbacks they cause fill
 * received_, and process_received turns those entries into channel state and into events_ for
 * poll_event. Outgoing packets collect in packets_ until poll_packet takes them. Channels asked
 * for before the association is up wait in pending_opens_, and stream resets that cannot go out
 * yet wait in pending_resets_. After feeding packets or advancing the timers, process_received has
 * to be called, or queued messages, opens and resets make no progress.
 */
#include "sctp_association.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "orb/webrtc/dcep_message.h"

namespace orb::webrtc {
namespace {

// Recursive, so a thread that already holds the driver lock can take it again without blocking
// itself. As a function-local static it is built on first use, whatever the order of static
// initialisation.
std::recursive_mutex& driver_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The associations alive now: a packet usrsctp emits for one already gone is dropped.
std::set<void*>& live_associations() {
  // Keyed by raw pointer, so a callback can look an address up before it casts or dereferences it.
  static std::set<void*> live;
  return live;
}

// The moment up to which usrsctp's timers have been moved. It is shared by all associations,
// because the timers are too, and is empty until the first advance.
std::optional<Instant>& last_advance() {
  static std::optional<Instant> last;
  return last;
}

// An AF_CONN address is an opaque pointer plus a port. usrsctp hands the pointer back to output,
// which is how an emitted packet finds its association.
sockaddr_conn conn_address(void* association, std::uint16_t port) {
  sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(port);
  address.sconn_addr = association;
  return address;
}

// Passes exactly sizeof value bytes, so Value has to be the very type the option expects. That is
// why create turns the std::size_t send_buffer into an int first.
template <typename Value>
bool set_option(struct socket* socket, int level, int name, const Value& value) {
  return usrsctp_setsockopt(socket, level, name, &value, sizeof value) == 0;
}

}  // namespace

void sctp_driver_init() {
  // The static initialiser runs the lambda once, even if several threads get here first together.
  // In the no-threads mode usrsctp moves its timers only when sctp_driver_advance is called.
  static const bool done = [] {
    usrsctp_init_nothreads(0, &SctpAssociation::output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // At 2, usrsctp stays silent on packets that match no association instead of answering them
    // with an ABORT.
    usrsctp_sysctl_set_sctp_blackhole(2);
    return true;
  }();
  (void)done;
}

std::unique_lock<std::recursive_mutex> sctp_driver_lock() {
  return std::unique_lock<std::recursive_mutex>(driver_mutex());
}

void sctp_driver_advance(Instant now) {
  auto& last = last_advance();
  if (!last || now < *last) {
    // First advance, or a clock that is not the one before (a new manual clock).
    last = now;
    return;
  }
  // Rounds down to whole milliseconds, and last then moves by that amount rather than to now, so
  // the fraction is carried over. With advances at 0, 1.6 and 3.2 ms, usrsctp is given 1 and then
  // 2 ms; setting last to now would give it 1 and 1, and its timers would drift behind.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
  if (elapsed.count() <= 0) return;
  *last += elapsed;
  usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
}

// The bytes are copied because the buffer belongs to usrsctp and holds good only during the
// callback. Returning 0 reports success, also for a packet that is dropped.
int SctpAssociation::output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  if (live_associations().count(address) == 0) return 0;
  auto* association = static_cast<SctpAssociation*>(address);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  association->packets_.emplace_back(bytes, bytes + length);
  return 0;
}

int SctpAssociation::receive(struct ::socket*, union sctp_sockstore, void* data, std::size_t length,
                             struct sctp_rcvinfo info, int flags, void* opaque) {
  // The callback owns `data`: whatever happens, it is freed here.
  if (data == nullptr) return 1;
  auto* association = static_cast<SctpAssociation*>(opaque);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (association == nullptr || live_associations().count(association) == 0) {
    std::free(data);
    return 1;
  }
  // Notifications skip the reassembly and are queued as they come, in one line with the messages,
  // so process_received sees both in the order usrsctp delivered them.
  if ((flags & MSG_NOTIFICATION) != 0) {
    association->received_.push_back({true, 0, 0, Bytes(bytes, bytes + length)});
  } else {
    // A message can arrive in several pieces, gathered per stream until MSG_EOR marks the last
    // one.
    Reassembly& piece = association->reassembly_[info.rcv_sid];
    if (!piece.too_long) {
      // With 200000 bytes held, a piece of 100000 would make 300000, over the 262144 limit: what
      // was gathered is freed, and later pieces are ignored up to MSG_EOR. A message of exactly
      // 262144 bytes still passes.
      if (piece.bytes.size() + length > kReceiveLimit) {
        piece.too_long = true;
        piece.bytes.clear();
        piece.bytes.shrink_to_fit();
      } else {
        piece.bytes.insert(piece.bytes.end(), bytes, bytes + length);
      }
    }
    if ((flags & MSG_EOR) != 0) {
      if (piece.too_long) {
        association->received_.push_back({false, info.rcv_sid, 0, {}});
        // This ppid marks an oversized message for handle_message, which closes the channel. The
        // close cannot happen here, as a callback must not call back into usrsctp.
        association->received_.back().ppid = 0xFFFFFFFF;
      } else {
        association->received_.push_back({false, info.rcv_sid, ntohl(info.rcv_ppid), std::move(piece.bytes)});
      }
      // Erasing the entry also clears too_long, so the next message on this stream starts afresh.
      association->reassembly_.erase(info.rcv_sid);
    }
  }
  std::free(data);
  return 1;
}

// Ids start at 0 or 1 and go up by 2, so the two sides never choose the same stream for a new
// channel.
SctpAssociation::SctpAssociation(bool dtls_client)
    : dtls_client_(dtls_client), next_stream_(dtls_client ? 0 : 1) {}

SctpAssociation::~SctpAssociation() {
  if (socket_ != nullptr) {
    // An abortive close: the peer learns at once, and nothing of ours lingers in usrsctp.
    linger immediate{1, 0};
    set_option(socket_, SOL_SOCKET, SO_LINGER, immediate);
    // Closing can call output while it runs. The members still exist at this point, and the
    // pointer leaves the live set last, after which callbacks for it stop at the lookup.
    usrsctp_close(socket_);
  }
  if (registered_) usrsctp_deregister_address(this);
  live_associations().erase(this);
}

tl::expected<std::unique_ptr<SctpAssociation>, WebRtcError> SctpAssociation::create(
    bool dtls_client, std::uint16_t remote_port, std::size_t send_buffer) {
  sctp_driver_init();
  std::unique_ptr<SctpAssociation> association(new SctpAssociation(dtls_client));
  // Has to be called straight after the failing step, since it reads errno. The text is built
  // before the half-made association is destroyed on return, so the cleanup cannot overwrite
  // errno; the destructor undoes just the steps that were reached.
  const auto failed = [](const char* step) {
    return tl::unexpected(WebRtcError{std::string("could not set up SCTP: ") + step + ": " + std::strerror(errno)});
  };
  // Must come before the connect, which already emits the first handshake packet: output would
  // drop it for an association not yet listed.
  live_associations().insert(association.get());
  usrsctp_register_address(association.get());
  association->registered_ = true;
  association->socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpAssociation::receive, nullptr,
                                        0, association.get());
  struct ::socket* socket = association->socket_;
  if (socket == nullptr) return failed("socket");
  // Connecting and sending must not block, because the handshake and the freeing of buffer space
  // depend on packets that this same caller moves.
  if (usrsctp_set_non_blocking(socket, 1) != 0) return failed("non-blocking");

  const int on = 1;
  if (!set_option(socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return failed("RECVRCVINFO");
  if (!set_option(socket, IPPROTO_SCTP, SCTP_NODELAY, on)) return failed("NODELAY");
  // Allows outgoing stream resets, which is how reset_stream closes a channel.
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  if (!set_option(socket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) return failed("ENABLE_STREAM_RESET");
  for (const std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_STREAM_RESET_EVENT}) {
    // The final 1 switches the event on. Without SCTP_ASSOC_CHANGE up_ would stay false, and
    // without SCTP_STREAM_RESET_EVENT a close by the peer would go unnoticed.
    sctp_event event{SCTP_ALL_ASSOC, type, 1};
    if (!set_option(socket, IPPROTO_SCTP, SCTP_EVENT, event)) return failed("EVENT");
  }
  sctp_initmsg init{};
  // Asks for stream ids 0 to 1023, which the parity rule splits into 512 for each side. The peer's
  // own limits can lower the number.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  if (!set_option(socket, IPPROTO_SCTP, SCTP_INITMSG, init)) return failed("INITMSG");
  const int buffer = static_cast<int>(send_buffer);
  if (!set_option(socket, SOL_SOCKET, SO_SNDBUF, buffer)) return failed("SNDBUF");
  sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_ALL_ASSOC;
  rto.srto_initial = 500;
  rto.srto_min = 100;
  if (!set_option(socket, IPPROTO_SCTP, SCTP_RTOINFO, rto)) return failed("RTOINFO");

  // Both addresses hold the same pointer, and just the ports can differ: the pointer identifies
  // the association, not a host.
  sockaddr_conn local = conn_address(association.get(), kSctpPortDefault);
  if (usrsctp_bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return failed("bind");
  sockaddr_conn remote = conn_address(association.get(), remote_port);
  // EINPROGRESS is the normal result on a non-blocking socket. The handshake has merely begun, and
  // up_ turns true later, when handle_notification sees SCTP_COMM_UP.
  if (usrsctp_connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return failed("connect");

  // Path MTU discovery off: 1150 bytes leave room for DTLS in a 1200-byte datagram, as
  // AF_CONN packets come out up to 12 bytes over the MTU set.
  sctp_paddrparams path{};
  std::memcpy(&path.spp_address, &remote, sizeof remote);
  path.spp_assoc_id = 0;
  path.spp_flags = SPP_PMTUD_DISABLE;
  // At worst 1150 + 12 = 1162 bytes come out, which leaves 38 of the 1200 for DTLS.
  path.spp_pathmtu = 1150;
  if (!set_option(socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path)) return failed("PEER_ADDR_PARAMS");
  return association;
}

// usrsctp works on the packet inside this call, so receive and output may both run before it
// returns. What they queue is picked up by process_received and poll_packet.
void SctpAssociation::handle_packet(std::span<const std::uint8_t> packet) {
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
}

void SctpAssociation::process_received() {
  while (!received_.empty()) {
    // The entry is taken off the queue before it is handled, as the handlers call usrsctp, whose
    // callbacks may append to received_ meanwhile. The loop then handles those entries too.
    Received item = std::move(received_.front());
    received_.pop_front();
    if (item.notification) {
      handle_notification(item.bytes);
    } else {
      handle_message(item.stream, item.ppid, item.bytes);
    }
  }
  retry_resets();
}

void SctpAssociation::handle_notification(const Bytes& bytes) {
  sctp_notification notification{};
  // The type may be read only if the whole header is there. A notification shorter than the union
  // is copied as far as it goes, and the rest stays zero.
  if (bytes.size() < sizeof(notification.sn_header)) return;
  std::memcpy(&notification, bytes.data(), std::min(bytes.size(), sizeof notification));
  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (notification.sn_assoc_change.sac_state == SCTP_COMM_UP) {
        up_ = true;
        announce_pending();
      } else if (notification.sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                 notification.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 notification.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        up_ = false;
        for (const auto& [id, channel] : channels_) {
          // A channel still Opening was never reported as opened, so it disappears without a
          // closed event.
          if (channel.state != ChannelState::Opening) events_.push_back(SctpChannelClosed{id});
        }
        channels_.clear();
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      break;
    case SCTP_STREAM_RESET_EVENT: {
      // Reads the original bytes, not the copy above, because the stream list follows the fixed
      // struct and can run past the end of the union.
      const auto* event = reinterpret_cast<const sctp_stream_reset_event*>(bytes.data());
      // Incoming means the peer reset its sending side. Notices about our own outgoing resets end
      // here, so a channel we close stays listed until the peer resets its side as well.
      if ((event->strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) break;
      if ((event->strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) break;
      const std::size_t count =
          (std::min<std::size_t>(event->strreset_length, bytes.size()) - sizeof(sctp_stream_reset_event)) /
          sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t id = event->strreset_stream_list[i];
        const auto found = channels_.find(id);
        if (found == channels_.end()) continue;
        // The peer closed its side: answer in kind, and the channel is gone.
        if (!found->second.outgoing_reset) reset_stream(id);
        const bool was_announced = found->second.state != ChannelState::Opening;
        channels_.erase(found);
        if (was_announced) events_.push_back(SctpChannelClosed{id});
      }
      break;
    }
    default:
      break;
  }
}

void SctpAssociation::announce_pending() {
  for (const ChannelRequest& request : pending_opens_) {
    // A DTLS client with two waiting requests gives them ids 0 and 2, in the order they were made.
    // Each channel is stored before its OPEN goes out and stays Opening until an ACK or a first
    // message arrives.
    const std::uint16_t id = next_stream_;
    next_stream_ = static_cast<std::uint16_t>(next_stream_ + 2);
    Channel channel;
    channel.label = request.label;
    channel.ordered = request.ordered;
    // Ours are reliable or never resent.
    channel.reliability = request.reliable ? Reliability::Full : Reliability::Retransmissions;
    channel.reliability_limit = 0;
    channels_[id] = channel;
    DcepOpen open;
    open.channel_type = static_cast<std::uint8_t>((request.reliable ? kChannelReliable : kChannelPartialRetransmit) |
                                                  (request.ordered ? 0 : kChannelUnorderedBit));
    open.label = request.label;
    const Bytes message = dcep_open_encode(open);
    send_message(id, kPpidDcep, message);
  }
  pending_opens_.clear();
}

void SctpAssociation::open_channel(const ChannelRequest& request) {
  // Even when the association is up the request goes through the queue, so ids are handed out in
  // one place.
  pending_opens_.push_back(request);
  if (up_) announce_pending();
}

void SctpAssociation::handle_message(std::uint16_t stream, std::uint32_t ppid, const Bytes& bytes) {
  if (ppid == 0xFFFFFFFF) {
    // Past the largest message this side takes: the channel is closed.
    close_channel(stream);
    return;
  }
  // Comes before the channel lookup, because a peer's OPEN arrives on a stream that has no channel
  // yet.
  if (ppid == kPpidDcep) {
    handle_dcep(stream, bytes);
    return;
  }
  const auto found = channels_.find(stream);
  if (found == channels_.end()) return;
  const bool user_message = ppid == kPpidBinary || ppid == kPpidString || ppid == kPpidBinaryEmpty ||
                            ppid == kPpidStringEmpty;
  if (found->second.state == ChannelState::Opening && user_message) {
    // The peer writes once it has our OPEN; on an unordered channel its first messages
    // may overtake its ACK (or the ACK may be lost and come again later). A message on
    // the stream says the same as the ACK.
    found->second.state = ChannelState::Open;
    events_.push_back(SctpChannelOpened{stream, found->second.label});
  }
  // Messages that arrive while a channel is Closing are dropped here.
  if (found->second.state != ChannelState::Open) return;
  if (ppid == kPpidBinary || ppid == kPpidString) {
    events_.push_back(SctpChannelData{stream, bytes});
  } else if (ppid == kPpidBinaryEmpty || ppid == kPpidStringEmpty) {
    // SCTP cannot carry a message of zero length, so an empty one travels as a placeholder under
    // its own ppid. The placeholder's content is discarded.
    events_.push_back(SctpChannelData{stream, {}});
  }
}

void SctpAssociation::handle_dcep(std::uint16_t stream, const Bytes& bytes) {
  const auto message = dcep_message_parse(bytes);
  if (!message) {
    // A malformed OPEN leaves no channel behind: the stream is reset.
    if (!bytes.empty() && bytes[0] == kDcepOpen && channels_.count(stream) == 0) reset_stream(stream);
    return;
  }
  if (std::holds_alternative<DcepAck>(*message)) {
    const auto found = channels_.find(stream);
    // An ACK that comes after a message has already opened the channel changes nothing, so the
    // opened event is given once.
    if (found != channels_.end() && found->second.state == ChannelState::Opening) {
      found->second.state = ChannelState::Open;
      events_.push_back(SctpChannelOpened{stream, found->second.label});
    }
    return;
  }
  const auto& open = std::get<DcepOpen>(*message);
  // The DTLS client opens even streams, the server odd ones.
  const bool peer_parity = (stream % 2 == 0) != dtls_client_;
  if (!peer_parity || channels_.count(stream) != 0) {
    // An OPEN with our own parity is refused by a reset. On a stream that already has a channel it
    // is ignored, since a reset would close that channel.
    if (channels_.count(stream) == 0) reset_stream(stream);
    return;
  }
  Channel channel;
  channel.label = open.label;
  channel.ordered = (open.channel_type & kChannelUnorderedBit) == 0;
  // Partial reliability as the opener asked: by retransmissions or by lifetime in ms.
  switch (open.channel_type & 0x7F) {
    case kChannelPartialRetransmit:
      channel.reliability = Reliability::Retransmissions;
      break;
    case kChannelPartialLifetime:
      channel.reliability = Reliability::Lifetime;
      break;
    default:
      channel.reliability = Reliability::Full;
      break;
  }
  channel.reliability_limit = open.reliability;
  channel.state = ChannelState::Open;
  channels_[stream] = channel;
  const Bytes ack = dcep_ack_encode();
  send_message(stream, kPpidDcep, ack);
  events_.push_back(SctpChannelOpened{stream, open.label});
}

bool SctpAssociation::send_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes,
                                   bool ordered, Reliability reliability, std::uint32_t limit) {
  sctp_sendv_spa info{};
  info.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  info.sendv_sndinfo.snd_sid = stream;
  info.sendv_sndinfo.snd_ppid = htonl(ppid);
  info.sendv_sndinfo.snd_flags = ordered ? 0 : SCTP_UNORDERED;
  // A fully reliable message leaves the PRINFO part invalid. Otherwise limit counts milliseconds
  // for Lifetime and resends for Retransmissions, where 0 means the message is sent once and not
  // again.
  if (reliability != Reliability::Full) {
    info.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    info.sendv_prinfo.pr_policy = reliability == Reliability::Lifetime ? SCTP_PR_SCTP_TTL : SCTP_PR_SCTP_RTX;
    info.sendv_prinfo.pr_value = limit;
  }
  return usrsctp_sendv(socket_, bytes.data(), bytes.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SPA, 0) >= 0;
}

tl::expected<SctpWrite, WebRtcError> SctpAssociation::write(std::uint16_t id, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxWriteSize) return tl::unexpected(WebRtcError{"message is over 16384 bytes"});
  const auto found = channels_.find(id);
  if (found == channels_.end() || found->second.state != ChannelState::Open)
    return tl::unexpected(WebRtcError{"no open data channel with that id"});
  // Stands in for an empty message, which SCTP cannot send; kPpidBinaryEmpty tells the peer to
  // ignore the byte.
  static const std::uint8_t kEmpty[1] = {0};
  const bool empty = bytes.empty();
  const std::span<const std::uint8_t> payload = empty ? std::span<const std::uint8_t>(kEmpty) : bytes;
  const Channel& channel = found->second;
  if (send_message(id, empty ? kPpidBinaryEmpty : kPpidBinary, payload, channel.ordered, channel.reliability,
                   channel.reliability_limit))
    return SctpWrite::Accepted;
  // The send buffer has no room at the moment. This is not an error, and the caller may offer the
  // same message again later.
  if (errno == EWOULDBLOCK || errno == EAGAIN) return SctpWrite::NotAccepted;
  return tl::unexpected(WebRtcError{std::string("data channel write failed: ") + std::strerror(errno)});
}

void SctpAssociation::close_channel(std::uint16_t id) {
  const auto found = channels_.find(id);
  // A repeated close does nothing, so the stream is reset once. The channel stays in channels_ as
  // Closing until the peer's reset or the loss of the association removes it and queues the closed
  // event.
  if (found == channels_.end() || found->second.state == ChannelState::Closing) return;
  found->second.state = ChannelState::Closing;
  reset_stream(id);
}

void SctpAssociation::reset_stream(std::uint16_t stream) {
  const auto found = channels_.find(stream);
  // Keeps handle_notification from resetting again when the peer answers. A stream without a
  // channel, such as a refused OPEN, can be reset too.
  if (found != channels_.end()) found->second.outgoing_reset = true;
  pending_resets_.push_back(stream);
  retry_resets();
}

void SctpAssociation::retry_resets() {
  if (pending_resets_.empty() || !up_) return;
  // sctp_reset_streams ends in a list of variable length, so the request is built in a byte
  // buffer: three pending streams need the struct plus 6 bytes. All go in one request, and they
  // stay pending together if it fails.
  std::vector<std::uint8_t> storage(sizeof(sctp_reset_streams) + pending_resets_.size() * sizeof(std::uint16_t));
  auto* reset = reinterpret_cast<sctp_reset_streams*>(storage.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = static_cast<std::uint16_t>(pending_resets_.size());
  for (std::size_t i = 0; i < pending_resets_.size(); ++i) reset->srs_stream_list[i] = pending_resets_[i];
  // A reset already in flight makes this one wait (EALREADY/EBUSY); it is tried again
  // on the next pass.
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, storage.data(),
                         static_cast<socklen_t>(storage.size())) == 0)
    pending_resets_.clear();
}

// One incoming packet or timer advance can produce several packets, so callers should poll until
// nullopt. They come out oldest first.
std::optional<Bytes> SctpAssociation::poll_packet() {
  if (packets_.empty()) return std::nullopt;
  Bytes packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  if (events_.empty()) return std::nullopt;
  SctpEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

}  // namespace orb::webrtc
