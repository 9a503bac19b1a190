/*
 * Passes reads, writes and finish on to the underlying stream and returns its results unchanged;
 * only the acknowledgement wait goes through a separate mesh function.
 */
#include "orb/share/quic/quic_stream_halves.h"

namespace orb::share {

boost::asio::awaitable<IoResult<std::size_t>> QuicStreamSendHalf::write(
    std::span<const std::uint8_t> source) {
  co_return co_await stream_->write(source);
}

boost::asio::awaitable<IoResult<void>> QuicStreamSendHalf::write_owned(
    std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
  // Hands on this frame's share of the buffer instead of adding another.
  co_return co_await stream_->write_owned(std::move(owner), bytes);
}

boost::asio::awaitable<void> QuicStreamSendHalf::wait_acknowledged() {
  co_await mesh::quic_wait_stream_acknowledged(*stream_);
}

boost::asio::awaitable<IoResult<void>> QuicStreamSendHalf::finish() {
  co_return co_await stream_->finish();
}

boost::asio::awaitable<IoResult<std::size_t>> QuicStreamRecvHalf::read(
    std::span<std::uint8_t> destination) {
  co_return co_await stream_->read(destination);
}

}  // namespace orb::share
