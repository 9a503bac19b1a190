// The datagram edge under a QUIC endpoint: batches of datagrams in and out without
// waiting, and waits for readability and writability. A real UDP socket sends and
// receives whole batches per system call (sendmmsg, recvmmsg) and lets the kernel
// split and join same-sized runs (GSO, GRO) where it accepts them; an in-memory pair
// links two endpoints in one process, with loss and delay for tests.
//
// A socket is used from one executor only. A failed batch call is a local fault of the
// socket (the endpoint above drops that batch and goes on); "would block" is not a
// failure but an empty or short batch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace orb::mesh {

struct DatagramOut {
  boost::asio::ip::udp::endpoint peer;
  std::span<const std::uint8_t> bytes;
  // Goes out in front of `bytes` in the same datagram, as a piece of its own (a relay's
  // frame header before the QUIC bytes, neither copied).
  std::span<const std::uint8_t> header = {};

  std::size_t size() const { return header.size() + bytes.size(); }
};

// A received datagram; its bytes stay valid until the socket's next receive_batch.
struct DatagramIn {
  boost::asio::ip::udp::endpoint peer;
  std::span<const std::uint8_t> bytes;
};

// Counters for benchmarks: how many datagrams each kind of call moved.
struct DatagramStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t send_calls = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t receive_calls = 0;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  virtual tl::expected<boost::asio::ip::udp::endpoint, std::error_code> local_address() const = 0;
  // What is there now, up to the socket's batch size; empty when nothing is.
  virtual tl::expected<std::span<const DatagramIn>, std::error_code> receive_batch() = 0;
  // Sends from the front of `datagrams`; how many went (0 when the socket would block).
  virtual tl::expected<std::size_t, std::error_code> send_batch(
      std::span<const DatagramOut> datagrams) = 0;
  // Ends when a receive may find something, or with operation_aborted once closed.
  virtual boost::asio::awaitable<std::error_code> wait_readable() = 0;
  virtual boost::asio::awaitable<std::error_code> wait_writable() = 0;
  // Ends the pending waits; later calls fail.
  virtual void close() = 0;
  virtual DatagramStats stats() const = 0;
  // The system's descriptor of a socket that has one (a UDP socket); -1 otherwise.
  virtual int native_handle() const { return -1; }
};

// What a UDP socket asks the kernel for, each way. The default buffers hold a few
// hundred datagrams; a receiver that falls behind for a moment then drops whole GRO runs,
// which the sender reads as congestion. The system caps the request (net.core.rmem_max
// and wmem_max); a refusal leaves the default and is only logged.
inline constexpr std::size_t kUdpSocketBuffer = std::size_t{4} << 20;

// A UDP socket bound to `address` on `executor` (port 0 lets the system choose).
tl::expected<std::unique_ptr<DatagramSocket>, std::error_code> udp_datagram_socket_bind(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& address,
    std::size_t batch_datagrams = 64, std::size_t socket_buffer = kUdpSocketBuffer);

// What a link between the two sockets of a memory pair does to each datagram.
struct MemoryLinkFaults {
  double loss = 0.0;                        // share of datagrams dropped, 0 to 1
  std::chrono::milliseconds delay{0};       // added to every datagram's trip
  std::uint64_t seed = 1;                   // of the loss draw, so runs repeat
};

// Changes what the link of a memory pair does from now on (cutting it: loss 1).
class MemoryLinkControl {
 public:
  virtual ~MemoryLinkControl() = default;
  virtual void set_loss(double loss) = 0;
};

struct MemoryDatagramPair {
  std::unique_ptr<DatagramSocket> first;
  std::unique_ptr<DatagramSocket> second;
  std::shared_ptr<MemoryLinkControl> control;
};

// Two sockets with the given addresses that deliver to each other only.
MemoryDatagramPair memory_datagram_pair(const boost::asio::any_io_executor& executor,
                                        const boost::asio::ip::udp::endpoint& first,
                                        const boost::asio::ip::udp::endpoint& second,
                                        MemoryLinkFaults faults = {});

}  // namespace orb::mesh
