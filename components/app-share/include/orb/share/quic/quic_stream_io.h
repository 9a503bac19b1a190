// What both sides of a QUIC transfer do with their stream halves alike: the guarded
// exact reads of fixed-size fields, the wait for the peer's acknowledgement before a
// finished half is let go, and how many file streams run at once. The reads never leave
// a field half read: after any failure the stream's position is unknown and it is not
// read again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/core/share_error.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/transfer/read_stall.h"

namespace orb::share {

// Per-file operations running at once on each side of a QUIC batch.
inline constexpr std::size_t kQuicFileConcurrency = 8;

inline constexpr std::chrono::seconds kQuicFieldReadLimit{60};

// Fills the whole destination. The stream ending first is ConnectionLost "the stream
// ended while reading {label}"; the deadline (now + limit, fixed at the start)
// passing first is ConnectionLost "timed out reading {label}"; other read failures
// are Io with their kind kept, so a reset by the peer stays recognisable.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_read_exact_timed(
    QuicRecvHalf& stream, std::span<std::uint8_t> destination, rt::Clock& clock,
    std::optional<rt::Clock::duration> limit, std::string_view label);

// The receiver's read of a file stream's fixed-size fields: the transfer's token
// against quic_read_exact_timed with a 60 s limit, the token looked at first. A set
// token is Cancelled, before anything is read when it is already set; a peer that
// reset the stream is Cancelled too, logged at DEBUG "the peer reset the file
// stream — cancelled". Every other outcome passes unchanged.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_read_exact_or_cancel(
    QuicRecvHalf& stream, std::span<std::uint8_t> destination, std::string_view label,
    const rt::CancelToken& token, rt::Clock& clock);

// The same read with no race of its own, for a phase whose tokens and stall limit one
// watch covers (read_stall_watch): `wait` names this read while it waits on the peer.
// An empty destination reads nothing; a reset is Cancelled as above.
boost::asio::awaitable<tl::expected<void, ShareError>> quic_read_exact_watched(
    QuicRecvHalf& stream, std::span<std::uint8_t> destination, std::string_view label,
    ReadWait& wait, rt::Clock& clock);

// Until the peer acknowledged the finished half, stopped it or the connection went, at
// most `limit`.
boost::asio::awaitable<void> quic_linger_acknowledged(QuicSendHalf& send, rt::Clock& clock,
                                                      rt::Clock::duration limit);

}  // namespace orb::share
