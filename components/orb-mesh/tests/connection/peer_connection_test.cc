// Peer connections: the transport label of every kind of connection, the send route of
// a target, and bytes through the three stream operations over TCP and the pipe.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_fixture.h"
#include "orb/mesh/connection/peer_connection.h"
#include "orb/rt/task_handle.h"

namespace orb::mesh::testing {
namespace {

// What run_to_end gives for a read or write of `count` bytes.
std::optional<ByteCountResult> counted(std::size_t count) {
  // Built from the count, so the result is a success value: an unfinished run, a failed operation
  // and a different count all compare unequal to it.
  return ByteCountResult(count);
}

using asio::ip::tcp;

// Fills the channel's task handle and ends as soon as it runs, so bytes in these tests move
// through the stream operations alone.
asio::awaitable<void> idle() {
  co_return;
}

// Takes the pipe end over completely: both halves go into the connection, so destroying or
// replacing the connection drops the whole end. The path is stored before the cell is moved in,
// because the local pointer is empty afterwards.
PeerConnection webrtc_connection(asio::io_context& context, DuplexEnd end, WebRtcPath path) {
  auto [read, write] = std::move(end).split();
  auto cell = webrtc_path_cell_new();
  cell->store(path);
  return PeerConnection{PeerConnection::WebRtc{
      WebRtcChannel{std::move(read), std::move(write), rt::spawn(context.get_executor(), idle()),
                    std::move(cell)}}};
}

// A connected loopback pair: the dialled side from `local` (any port) to a listener on
// `listen`.
struct LoopbackPair {
  tcp::socket dialled;
  tcp::socket accepted;
};

// The strings are taken by value because an awaitable starts only when it is awaited or spawned.
// By then a temporary made from the caller's literal would be gone, and a reference to it would
// dangle.
asio::awaitable<LoopbackPair> loopback_pair(std::string listen, std::string local) {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port. The real one is known only after the bind, which is
  // why the target is read back from the acceptor below.
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address(listen), 0));
  tcp::socket dialled(executor);
  const auto local_address = asio::ip::make_address(local);
  // The socket must be open in the family of `local` before it can be bound. Left to
  // async_connect, it would take the target's family and a source address of the system's
  // choosing.
  dialled.open(local_address.is_v4() ? tcp::v4() : tcp::v6());
  dialled.bind(tcp::endpoint(local_address, 0));
  auto target = acceptor.local_endpoint();
  if (local_address.is_v6() && target.address().is_v4()) {
    // A v6 socket reaching the v4 listener through its mapped form.
    target = tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()),
                           target.port());
  }
  // Connecting before accepting does not deadlock: the acceptor is already listening, so the
  // kernel completes the handshake and queues the connection until the accept picks it up.
  co_await dialled.async_connect(target, asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return LoopbackPair{std::move(dialled), std::move(accepted)};
}

TEST(PeerConnectionTransport, WebRtcFollowsItsPathCell) {
  asio::io_context context;
  struct Case {
    WebRtcPath path;
    const char* label;
  };
  for (const auto& c :
       {Case{WebRtcPath::Undecided, "webrtc"}, Case{WebRtcPath::Direct, "webrtc-direct"},
        Case{WebRtcPath::Relay, "webrtc-relay"}}) {
    auto [end, other] = duplex_pipe(16);
    const auto connection = webrtc_connection(context, std::move(end), c.path);
    EXPECT_EQ(peer_transport_label(peer_connection_transport(connection)), c.label);
  }
}

TEST(PeerConnectionTransport, WebRtcLabelChangesWhileTheConnectionLives) {
  asio::io_context context;
  auto [end, other] = duplex_pipe(16);
  const auto connection = webrtc_connection(context, std::move(end), WebRtcPath::Undecided);
  // A reference to the cell inside the connection, not a copy of its state. Storing through it
  // changes the label of a connection that is itself const, and Relay followed by Direct shows
  // that a decided path may still change.
  const auto& cell = std::get<PeerConnection::WebRtc>(connection.stream).channel.path;
  EXPECT_EQ(peer_connection_transport(connection), PeerTransport::WebRtc);
  cell->store(WebRtcPath::Relay);
  EXPECT_EQ(peer_connection_transport(connection), PeerTransport::WebRtcRelay);
  cell->store(WebRtcPath::Direct);
  EXPECT_EQ(peer_connection_transport(connection), PeerTransport::WebRtcDirect);
}

TEST(PeerConnectionTransport, TcpOverLoopbackIsTheRadioProxy) {
  asio::io_context context;
  struct Case {
    const char* listen;
    const char* local;
    const char* label;
  };
  for (const auto& c :
       {Case{"127.0.0.1", "127.0.0.1", "radio-proxy"},
        Case{"127.0.0.1", "127.0.0.2", "radio-proxy"}, Case{"::1", "::1", "radio-proxy"},
        Case{"127.0.0.1", "::", "radio-proxy"}}) {
    auto pair = run_to_end(context, loopback_pair(c.listen, c.local));
    ASSERT_TRUE(pair) << c.local;
    const PeerConnection dialled{PeerConnection::Tcp{std::move(pair->dialled)}};
    const PeerConnection accepted{PeerConnection::Tcp{std::move(pair->accepted)}};
    EXPECT_EQ(peer_transport_label(peer_connection_transport(dialled)), c.label) << c.local;
    EXPECT_EQ(peer_transport_label(peer_connection_transport(accepted)), c.label) << c.local;
  }
}

