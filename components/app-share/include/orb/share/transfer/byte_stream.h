// The byte streams a transfer runs over, as the transports implement them. A
// byte-stream transport (TCP, the loopback radio proxy, a WebRTC data channel)
// gives one duplex PeerStream; a QUIC stream gives a send half and a receive half,
// each used by one task at a time while the other half is in use elsewhere.
//
// Reads give the number of bytes placed (0 when the peer ended its side; a read
// into an empty buffer gives 0 as well). Writes give how many bytes the stream took,
// possibly fewer than offered; callers continue until all are taken. Failures are
// IoError values whose kind tells a peer that went away (reset, not connected,
// broken pipe) from a broken local resource. The non-waiting read makes one
// attempt and gives nullopt when nothing is there right now; it never arranges to
// be woken. An operation cancelled by its caller (a deadline, a select) ends by
// throwing, never as a failure value.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "orb/proto/io_error.h"

namespace orb::share {

template <class T>
using IoResult = tl::expected<T, proto::IoError>;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual boost::asio::awaitable<IoResult<std::size_t>> read(
      std::span<std::uint8_t> destination) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual boost::asio::awaitable<IoResult<std::size_t>> write(
      std::span<const std::uint8_t> source) = 0;
};

class PeerStream : public ByteReader, public ByteWriter {
 public:
  virtual IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) = 0;
  virtual boost::asio::awaitable<IoResult<void>> flush() = 0;
  // The bytes of `first` followed by those of `second` in one call where the
  // transport can (one gather write on a socket): how many of the two together it
  // took, possibly fewer. By default a write of the first non-empty part alone.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_gather(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
  // As write_gather, but one attempt that never waits: how many bytes the stream took
  // at once, or nullopt when it takes none now. A transport that cannot write without
  // waiting (or whose flush might wait) always gives nullopt, the default.
  virtual IoResult<std::optional<std::size_t>> try_write_gather(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
};

// QUIC application error code of a send half reset because its file was cancelled.
inline constexpr std::uint64_t kQuicResetCancelled = 1;

class QuicSendHalf : public ByteWriter {
 public:
  // Every byte of `bytes`, which `owner` keeps valid for as long as the half holds it:
  // a QUIC stream keeps it, uncopied, until the peer acknowledged the bytes. By default
  // the bytes are written (copied) at once and the owner released.
  virtual boost::asio::awaitable<IoResult<void>> write_owned(std::shared_ptr<const void> owner,
                                                             std::span<const std::uint8_t> bytes);
  // Ends this half cleanly after everything written.
  virtual boost::asio::awaitable<IoResult<void>> finish() = 0;
  // Abandons this half; the peer's reads fail as a connection reset.
  virtual void reset(std::uint64_t error_code) = 0;
  // Until the peer acknowledged everything of a finished half, stopped it, or the
  // connection went; at once where the transport keeps no acknowledgements.
  virtual boost::asio::awaitable<void> wait_acknowledged();
};

class QuicRecvHalf : public ByteReader {
 public:
  virtual IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) = 0;
  // Asks the peer to stop sending, with `error_code`; nothing where the transport has
  // no such signal.
  virtual void stop(std::uint64_t error_code) { (void)error_code; }
};

enum class ExactRead { Complete, Ended };

// Fills the whole destination, continuing over short reads: Complete, or Ended when
// the peer ended its side first (what was read so far stays in the destination).
boost::asio::awaitable<IoResult<ExactRead>> read_exact(ByteReader& reader,
                                                       std::span<std::uint8_t> destination);

inline constexpr std::size_t kReadGrowFirst = 64 * 1024;

// Fills `bytes` with `length` bytes as read_exact does, but grows it as the bytes
// arrive (kReadGrowFirst, then doubling) rather than to `length` at once: a length a
// peer merely declares costs memory only once it is sent. A buffer that already has
// the room is filled in one go.
template <class Bytes>
boost::asio::awaitable<IoResult<ExactRead>> read_exact_growing(ByteReader& reader, Bytes& bytes,
                                                               std::size_t length) {
  bytes.clear();
  std::size_t next = bytes.capacity() >= length ? length : std::min(length, kReadGrowFirst);
  while (bytes.size() < length) {
    const std::size_t filled = bytes.size();
    bytes.resize(next);
    const std::span<std::uint8_t> rest =
        std::span<std::uint8_t>(bytes.data(), next).subspan(filled);
    auto read = co_await read_exact(reader, rest);
    if (!read || *read == ExactRead::Ended) co_return read;
    next = std::min(length, next * 2);
  }
  co_return ExactRead::Complete;
}

// Writes every byte, continuing over partial writes. A write that takes nothing
// fails as WriteZero instead of being repeated forever.
boost::asio::awaitable<IoResult<void>> write_all(ByteWriter& writer,
                                                 std::span<const std::uint8_t> source);

// Every byte of `first`, then of `second`, through write_gather, continuing over
// partial writes; a write that takes nothing fails as WriteZero.
boost::asio::awaitable<IoResult<void>> write_all_gather(PeerStream& stream,
                                                        std::span<const std::uint8_t> first,
                                                        std::span<const std::uint8_t> second);

}  // namespace orb::share
