/*
 * Turns the signaling event stream into a sequence of pairing messages from one peer, and converts
 * byte strings to and from JSON. Sending goes straight to the client. Receiving reads the
 * channel's own receiver, drops what is not a pairing message from the peer's proven connection,
 * and then applies the time limit and the type check. Both receiving functions advance the same
 * receiver, so a message once taken is gone, even if it was refused.
 */
#include "orb/pairing/pairing_channel.h"

#include <array>
#include <variant>

#include "orb/log/log.h"
#include "orb/rt/concurrent_wait.h"

namespace orb::pairing {
namespace {

using proto::JsonValue;

// A type that is not listed here is skipped by pairing_next_message and not refused, so a new
// message type must be added or its receiver waits until the timeout.
constexpr std::array<std::string_view, 5> kPairingTypes = {"pake_a", "pake_b", "pake_conf",
                                                           "pake_commit", "pake_verdict"};

}  // namespace

JsonValue pairing_bytes_json(std::span<const std::uint8_t> bytes) {
  JsonValue::Array array;
  array.reserve(bytes.size());
  // Widened to an unsigned integer, the kind pairing_bytes_read accepts; the bytes 0x00 0xff
  // become [0,255].
  for (const auto byte : bytes) array.emplace_back(static_cast<std::uint64_t>(byte));
  return JsonValue(std::move(array));
}

// An empty array reads as an empty byte string, not as none, so a required length is for the
// caller to check.
std::optional<std::vector<std::uint8_t>> pairing_bytes_read(const JsonValue& value) {
  const auto* array = value.as_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array->size());
  for (const auto& element : *array) {
    // The reader keeps a fraction or an exponent as a double and a sign as a signed
    // integer, so only an unsigned integer was written as digits alone.
    const auto* number = element.as_uint();
    // The range check has to precede the narrowing cast, which would turn 256 into 0. One bad
    // element rejects the whole array.
    if (number == nullptr || *number > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*number));
  }
  return bytes;
}

tl::expected<std::vector<std::uint8_t>, PairingError> pairing_message_bytes(
    const JsonValue& message, std::string_view name) {
  const auto* member = message.find(name);
  if (member == nullptr) return tl::unexpected(PairingError::refused());
  auto bytes = pairing_bytes_read(*member);
  if (!bytes) return tl::unexpected(PairingError::refused());
  return std::move(*bytes);
}

bool is_pairing_message(const JsonValue& payload) {
  const auto* type = payload.find("type");
  const auto* text = type == nullptr ? nullptr : type->as_string();
  if (text == nullptr) return false;
  for (const auto known : kPairingTypes) {
    if (*text == known) return true;
  }
  return false;
}

// The subscription reads the member client_, since the parameter has been moved from by then. This
// relies on client_ being declared before events_ in the class.
PairingChannel::PairingChannel(std::shared_ptr<mesh::SignalingClient> client, proto::Uuid peer,
                               std::shared_ptr<rt::Clock> clock,
                               rt::Clock::duration message_limit)
    : client_(std::move(client)),
      events_(mesh::signaling_subscribe(*client_)),
      peer_(peer),
      clock_(std::move(clock)),
      message_limit_(message_limit) {}

PairingChannel::PairingChannel(std::shared_ptr<mesh::SignalingClient> client,
                               rt::BroadcastReceiver<mesh::SignalingEvent> events, proto::Uuid peer,
                               std::shared_ptr<rt::Clock> clock, rt::Clock::duration message_limit)
    : client_(std::move(client)),
      events_(std::move(events)),
      peer_(peer),
      clock_(std::move(clock)),
      message_limit_(message_limit) {}

// Success means that the client took the message, not that the peer received it; a silent peer
// shows up as a timeout in pairing_recv_message.
tl::expected<void, PairingError> pairing_send_message(PairingChannel& channel,
                                                      const JsonValue& message) {
  auto sent = mesh::signaling_send_signal(*channel.client_, channel.peer_, message);
  if (!sent) return tl::unexpected(PairingError::transport(sent.error().display()));
  return {};
}

boost::asio::awaitable<tl::expected<JsonValue, PairingError>> pairing_next_message(
    PairingChannel& channel) {
  for (;;) {
    auto received = co_await channel.events_.recv_shared();
    if (!received) {
      if (received.error().kind == rt::BroadcastRecvError::Kind::Lagged) {
        log::warn(kPairingPakeLogTarget, "signaling events lagged during PIN pairing",
                  {{"skipped", received.error().missed}});
        // The skipped events may have included the peer's message; in that case the wait ends at
        // the caller's deadline.
        continue;
      }
      co_return tl::unexpected(PairingError::transport("signaling connection closed"));
    }
    const auto* signal = std::get_if<mesh::signaling_event::Signal>(&(*received)->value());
    if (signal == nullptr || signal->from != channel.peer_) continue;
    // A connection that never proved the key it announced could speak for any device
    // id; only the peer's proven connection counts.
    if (!signal->from_possession_proven) continue;
    if (!is_pairing_message(signal->payload)) continue;
    // The payload is copied out, because the signal points into the received event, which is held
    // only for this round of the loop.
    co_return signal->payload;
  }
}

boost::asio::awaitable<tl::expected<JsonValue, PairingError>> pairing_recv_message(
    PairingChannel& channel, std::string_view expected_type) {
  // The deadline is set once for the whole wait, so skipped events do not extend it.
  auto next = co_await rt::run_until(*channel.clock_,
                                     rt::deadline_after(*channel.clock_, channel.message_limit_),
                                     pairing_next_message(channel));
  // The outer layer is empty when the deadline passed first; the inner one carries the channel's
  // own failure.
  if (!next) co_return tl::unexpected(PairingError::timeout());
  if (!*next) co_return tl::unexpected(next->error());
  const auto* type = (*next)->find("type");
  const auto* text = type == nullptr ? nullptr : type->as_string();
  // A pairing message out of turn ends the wait at once: with "pake_b" expected, a "pake_conf" is
  // Refused, not passed over.
  if (text == nullptr || *text != expected_type) co_return tl::unexpected(PairingError::refused());
  co_return std::move(**next);
}

}  // namespace orb::pairing
