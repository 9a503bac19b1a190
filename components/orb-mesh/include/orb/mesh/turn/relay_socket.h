// A TURN allocation presented to a QUIC endpoint as a datagram socket: the endpoint's
// local address is the relayed address; a datagram to a peer leaves through the relay
// as ChannelData (the peer has a confirmed channel) or as a Send indication, and what the
// relay delivers from a peer comes in with the peer's address as its source.
//
// The state of one allocation (RelayShared) is shared by the socket, its tasks (reader,
// refresh, NAT keepalive on UDP, stream writer on TLS) and the relay requests; each of
// its tables has a lock of its own, held for one short step and never together with
// another. The socket, its tasks and the endpoint on it run on the allocation's strand.
// When the last reference to the RelaySocket goes its tasks are aborted and nothing is
// sent to the relay: the allocation simply expires.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/quic/datagram_socket.h"
#include "orb/mesh/quic/transport_values.h"
#include "orb/mesh/turn/relay_channel_table.h"
#include "orb/mesh/turn/relay_error.h"
#include "orb/mesh/turn/relay_upkeep.h"
#include "orb/mesh/turn/turn_allocate.h"
#include "orb/rt/clock.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/stun/stun_message.h"

namespace orb::mesh {

inline constexpr std::size_t kRelayInboundRoom = 256;
inline constexpr std::size_t kRelayWriterRoom = 256;
inline constexpr std::size_t kRelayReceiveBatch = 64;
inline constexpr std::size_t kRelayUdpReadBuffer = 2048;

// The I/O errors of the relay socket: "the relay socket has stopped" (the reader ended and
// every queued datagram was taken), "the relay connection has closed" (the TLS writer
// ended).
enum class RelaySocketErrc { Stopped = 1, ConnectionClosed = 2 };
const std::error_category& relay_socket_category();
std::error_code make_error_code(RelaySocketErrc errc);

struct RelayInbound {
  std::vector<std::uint8_t> payload;
  RelayPeer peer;
};

using RelayAnswerSlot = rt::OneshotSender<stun::StunMessage>;

struct RelayShared {
  RelayCarrierKind carrier = RelayCarrierKind::Udp;
  std::shared_ptr<DatagramSocket> udp;                   // UDP carrier
  std::optional<rt::BoundedSender<std::vector<std::uint8_t>>> writer;  // TLS carrier
  RelayPeer server;
  RelayPeer relayed;
  std::uint32_t lifetime = 0;
  std::shared_ptr<rt::Clock> clock;

  std::mutex auth_mutex;
  stun::TurnAllocationAuth auth;
  std::mutex channels_mutex;
  RelayChannelTable channels;
  std::mutex permitted_mutex;
  std::set<RelayPeer> permitted;  // bare permissions; a bound peer is not in here
  std::mutex traffic_mutex;
  RelayTraffic traffic;
  std::mutex pending_mutex;
  std::map<stun::TransactionId, RelayAnswerSlot> pending;
  bool reader_ended = false;  // under pending_mutex: no answer can come any more

