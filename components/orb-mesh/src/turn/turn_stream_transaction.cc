/*
 * Sends one TURN request over a TLS stream and waits for the message that carries the same
 * transaction id. Received bytes collect in the stream's buffer, the frame splitter takes whole
 * messages out of it, and a message with another id is dropped. The buffer belongs to the stream
 * and not to the call, so bytes that follow the answer are there for the next transaction. The
 * wait limit covers reading alone and starts once the send is done.
 */
#include "orb/mesh/turn/turn_stream_transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_closed_by_peer(const boost::system::error_code& ec) {
  // A relay that closes without a TLS close_notify ends the stream just the same.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

TurnAnswer recv_failed(std::string_view reason) {
  return tl::unexpected(MeshError::web_socket(fmt::format("TURN recv failed: {}", reason)));
}

}  // namespace

// The TLS stream is built from the member, because the move has already emptied the parameter.
// This needs context to be declared before tls in the class, and the pointer passed in must not be
// null.
RelayStream::RelayStream(const asio::any_io_executor& executor,
                         std::shared_ptr<asio::ssl::context> tls_context)
    : context(std::move(tls_context)), tls(executor, *context) {}

asio::awaitable<TurnAnswer> turn_stream_transaction(RelayStream& stream, rt::Clock& clock,
                                                    std::vector<std::uint8_t> request) {
  if (request.size() < stun::kHeaderSize) {
    co_return tl::unexpected(MeshError::web_socket("TURN request is not a STUN message"));
  }
  auto [write_error, written] =
      co_await asio::async_write(stream.tls, asio::buffer(request), kTuple);
  // A short write without an error is turned into eof, so that it takes the same failure path as a
  // real send error.
  if (!write_error && written != request.size()) write_error = asio::error::eof;
  if (write_error) {
    co_return tl::unexpected(
        MeshError::web_socket(fmt::format("TURN send failed: {}", write_error.message())));
  }
  // This is a view into request, which the coroutine holds by value, so it stays valid across each
  // suspension below.
  const auto transaction_id = std::span<const std::uint8_t>(request).subspan(8, 12);
  const auto deadline = clock.now() + kTurnStreamWait;
  // Buffered bytes are tried before the socket is read, since an earlier read may already have
  // brought the whole answer.
  while (true) {
    auto split = stun::turn_stream_frame_split(stream.buffer);
    if (auto* broken = std::get_if<stun::TurnStreamOutOfFrame>(&split)) {
      co_return recv_failed(broken->text());
    }
    if (auto* message = std::get_if<stun::TurnStreamMessage>(&split)) {
      const auto& bytes = message->bytes;
      if (bytes.size() >= stun::kHeaderSize &&
          std::equal(transaction_id.begin(), transaction_id.end(), bytes.begin() + 8)) {
        co_return std::move(message->bytes);
      }
      log::trace(kTurnSocketLogTarget, "ignoring a relay message with a mismatched transaction id");
      continue;
    }
    if (clock.now() >= deadline) co_return tl::unexpected(MeshError::timeout());
    std::vector<std::uint8_t> chunk(kTurnStreamReadChunk, 0);
    auto read = co_await (stream.tls.async_read_some(asio::buffer(chunk), kTuple) ||
                          clock.sleep_until(deadline));
    if (read.index() == 1) co_return tl::unexpected(MeshError::timeout());
    const auto [read_error, length] = std::get<0>(read);
    if (is_closed_by_peer(read_error) || (!read_error && length == 0)) {
      co_return recv_failed("the relay closed the connection");
    }
    if (read_error) co_return recv_failed(read_error.message());
    // Only the first length bytes came from the relay; the rest of the chunk is zero filler and
    // would break the framing.
    stream.buffer.insert(stream.buffer.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

}  // namespace orb::mesh