TEST(PeerConnectionTransport, TcpWithoutALocalAddressIsTcp) {
  asio::io_context context;
  // A socket that was never opened has no local endpoint to read, so the label must fall back to
  // plain TCP.
  const PeerConnection unopened{PeerConnection::Tcp{tcp::socket(context)}};
  EXPECT_EQ(peer_transport_label(peer_connection_transport(unopened)), "tcp");
}

TEST(PeerConnectionTransport, LabelsByIndex) {
  // The array follows the numeric values of PeerTransport, so reordering the enumerators fails
  // here as surely as renaming a label. A new transport needs an entry here and a higher loop
  // bound.
  const char* labels[] = {"tcp", "radio-proxy", "webrtc-direct", "webrtc-relay", "webrtc", "quic"};
  for (std::uint8_t index = 0; index < 6; ++index) {
    EXPECT_EQ(peer_transport_label(static_cast<PeerTransport>(index)), labels[index]);
  }
}

TEST(SendTargetRouteKind, PlatformQuicAndAddressesDecide) {
  struct Case {
    std::optional<std::string> platform;
    bool quic;
    std::size_t addresses;
    SendRoute route;
  };
  // QUIC wins over everything else. Without it, only the exact lower-case "web" with no address
  // gives BrowserOnly: one address is enough for StreamOnly, and "Web" or no platform at all
  // counts as any other device.
  for (const auto& c : {
           Case{"web", false, 1, SendRoute::StreamOnly},
           Case{"web", false, 0, SendRoute::BrowserOnly},
           Case{"web", true, 0, SendRoute::QuicCapable},
           Case{"web", true, 2, SendRoute::QuicCapable},
           Case{"Web", false, 0, SendRoute::StreamOnly},
           Case{"linux", false, 0, SendRoute::StreamOnly},
           Case{"linux", true, 1, SendRoute::QuicCapable},
           Case{std::nullopt, false, 0, SendRoute::StreamOnly},
           Case{std::nullopt, true, 0, SendRoute::QuicCapable},
       }) {
    DiscoveredDevice device;
    device.platform = c.platform;
    device.quic = c.quic;
    device.addresses.assign(c.addresses, socket_address("198.18.0.12", 40000));
    EXPECT_EQ(send_target_route_kind(device), c.route)
        << c.platform.value_or("(none)") << " " << c.quic << " " << c.addresses;
  }
}

// Sends `text` from one connection and reads it on the other, then ends the stream.
asio::awaitable<std::string> exchange(PeerConnection& from, PeerConnection& to, std::string text) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
  // A write may take only part of the span, so the rest is offered again. All writing is done
  // before any reading starts, so the text must fit into what the transport buffers, or the write
  // would wait for a reader that has not begun.
  while (!rest.empty()) {
    auto written = co_await peer_stream_poll_write(from, rest);
    if (!written) co_return "write failed: " + written.error().message();
    rest = rest.subspan(*written);
  }
  if (auto flushed = co_await peer_stream_poll_flush(from); !flushed) co_return "flush failed";
  std::string received;
  // Three bytes are fewer than any text used here, so each one takes several reads: "offer frame"
  // has 11 bytes and needs at least four.
  std::array<std::uint8_t, 3> buffer{};
  // Stops at the expected length instead of waiting for the end of the stream, which leaves both
  // connections open for a reply. A zero read ends the loop early, and the short text then fails
  // the caller's comparison.
  while (received.size() < text.size()) {
    auto count = co_await peer_stream_poll_read(to, buffer);
    if (!count) co_return "read failed: " + count.error().message();
    if (*count == 0) break;
    received.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  co_return received;
}

asio::awaitable<ByteCountResult> read_once(PeerConnection& connection) {
  std::array<std::uint8_t, 8> buffer{};
  co_return co_await peer_stream_poll_read(connection, buffer);
}

TEST(PeerStream, TcpCarriesBytesBothWaysAndEndsWithAZeroRead) {
  asio::io_context context;
  auto pair = run_to_end(context, loopback_pair("127.0.0.1", "127.0.0.1"));
  ASSERT_TRUE(pair);
  PeerConnection dialled{PeerConnection::Tcp{std::move(pair->dialled)}};
  PeerConnection accepted{PeerConnection::Tcp{std::move(pair->accepted)}};
  EXPECT_EQ(run_to_end(context, exchange(dialled, accepted, "offer frame")), "offer frame");
  EXPECT_EQ(run_to_end(context, exchange(accepted, dialled, "accept")), "accept");
  // Both directions have been read to the last byte, so the close arrives as an orderly end and
  // not as a reset caused by unread data.
  std::get<PeerConnection::Tcp>(dialled.stream).socket.close();
  EXPECT_EQ(run_to_end(context, read_once(accepted)), counted(0));
}

TEST(PeerStream, WebRtcCarriesBytesThroughThePipeAndEndsWithAZeroRead) {
  asio::io_context context;
  auto [near, far] = duplex_pipe(16);
  PeerConnection first = webrtc_connection(context, std::move(near), WebRtcPath::Direct);
  PeerConnection second = webrtc_connection(context, std::move(far), WebRtcPath::Direct);
  EXPECT_EQ(run_to_end(context, exchange(first, second, "abcd")), "abcd");
  EXPECT_EQ(run_to_end(context, exchange(second, first, "tiny")), "tiny");
  first = PeerConnection{PeerConnection::Tcp{tcp::socket(context)}};  // the pipe end goes
  EXPECT_EQ(run_to_end(context, read_once(second)), counted(0));
}

}  // namespace
}  // namespace orb::mesh::testing
