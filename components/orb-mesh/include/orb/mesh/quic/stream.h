// The two halves of a bidirectional QUIC stream, opened and accepted on a connection
// (quic/connection.h) and used from its endpoint's executor only. A send half holds
// each buffer until the peer acknowledged it; a receive half hands flow-control credit
// back only as bytes are read.
//
// Failures read as I/O failures: a peer that reset or stopped the stream as a
// connection reset (the text carries the peer's code), a lost connection (closed,
// timed out, refused) as not connected. Dropping an unfinished send half resets it;
// dropping a receive half before its end stops it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/io_error.h"

namespace orb::mesh {

template <class T>
using QuicIoResult = tl::expected<T, proto::IoError>;

class QuicConnectionState;
struct QuicStreamState;

// Where a send half stands, in stream offsets: bytes taken by write, handed to the
// connection (the peer's flow-control credit caps these), acknowledged by the peer.
struct QuicSendProgress {
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  std::uint64_t acknowledged = 0;
};

// The sending half of a bidirectional stream.
class QuicSendStream {
 public:
  QuicSendStream(std::shared_ptr<QuicConnectionState> connection,
                 std::shared_ptr<QuicStreamState> stream);
  QuicSendStream(const QuicSendStream&) = delete;
  QuicSendStream& operator=(const QuicSendStream&) = delete;
  // Resets the stream with code 0 unless it was finished or reset.
  ~QuicSendStream();

  // Takes all of `source` (copied once into a buffer freed when the peer acknowledges
  // it); suspends first while more than the send bound is unacknowledged.
  boost::asio::awaitable<QuicIoResult<std::size_t>> write(std::span<const std::uint8_t> source);
  // The same for a buffer the stream takes over without copying.
  boost::asio::awaitable<QuicIoResult<void>> write_owned(std::vector<std::uint8_t> buffer);
  // The same for bytes that `owner` keeps valid; the stream holds `owner` until the peer
  // acknowledged them (or the stream ends), so a pooled buffer goes back to its pool
  // only then.
  boost::asio::awaitable<QuicIoResult<void>> write_owned(std::shared_ptr<const void> owner,
                                                         std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<QuicIoResult<void>> finish();
  void reset(std::uint64_t error_code);
  // Until the peer acknowledged everything finished, stopped the stream, or the
  // connection is gone; which one is not told.
  boost::asio::awaitable<void> wait_acknowledged();
  QuicSendProgress progress() const;
  std::int64_t id() const;
  // Opened in a 0-RTT dial's first flight, before the handshake completed: the only
  // streams a peer's refusal of the early data takes away. One opened later travels at
  // 1-RTT whatever the peer made of the early data.
  bool early() const;

 private:
  std::shared_ptr<QuicConnectionState> connection_;
  std::shared_ptr<QuicStreamState> stream_;
};

// The receiving half. Flow-control credit goes back to the peer only as bytes are read.
class QuicRecvStream {
 public:
  QuicRecvStream(std::shared_ptr<QuicConnectionState> connection,
                 std::shared_ptr<QuicStreamState> stream);
  QuicRecvStream(const QuicRecvStream&) = delete;
  QuicRecvStream& operator=(const QuicRecvStream&) = delete;
  // Stops the stream with code 0 unless everything up to its end was read.
  ~QuicRecvStream();

  // The bytes placed; 0 once the peer finished and everything was read.
  boost::asio::awaitable<QuicIoResult<std::size_t>> read(std::span<std::uint8_t> destination);
  // One attempt: nullopt when nothing is there right now.
  QuicIoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination);
  void stop(std::uint64_t error_code);
  std::int64_t id() const;

 private:
  std::shared_ptr<QuicConnectionState> connection_;
  std::shared_ptr<QuicStreamState> stream_;
};

struct QuicStreamPair {
  std::unique_ptr<QuicSendStream> send;
  std::unique_ptr<QuicRecvStream> recv;
};

// Until the peer acknowledged a finished send half, stopped it, or the connection went.
boost::asio::awaitable<void> quic_wait_stream_acknowledged(QuicSendStream& stream);

}  // namespace orb::mesh
