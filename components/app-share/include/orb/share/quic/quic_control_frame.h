// The frames on a QUIC transfer's control stream. A control frame is a 13-byte header,
// integers little-endian,
//
//   offset 0  4 bytes magic "QTFR"
//          4  u16     protocol version, always 9 (as in stream frames)
//          6  u16     framing revision, always 2
//          8  u8      kind (ControlKind; not checked by the reader)
//          9  u32     payload length, at most 16 MiB
//
// followed by the payload. A peer on another protocol version or framing revision
// is refused with VersionMismatch before its payload is read; an oversized payload
// (over 16 MiB, or over 512 bytes for any kind but a manifest) is Protocol on both
// sides (the writer refuses it before writing anything). The payload buffer grows as
// the bytes arrive, never to the declared length ahead of them. After
// any read failure the stream's position is unknown and it is not read again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/rt/clock.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

enum class ControlKind : std::uint8_t {
  Manifest = 0,
  Cancel = 1,
  Accept = 2,
  Reject = 3,
  VersionRefusal = 4,
  AlreadyDelivered = 5,
  // The receiver cannot take the batch: "{failure code}\n{text}" (quic_refusal_encode).
  Refused = 6,
};

inline constexpr std::uint16_t kControlFramingRevision = 2;
inline constexpr std::size_t kControlHeaderLen = 13;
inline constexpr std::uint64_t kMaxControlPayload = 16777216;
// Every kind but Manifest travels empty.
inline constexpr std::uint64_t kMaxSmallControlPayload = 512;

// The largest payload a control frame of `kind` may carry: kMaxControlPayload for a
// Manifest, kMaxSmallControlPayload for any other kind (unknown ones included).
std::uint64_t control_payload_limit(std::uint8_t kind);

// The payload of a Refused frame and its reading; a code this build does not know reads
// as "unknown".
std::vector<std::uint8_t> quic_refusal_encode(const ShareError& error);
ShareError quic_refusal_decode(std::span<const std::uint8_t> payload);

struct ControlFrame {
  std::uint8_t kind = 0;  // as received
  std::vector<std::uint8_t> payload;
  bool operator==(const ControlFrame&) const = default;
};

// The header, then the payload, each written completely; the stream is neither
// flushed nor finished. A payload above 16 MiB is Protocol "control frame of {}
// bytes exceeds the {}-byte limit" with nothing written; a failed write is Io, one
// that takes nothing Io of kind WriteZero.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_control_frame_write(
    QuicSendHalf& stream, std::uint8_t kind, std::span<const std::uint8_t> payload);

// One frame. With a limit, the header and the payload each get a fresh deadline of
// that length from the start of their own read.
boost::asio::awaitable<tl::expected<ControlFrame, ShareError>> quic_control_frame_read(
    QuicRecvHalf& stream, rt::Clock& clock, std::optional<rt::Clock::duration> limit);

// The manifest as a control payload, in a vector allocated once at its exact size.
std::vector<std::uint8_t> control_payload_encode(const Manifest& manifest);

}  // namespace orb::share
