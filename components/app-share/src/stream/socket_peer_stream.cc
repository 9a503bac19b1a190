/*
 * Adapts an asio stream socket, TCP or Unix-domain, to PeerStream, with awaited calls and
 * immediate `try_` calls. Both kinds report a byte count, which may be less than was asked, so the
 * caller goes on from there. End of stream is a read of 0, and other socket errors pass through
 * `io_error_from_socket`. Cancellation leaves the awaited calls as an exception, while an
 * immediate call that would have to wait returns an empty optional.
 */
#include "orb/share/stream/socket_peer_stream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orb::share {

namespace asio = boost::asio;

proto::IoError io_error_from_socket(const boost::system::error_code& error) {
  // Tested first because asio keeps eof in a category of its own, where the value is not an errno.
  if (error == asio::error::eof) return proto::IoError::of_kind(proto::IoErrorKind::UnexpectedEof);
  // Only these two categories carry errno values; a number from another category would be misread,
  // so its message text is kept instead.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category()) {
    return proto::IoError::from_errno(error.value());
  }
  return proto::IoError::with_text(proto::IoErrorKind::Other, error.message());
}

namespace {

// A cancelled operation ends by throwing, as every stream does: a wait that cancelled it
// (a deadline, a cancel token) must not take the cancellation for the peer's failure.
void throw_if_cancelled(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

}  // namespace

template <class Protocol>
SocketPeerStream<Protocol>::SocketPeerStream(Socket socket) : socket_(std::move(socket)) {
  // Only the synchronous try_read and try_write_gather see this; the waiting operations
  // are unaffected.
  boost::system::error_code ignored;
  // Without this mode the immediate calls would block the calling thread instead of reporting
  // `would_block`.
  socket_.non_blocking(true, ignored);
}

template <class Protocol>
asio::awaitable<IoResult<std::size_t>> SocketPeerStream<Protocol>::read(
    std::span<std::uint8_t> destination) {
  // A 0 for an empty buffer looks the same as end of stream, so a caller that watches for the end
  // must pass a non-empty one.
  if (destination.empty()) co_return 0;
  // `as_tuple` delivers the error as a value instead of throwing it, so that only cancellation is
  // thrown below.
  auto [error, count] = co_await socket_.async_read_some(
      asio::buffer(destination.data(), destination.size()), asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(error);
  // An orderly close is a normal result here, so it must be caught before the mapping turns it
  // into UnexpectedEof.
  if (error == asio::error::eof) co_return 0;
  if (error) co_return tl::unexpected(io_error_from_socket(error));
  co_return count;
}

template <class Protocol>
asio::awaitable<IoResult<std::size_t>> SocketPeerStream<Protocol>::write(
    std::span<const std::uint8_t> source) {
  if (source.empty()) co_return 0;
  auto [error, count] = co_await socket_.async_write_some(
      asio::buffer(source.data(), source.size()), asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(error);
  if (error) co_return tl::unexpected(io_error_from_socket(error));
  co_return count;
}

template <class Protocol>
asio::awaitable<IoResult<std::size_t>> SocketPeerStream<Protocol>::write_gather(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  if (first.empty() && second.empty()) co_return 0;
  // The array only points at the caller's bytes, which must stay valid until the write completes.
  // The count runs over both parts: with 40 and 1000 bytes, a result of 540 means all of `first`
  // and 500 bytes of `second` were taken.
  const std::array<asio::const_buffer, 2> parts{asio::buffer(first.data(), first.size()),
                                                asio::buffer(second.data(), second.size())};
  auto [error, count] =
      co_await socket_.async_write_some(parts, asio::as_tuple(asio::use_awaitable));
  throw_if_cancelled(error);
  if (error) co_return tl::unexpected(io_error_from_socket(error));
  co_return count;
}

template <class Protocol>
IoResult<std::optional<std::size_t>> SocketPeerStream<Protocol>::try_write_gather(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  if (first.empty() && second.empty()) return std::optional<std::size_t>(0);
  const std::array<asio::const_buffer, 2> parts{asio::buffer(first.data(), first.size()),
                                                asio::buffer(second.data(), second.size())};
  boost::system::error_code error;
  const std::size_t count = socket_.write_some(parts, error);
  // An empty optional means nothing was taken and the caller may wait or try later; it is neither
  // an error nor a count of 0.
  if (error == asio::error::would_block || error == asio::error::try_again) {
    return std::optional<std::size_t>();
  }
  if (error) return tl::unexpected(io_error_from_socket(error));
  return std::optional<std::size_t>(count);
}

template <class Protocol>
IoResult<std::optional<std::size_t>> SocketPeerStream<Protocol>::try_read(
    std::span<std::uint8_t> destination) {
  if (destination.empty()) return std::optional<std::size_t>(0);
  boost::system::error_code error;
  const std::size_t count =
      socket_.read_some(asio::buffer(destination.data(), destination.size()), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    return std::optional<std::size_t>();
  }
  // Here 0 means the peer has closed, as in `read`, while the empty optional above means no data
  // has come yet.
  if (error == asio::error::eof) return std::optional<std::size_t>(0);
  if (error) return tl::unexpected(io_error_from_socket(error));
  return std::optional<std::size_t>(count);
}

template <class Protocol>
asio::awaitable<IoResult<void>> SocketPeerStream<Protocol>::flush() {
  // Nothing is buffered in this class: bytes a write has counted are already with the kernel.
  co_return IoResult<void>{};
}

// The member templates are defined in this source file, so each protocol in use must be
// instantiated here or its users will not link.
template class SocketPeerStream<asio::ip::tcp>;
template class SocketPeerStream<asio::local::stream_protocol>;

}  // namespace orb::share