  std::atomic<std::uint64_t> sent_channel_data{0};
  std::atomic<std::uint64_t> sent_send_indications{0};
  std::atomic<std::uint64_t> inbound_drops{0};
  // Set once, never cleared: the relay refused a Refresh, or the reader or the TLS
  // writer stopped. The relayed candidate is to be replaced.
  std::atomic<bool> gone{false};
};

using RelayInboundSender = rt::BoundedSender<RelayInbound>;

// The largest QUIC datagram the relay path carries: the carrier's UDP payload (1472 to
// an IPv4 server, 1452 to IPv6) less the Send indication's overhead (47 for an IPv4
// relayed address, 59 for IPv6): 1425, 1413, 1405, 1393. The same on TLS.
std::uint16_t relay_socket_max_payload(const RelayPeer& server, const RelayPeer& relayed);

// The transport values of an endpoint on a relay: the relay payload is the initial and
// the largest payload and the announced max_udp_payload_size; no path MTU discovery.
QuicTransportValues relay_transport_values(std::uint16_t payload, QuicTransportValues values = {});

// Routes one datagram (UDP) or one framed message (TLS) from the relay: ChannelData and
// Data indications to the inbound queue, answers to the request waiting for them.
void turn_demux(RelayShared& shared, std::span<const std::uint8_t> message,
                RelayInboundSender& inbound);
// Stamps the peer's traffic, then queues the datagram without waiting (full: dropped).
void turn_inbound_push(RelayShared& shared, const RelayPeer& peer,
                       std::span<const std::uint8_t> payload, RelayInboundSender& inbound);
// Whether the relay forwards this peer already: a confirmed channel or a bare permission.
bool turn_peer_carried(RelayShared& shared, const RelayPeer& peer);

// One relay request: registered under its transaction id, handed to the carrier, sent
// again on UDP (3 x 3 s; TLS: once, 9 s). Gives the answer whatever its type.
boost::asio::awaitable<tl::expected<stun::StunMessage, RelayError>> turn_relay_request(
    std::shared_ptr<RelayShared> shared, std::vector<std::uint8_t> request,
    RelayRequestKind kind);

using RelayRequestBuilder = std::function<std::vector<std::uint8_t>(const stun::TurnAllocationAuth&)>;

// Builds from the current credentials and repeats once, with a new id and the relay's
// new nonce, when the answer is 438 with a NONCE. Any other non-success is Refused.
boost::asio::awaitable<tl::expected<stun::StunMessage, RelayError>> turn_request_with_nonce_retry(
    std::shared_ptr<RelayShared> shared, RelayRequestKind kind, std::uint16_t success_type,
    RelayRequestBuilder build);

boost::asio::awaitable<tl::expected<void, RelayError>> turn_create_permission(
    std::shared_ptr<RelayShared> shared, RelayPeer peer);

// Lets a peer in by a ChannelBind, or by a bare permission when no number is free or the
// relay refuses the binding (the number stays reserved for the peer). A granted binding
// takes the peer out of the bare-permission set.
boost::asio::awaitable<tl::expected<void, RelayError>> turn_bind_channel_or_permit(
    std::shared_ptr<RelayShared> shared, RelayPeer peer);

// Single renewals for the refresh task; they change no table.
boost::asio::awaitable<tl::expected<stun::StunMessage, RelayError>> turn_channel_bind_request(
    std::shared_ptr<RelayShared> shared, RelayPeer peer, std::uint16_t number);
boost::asio::awaitable<tl::expected<stun::StunMessage, RelayError>>
turn_create_permission_with_retry(std::shared_ptr<RelayShared> shared, RelayPeer peer);
boost::asio::awaitable<tl::expected<stun::StunMessage, RelayError>> turn_refresh_send(
    std::shared_ptr<RelayShared> shared);

// One refresh cycle: lapses, then the Refresh and every renewal at once. False once the
// relay refused the Refresh (gone is set then).
boost::asio::awaitable<bool> turn_refresh_cycle(std::shared_ptr<RelayShared> shared);

// The tasks of a relay socket, to wait for after the socket is dropped: they end by
// abort, each at its next turn on the strand.
class RelaySocketTasks {
 public:
  explicit RelaySocketTasks(std::vector<rt::TaskHandle<void>> handles) : handles_(std::move(handles)) {}
  // Ends once every task has ended.
  boost::asio::awaitable<void> join() const;

 private:
  std::vector<rt::TaskHandle<void>> handles_;
};

class RelaySocket {
 public:
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  const std::shared_ptr<RelayShared>& shared() const { return shared_; }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  RelayPeer relayed() const { return shared_->relayed; }
  RelayPeer server() const { return shared_->server; }
  rt::Clock::duration refresh_period() const { return refresh_period_; }
  std::uint16_t max_payload() const;
  bool gone() const { return shared_->gone.load(); }
  RelaySocketTasks tasks() const { return RelaySocketTasks(tasks_); }

  // The QUIC side's view: the adapter the endpoint owns.
  std::unique_ptr<DatagramSocket> datagram_socket(std::size_t batch = kRelayReceiveBatch);

 private:
  friend std::shared_ptr<RelaySocket> turn_allocation_into_quic_socket(
      TurnAllocation allocation, std::shared_ptr<rt::Clock> clock);
  friend class RelayDatagramSocket;
  RelaySocket() = default;

  std::weak_ptr<RelaySocket> self_;
  std::shared_ptr<RelayShared> shared_;
  boost::asio::any_io_executor strand_;
  rt::Clock::duration refresh_period_{};
  std::mutex inbound_mutex_;
  std::optional<rt::QueueReceiver<RelayInbound>> inbound_;
  std::vector<rt::TaskHandle<void>> tasks_;
};

// Wraps a granted allocation and starts its tasks on the allocation's strand; `clock`
// none: the steady clock.
std::shared_ptr<RelaySocket> turn_allocation_into_quic_socket(TurnAllocation allocation,
                                                              std::shared_ptr<rt::Clock> clock = nullptr);

}  // namespace orb::mesh

template <>
struct std::is_error_code_enum<orb::mesh::RelaySocketErrc> : std::true_type {};
