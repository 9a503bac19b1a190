// The UDP datagram socket on loopback: a datagram given as a header and bytes leaves as
// one datagram, the header first, also inside a run the kernel segments (same peer, same
// size) and beside datagrams of other sizes or without a header.
#include "orb/mesh/quic/datagram_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "support/namespace_io_thread.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Turns a table of header and body sizes into filled buffers, sends them in one batch between two
// loopback sockets and compares what arrives, in order, with each header joined to its body.
// Failures inside the coroutine return an empty or short list, which cannot equal the expected
// one, as each case has at least one datagram.
struct Piece {
  std::size_t header;
  std::size_t bytes;
};

struct SplitCase {
  const char* name;
  std::vector<Piece> datagrams;
};

class UdpDatagramSocketPieces : public ::testing::TestWithParam<SplitCase> {};

TEST_P(UdpDatagramSocketPieces, EachDatagramArrivesAsItsHeaderAndBytes) {
  auto io = test::NamespaceIoThread::start("/proc/self/ns/net");
  ASSERT_TRUE(io) << io.error();
  // Each datagram's header and bytes, distinct by datagram and by piece.
  std::vector<Bytes> headers;
  std::vector<Bytes> bodies;
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < GetParam().datagrams.size(); ++i) {
    const auto& piece = GetParam().datagrams[i];
    // Datagram 1 of a {4, 1421} run is four bytes of 0x41, then 1421 of 0x81, so a swapped or
    // misplaced piece shows.
    headers.emplace_back(piece.header, static_cast<std::uint8_t>(0x40 + i));
    bodies.emplace_back(piece.bytes, static_cast<std::uint8_t>(0x80 + i));
    Bytes whole = headers.back();
    whole.insert(whole.end(), bodies.back().begin(), bodies.back().end());
    expected.push_back(std::move(whole));
  }
  const auto received = (*io)->run(
      [&]() -> asio::awaitable<std::vector<Bytes>> {
        const auto executor = co_await asio::this_coro::executor;
        const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
        auto sender = udp_datagram_socket_bind(executor, loopback);
        auto receiver = udp_datagram_socket_bind(executor, loopback);
        if (!sender || !receiver) co_return std::vector<Bytes>{};
        const auto target = *(*receiver)->local_address();
        std::vector<DatagramOut> out;
        for (std::size_t i = 0; i < headers.size(); ++i) out.push_back(DatagramOut{target, bodies[i], headers[i]});
        auto sent = (*sender)->send_batch(out);
        // There is no second send: the socket has to take the whole batch at once.
        if (!sent || *sent != out.size()) co_return std::vector<Bytes>{};
        std::vector<Bytes> in;
        // One receive may return only part of the batch. A lost datagram leaves this waiting until
        // the 10 s limit.
        while (in.size() < out.size()) {
          if (co_await (*receiver)->wait_readable()) break;
          auto batch = (*receiver)->receive_batch();
          if (!batch) break;
          for (const auto& datagram : *batch) in.emplace_back(datagram.bytes.begin(), datagram.bytes.end());
        }
        co_return in;
      }(),
      10s);
  EXPECT_EQ(received, expected);
}

// Kernel segmentation needs equal sizes, with only the last one shorter: 1004, 1004, 304 fits. The
// mixed case has 1200 bytes both as 0+1200 and 4+1196, equal in total but not in layout.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpDatagramSocketPieces,
    ::testing::Values(
        SplitCase{"one_with_a_header", {{4, 1200}}},
        SplitCase{"a_run_of_one_size", {{4, 1421}, {4, 1421}, {4, 1421}, {4, 1421}, {4, 1421}}},
        SplitCase{"a_run_ending_shorter", {{4, 1000}, {4, 1000}, {4, 300}}},
        SplitCase{"headers_beside_whole_datagrams", {{0, 1200}, {4, 1196}, {0, 1200}, {4, 90}}},
        SplitCase{"header_only", {{4, 0}, {0, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
