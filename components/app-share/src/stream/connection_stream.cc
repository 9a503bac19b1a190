/*
 * Turns an established peer connection, WebRTC or TCP, into one owned PeerStream plus the facts
 * needed to name its transport. `connection_stream_new` picks the adapter by the connection's
 * variant and, when given a counter, wraps it in a stream that adds up the bytes written. Reads
 * and flushes pass through that wrapper uncounted. The label is worked out on each call, because a
 * WebRTC path may still be undecided when the stream is built.
 */
#include "stream/connection_stream.h"

#include "orb/share/stream/socket_peer_stream.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;

// A WebRTC data channel's halves as a PeerStream. The event loop's pipe reports a
// vanished peer as broken_pipe on writes and end-of-stream on reads.
class WebRtcPeerStream final : public PeerStream {
 public:
  explicit WebRtcPeerStream(mesh::WebRtcChannel channel) : channel_(std::move(channel)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override {
    auto read = co_await channel_.read.read_some(destination);
    if (!read) co_return tl::unexpected(io_error_from_socket(read.error()));
    co_return *read;
  }
  // The gathered writes are not overridden here, so PeerStream's own versions serve this stream.
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> source) override {
    auto written = co_await channel_.write.write_some(source);
    if (!written) co_return tl::unexpected(io_error_from_socket(written.error()));
    co_return *written;
  }
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override {
    return channel_.read.try_read_some(destination);
  }
  asio::awaitable<IoResult<void>> flush() override {
    auto flushed = co_await channel_.write.flush();
    if (!flushed) co_return tl::unexpected(io_error_from_socket(flushed.error()));
    co_return IoResult<void>{};
  }

 private:
  mesh::WebRtcChannel channel_;
};

// Adds what the inner stream took of every write to the counter.
class CountingPeerStream final : public PeerStream {
 public:
  // Both pointers must be non-null, since they are used without a check; `connection_stream_new`
  // adds this layer only when it has a counter.
  CountingPeerStream(std::unique_ptr<PeerStream> inner,
                     std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override {
    return inner_->read(destination);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> source) override {
    auto written = co_await inner_->write(source);
    // Only accepted bytes count: if 600 of 1000 are taken, 600 is added, and the other 400 when
    // the caller writes them again. Relaxed order is enough for a running total that guards no
    // other data.
    if (written) counter_->fetch_add(*written, std::memory_order_relaxed);
    co_return written;
  }
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override {
    return inner_->try_read(destination);
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  // Forwarded so that the inner stream's own gathered write is used and its bytes are counted
  // here.
  asio::awaitable<IoResult<std::size_t>> write_gather(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
    auto written = co_await inner_->write_gather(first, second);
    if (written) counter_->fetch_add(*written, std::memory_order_relaxed);
    co_return written;
  }
  IoResult<std::optional<std::size_t>> try_write_gather(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
    auto written = inner_->try_write_gather(first, second);
    // The second test asks whether the optional holds a count, not whether the count is above
    // zero; a write that would have to wait adds nothing.
    if (written && *written) counter_->fetch_add(**written, std::memory_order_relaxed);
    return written;
  }

 private:
  std::unique_ptr<PeerStream> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace

std::unique_ptr<PeerStream> webrtc_peer_stream_new(mesh::WebRtcChannel channel) {
  return std::make_unique<WebRtcPeerStream>(std::move(channel));
}

std::string ConnectionStream::label() const {
  if (!webrtc) return std::string(mesh::peer_transport_label(tcp_transport));
  // A missing path cell is treated like a path not yet decided, which ends in the plain WebRTC
  // label.
  const auto current = path ? path->load(std::memory_order_relaxed) : mesh::WebRtcPath::Undecided;
  switch (current) {
    case mesh::WebRtcPath::Direct:
      return std::string(mesh::peer_transport_label(mesh::PeerTransport::WebRtcDirect));
    case mesh::WebRtcPath::Relay:
      return std::string(mesh::peer_transport_label(mesh::PeerTransport::WebRtcRelay));
    case mesh::WebRtcPath::Undecided:
      break;
  }
  return std::string(mesh::peer_transport_label(mesh::PeerTransport::WebRtc));
}

ConnectionStream connection_stream_new(mesh::PeerConnection connection,
                                       std::shared_ptr<std::atomic<std::uint64_t>> wire_bytes) {
  ConnectionStream out;
  if (auto* webrtc = std::get_if<mesh::PeerConnection::WebRtc>(&connection.stream)) {
    out.webrtc = true;
    // Taken before the next line moves the channel away; `label` reads this cell later.
    out.path = webrtc->channel.path;
    out.stream = webrtc_peer_stream_new(std::move(webrtc->channel));
  } else {
    // The transport is read while the connection is still whole, before its socket is moved out.
    out.tcp_transport = mesh::peer_connection_transport(connection);
    out.stream = std::make_unique<TcpPeerStream>(
        std::move(std::get<mesh::PeerConnection::Tcp>(connection.stream).socket));
  }
  if (wire_bytes) {
    out.stream = std::make_unique<CountingPeerStream>(std::move(out.stream), std::move(wire_bytes));
  }
  return out;
}

}  // namespace orb::share
