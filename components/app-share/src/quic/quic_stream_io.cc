/*
 * Reads fixed-length fields from a QUIC stream and turns the ways this can fail into ShareError
 * values. The three public readers all rest on read_exact_labelled, adding a deadline, a cancel
 * token on top of that deadline, or a record of how long the read has waited. A last function
 * waits a bounded time for sent data to be acknowledged.
 */
#include "orb/share/quic/quic_stream_io.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "orb/log/log.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

namespace asio = boost::asio;

namespace {

// A peer that reset the stream cancelled the file.
tl::expected<void, ShareError> peer_reset_as_cancel(tl::expected<void, ShareError> read) {
  // The kind is tested first, so io_error is only asked of an Io error. Success and other errors
  // pass through unchanged.
  if (!read && read.error().kind() == ShareError::Kind::Io &&
      read.error().io_error().kind() == proto::IoErrorKind::ConnectionReset) {
    log::debug(kQuicAdapterLogTarget, "the peer reset the file stream — cancelled",
               {{"error", read.error().io_error().display()}});
    return tl::unexpected(ShareError::cancelled_by_peer());
  }
  return read;
}

asio::awaitable<tl::expected<void, ShareError>> read_exact_labelled(
    QuicRecvHalf& stream, std::span<std::uint8_t> destination, std::string_view label) {
  auto read = co_await read_exact(stream, destination);
  if (!read) co_return tl::unexpected(ShareError::io(std::move(read.error())));
  if (*read == ExactRead::Ended) {
    co_return tl::unexpected(
        ShareError::connection_lost(fmt::format("the stream ended while reading {}", label)));
  }
  co_return tl::expected<void, ShareError>{};
}

}  // namespace

// One deadline covers the whole field, however many pieces it arrives in; without a limit there is
// none. An empty destination succeeds without touching the stream.
asio::awaitable<tl::expected<void, ShareError>> quic_read_exact_timed(
    QuicRecvHalf& stream, std::span<std::uint8_t> destination, rt::Clock& clock,
    std::optional<rt::Clock::duration> limit, std::string_view label) {
  if (destination.empty()) co_return tl::expected<void, ShareError>{};
  const auto deadline = limit ? rt::deadline_after(clock, *limit) : std::nullopt;
  auto read =
      co_await rt::run_until(clock, deadline, read_exact_labelled(stream, destination, label));
  // An empty outer result means the time ran out; otherwise it holds the read's own success or
  // error.
  if (!read) {
    co_return tl::unexpected(
        ShareError::connection_lost(fmt::format("timed out reading {}", label)));
  }
  co_return std::move(*read);
}

asio::awaitable<tl::expected<void, ShareError>> quic_read_exact_or_cancel(
    QuicRecvHalf& stream, std::span<std::uint8_t> destination, std::string_view label,
    const rt::CancelToken& token, rt::Clock& clock) {
  // A token that is already cancelled wins before anything is read from the stream.
  if (token.is_cancelled()) co_return tl::unexpected(ShareError::cancelled());
  auto read = co_await rt::run_unless_cancelled(
      token, quic_read_exact_timed(stream, destination, clock, kQuicFieldReadLimit, label));
  if (!read) co_return tl::unexpected(ShareError::cancelled());
  co_return peer_reset_as_cancel(std::move(*read));
}

asio::awaitable<tl::expected<void, ShareError>> quic_read_exact_watched(
    QuicRecvHalf& stream, std::span<std::uint8_t> destination, std::string_view label,
    ReadWait& wait, rt::Clock& clock) {
  if (destination.empty()) co_return tl::expected<void, ShareError>{};
  // since is set only while the read is pending and is reset on failure too, so whoever holds wait
  // can tell how long it has lasted.
  wait = ReadWait{clock.now(), label};
  auto read = co_await read_exact_labelled(stream, destination, label);
  wait.since.reset();
  co_return peer_reset_as_cancel(std::move(read));
}

asio::awaitable<void> quic_linger_acknowledged(QuicSendHalf& send, rt::Clock& clock,
                                               rt::Clock::duration limit) {
  // Gives the void wait a value for run_until to return. The caller cannot tell an acknowledgement
  // from a timeout.
  auto wait = [](QuicSendHalf& half) -> asio::awaitable<bool> {
    co_await half.wait_acknowledged();
    co_return true;
  };
  (void)co_await rt::run_until(clock, rt::deadline_after(clock, limit), wait(send));
}

}  // namespace orb::share
