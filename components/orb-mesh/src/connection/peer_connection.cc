// Byte-stream operations, transport labels and send routes of peer connections.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "orb/mesh/connection/peer_connection.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;

// Merges several lambdas into one callable, so std::visit can pick the handler by the type of the
// stored alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A cancelled read or write ends the task there, as every other wait does; end of
// stream is a read of 0 bytes.
ByteCountResult byte_count(const boost::system::error_code& error, std::size_t count) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  // Has to be tested before the general error case, or an ordinary end of stream would be reported
  // as a failure.
  if (error == asio::error::eof) return 0;
  if (error) return tl::unexpected(error);
  return count;
}

bool is_loopback_local(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

}  // namespace

// May deliver fewer bytes than the buffer holds. Pass a buffer that is not empty: a count of 0
// means end of stream, and a zero-length read could not be told from it. as_tuple hands the error
// back as a value, so byte_count decides what is thrown and what is returned.
asio::awaitable<ByteCountResult> peer_stream_poll_read(PeerConnection& connection,
                                                       std::span<std::uint8_t> buffer) {
  if (auto* tcp = std::get_if<PeerConnection::Tcp>(&connection.stream)) {
    auto [error, count] = co_await tcp->socket.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    co_return byte_count(error, count);
  }
  co_return co_await std::get<PeerConnection::WebRtc>(connection.stream)
      .channel.read.read_some(buffer);
}

// May accept just a part of `bytes`, so callers have to go on with the rest until all of it is
// written.
asio::awaitable<ByteCountResult> peer_stream_poll_write(PeerConnection& connection,
                                                        std::span<const std::uint8_t> bytes) {
  if (auto* tcp = std::get_if<PeerConnection::Tcp>(&connection.stream)) {
    auto [error, count] = co_await tcp->socket.async_write_some(
        asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    co_return byte_count(error, count);
  }
  co_return co_await std::get<PeerConnection::WebRtc>(connection.stream)
      .channel.write.write_some(bytes);
}

// TCP writes above go straight to the socket with no buffer in between, so there is nothing to
// flush and success is immediate.
asio::awaitable<tl::expected<void, boost::system::error_code>> peer_stream_poll_flush(
    PeerConnection& connection) {
  if (auto* webrtc = std::get_if<PeerConnection::WebRtc>(&connection.stream)) {
    co_return co_await webrtc->channel.write.flush();
  }
  co_return tl::expected<void, boost::system::error_code>{};
}

// There is no default case, which lets the compiler warn when an enumerator is added without a
// label. The last return covers values outside the enumeration.
std::string_view peer_transport_label(PeerTransport transport) {
  switch (transport) {
    case PeerTransport::Tcp:
      return "tcp";
    case PeerTransport::RadioProxy:
      return "radio-proxy";
    case PeerTransport::WebRtcDirect:
      return "webrtc-direct";
    case PeerTransport::WebRtcRelay:
      return "webrtc-relay";
    case PeerTransport::WebRtc:
      return "webrtc";
    case PeerTransport::Quic:
      return "quic";
  }
  return "tcp";
}

// A TCP stream is told apart by its local address: loopback means the radio proxy. If the address
// cannot be read, plain TCP is reported. The WebRTC path may change while connected, so the label
// holds for this moment only; a relaxed load is enough because no other data is read on the
// strength of it.
PeerTransport peer_connection_transport(const PeerConnection& connection) {
  return std::visit(Overloaded{
                        [](const PeerConnection::Tcp& tcp) {
                          boost::system::error_code error;
                          const auto local = tcp.socket.local_endpoint(error);
                          if (error) return PeerTransport::Tcp;
                          return is_loopback_local(local.address()) ? PeerTransport::RadioProxy
                                                                    : PeerTransport::Tcp;
                        },
                        [](const PeerConnection::WebRtc& webrtc) {
                          switch (webrtc.channel.path->load(std::memory_order_relaxed)) {
                            case WebRtcPath::Direct:
                              return PeerTransport::WebRtcDirect;
                            case WebRtcPath::Relay:
                              return PeerTransport::WebRtcRelay;
                            case WebRtcPath::Undecided:
                              break;
                          }
                          return PeerTransport::WebRtc;
                        },
                    },
                    connection.stream);
}

// A web device with QUIC falls through to the last line and is treated like any other. Without
// QUIC, a known address decides whether a stream is possible or just the browser route remains.
SendRoute send_target_route_kind(const DiscoveredDevice& device) {
  if (device.platform == "web" && !device.quic) {
    return device.addresses.empty() ? SendRoute::BrowserOnly : SendRoute::StreamOnly;
  }
  return device.quic ? SendRoute::QuicCapable : SendRoute::StreamOnly;
}

}  // namespace orb::mesh
