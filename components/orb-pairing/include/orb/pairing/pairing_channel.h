// The pairing message channel: pairing messages travel to the peer as relayed signal
// payloads and come back through the signaling client's event broadcast. One channel
// per attempt, subscribed when it is made, so every message the peer sends after that
// reaches it unless the receiver falls behind.
//
// Byte strings inside the messages ("commit", "msg", "confirm") are JSON arrays of
// integers 0 to 255, one per byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/signaling/client.h"
#include "orb/pairing/pairing_error.h"
#include "orb/proto/json_value.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

namespace orb::pairing {

inline constexpr std::string_view kPairingPakeLogTarget = "orb_runtime::pairing_pake";

// The byte string as a JSON array of integers.
proto::JsonValue pairing_bytes_json(std::span<const std::uint8_t> bytes);
// An array whose every element is an integer from 0 to 255 written without fraction,
// exponent or sign; none for anything else.
std::optional<std::vector<std::uint8_t>> pairing_bytes_read(const proto::JsonValue& value);
// The byte string under `name` of a pairing message; Refused when it is missing or
// not such an array.
tl::expected<std::vector<std::uint8_t>, PairingError> pairing_message_bytes(
    const proto::JsonValue& message, std::string_view name);
// Whether the payload is one of the five pairing messages (by its text "type").
bool is_pairing_message(const proto::JsonValue& payload);

class PairingChannel {
 public:
  PairingChannel(std::shared_ptr<mesh::SignalingClient> client, proto::Uuid peer,
                 std::shared_ptr<rt::Clock> clock, rt::Clock::duration message_limit);
  // Over a receiver of `client` subscribed earlier, so a message the peer sent before
  // the channel was made still reaches it.
  PairingChannel(std::shared_ptr<mesh::SignalingClient> client,
                 rt::BroadcastReceiver<mesh::SignalingEvent> events, proto::Uuid peer,
                 std::shared_ptr<rt::Clock> clock, rt::Clock::duration message_limit);

  const proto::Uuid& peer() const { return peer_; }
  rt::Clock& clock() const { return *clock_; }

 private:
  friend tl::expected<void, PairingError> pairing_send_message(PairingChannel& channel,
                                                               const proto::JsonValue& message);
  friend boost::asio::awaitable<tl::expected<proto::JsonValue, PairingError>>
  pairing_next_message(PairingChannel& channel);
  friend boost::asio::awaitable<tl::expected<proto::JsonValue, PairingError>>
  pairing_recv_message(PairingChannel& channel, std::string_view expected_type);

  std::shared_ptr<mesh::SignalingClient> client_;
  rt::BroadcastReceiver<mesh::SignalingEvent> events_;
  proto::Uuid peer_;
  std::shared_ptr<rt::Clock> clock_;
  rt::Clock::duration message_limit_;
};

// Queues the message as a signal to the peer; Transport with the client's error text.
tl::expected<void, PairingError> pairing_send_message(PairingChannel& channel,
                                                      const proto::JsonValue& message);

// The next pairing message from the peer. Skipped: events other than signals, signals
// from anybody else or from a connection that has not proven the key it announced, and
// payloads that are no pairing message. A lag is logged and the wait goes on; a closed
// broadcast is Transport "signaling connection closed".
boost::asio::awaitable<tl::expected<proto::JsonValue, PairingError>> pairing_next_message(
    PairingChannel& channel);

// The next pairing message within the channel's message limit (Timeout), which must be
// of `expected_type` (Refused otherwise).
boost::asio::awaitable<tl::expected<proto::JsonValue, PairingError>> pairing_recv_message(
    PairingChannel& channel, std::string_view expected_type);

}  // namespace orb::pairing
