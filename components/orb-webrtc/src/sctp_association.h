// One SCTP association over DTLS, on a usrsctp AF_CONN socket, with the data channels
// it carries (DCEP on PPID 50, binary messages on 53 and 57, closing by stream reset).
//
// usrsctp keeps its state and timers for the whole process and runs its callbacks
// inside the call that caused them. So every call here is made with the driver lock
// held (sctp_driver_lock), the callbacks only queue packets and received pieces on the
// association they belong to, and the association works through those queues after
// the call returns (process_received), when it may call usrsctp again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include <usrsctp.h>

#include "orb/webrtc/ice_agent.h"
#include "orb/webrtc/webrtc_error.h"

namespace orb::webrtc {

inline constexpr std::size_t kMaxWriteSize = 16384;
inline constexpr std::size_t kReceiveLimit = 262144;
inline constexpr std::uint16_t kSctpPortDefault = 5000;

// The process-wide lock every caller of usrsctp holds.
std::unique_lock<std::recursive_mutex> sctp_driver_lock();
// Advances usrsctp's timers by the time since the last advance (the lock held).
void sctp_driver_advance(Instant now);

struct SctpChannelOpened {
  std::uint16_t id;
  std::string label;
};
struct SctpChannelData {
  std::uint16_t id;
  Bytes bytes;
};
struct SctpChannelClosed {
  std::uint16_t id;
};
using SctpEvent = std::variant<SctpChannelOpened, SctpChannelData, SctpChannelClosed>;

enum class SctpWrite : std::uint8_t { Accepted, NotAccepted };

// How hard a channel's messages are resent: always, up to a number of retransmissions,
// or while they are younger than a lifetime (ms).
enum class Reliability : std::uint8_t { Full, Retransmissions, Lifetime };

struct ChannelRequest {
  std::string label;
  bool ordered = true;
  bool reliable = true;
};

class SctpAssociation {
 public:
  // Makes, sets up and connects the socket. `dtls_client` decides the stream-id parity.
  static tl::expected<std::unique_ptr<SctpAssociation>, WebRtcError> create(
      bool dtls_client, std::uint16_t remote_port, std::size_t send_buffer);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  void handle_packet(std::span<const std::uint8_t> packet);
  // Works through what the callbacks queued: DCEP, messages, notifications.
  void process_received();
  void open_channel(const ChannelRequest& request);
  tl::expected<SctpWrite, WebRtcError> write(std::uint16_t id, std::span<const std::uint8_t> bytes);
  void close_channel(std::uint16_t id);
  // One message on a stream whatever its channel's state: what DCEP and the channel
  // writes go through.
  bool send_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes, bool ordered = true,
                    Reliability reliability = Reliability::Full, std::uint32_t limit = 0);

  std::optional<Bytes> poll_packet();
  std::optional<SctpEvent> poll_event();
  bool is_up() const { return up_; }

 private:
  enum class ChannelState : std::uint8_t { Opening, Open, Closing };
  struct Channel {
    std::string label;
    bool ordered = true;
    Reliability reliability = Reliability::Full;
    std::uint32_t reliability_limit = 0;
    ChannelState state = ChannelState::Opening;
    bool outgoing_reset = false;
  };
  struct Received {
    bool notification = false;
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    Bytes bytes;
  };
  struct Reassembly {
    Bytes bytes;
    bool too_long = false;
  };

  explicit SctpAssociation(bool dtls_client);
  static int output(void* address, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df);
  static int receive(struct ::socket* socket, union sctp_sockstore address, void* data, std::size_t length,
                     struct sctp_rcvinfo info, int flags, void* association);
  friend void sctp_driver_init();

  void handle_notification(const Bytes& bytes);
  void handle_message(std::uint16_t stream, std::uint32_t ppid, const Bytes& bytes);
  void handle_dcep(std::uint16_t stream, const Bytes& bytes);
  void reset_stream(std::uint16_t stream);
  void retry_resets();
  void announce_pending();

  bool dtls_client_;
  struct ::socket* socket_ = nullptr;
  bool registered_ = false;
  bool up_ = false;
  std::uint16_t next_stream_;
  std::map<std::uint16_t, Channel> channels_;
  std::vector<ChannelRequest> pending_opens_;
  std::vector<std::uint16_t> pending_resets_;
  std::map<std::uint16_t, Reassembly> reassembly_;
  std::deque<Received> received_;
  std::deque<Bytes> packets_;
  std::deque<SctpEvent> events_;
};

}  // namespace orb::webrtc
