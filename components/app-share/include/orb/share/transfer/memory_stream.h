// In-memory stand-ins for the transports' streams, for tests, fuzzing and
// benchmarks of everything that reads and writes transfer bytes. A MemoryPipe
// carries bytes one way, from a writer (a write half, or the test pushing bytes
// itself) to a reader, and can be told to misbehave the ways real transports do:
// deliver in small pieces, take zero bytes of a write, end or fail after byte N,
// or lose the connection. Everything is safe to drive from any thread; a waiting
// read resumes on its own executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orb/share/transfer/byte_stream.h"

namespace orb::share {

struct MemoryPipeFaults {
  // A read returns at most this many bytes (0: as many as fit).
  std::size_t read_piece = 0;
  // A write takes at most this many bytes (0: all of them).
  std::size_t write_piece = 0;
  // Once this many bytes have been written, writes take nothing.
  std::optional<std::uint64_t> zero_writes_after;
  // The reader sees this many bytes, then the end of the stream, whatever is
  // written after them.
  std::optional<std::uint64_t> end_after;
  // The reader sees this many bytes, then reads fail with the error.
  std::optional<std::pair<std::uint64_t, proto::IoError>> fail_after;

  MemoryPipeFaults& reads_of(std::size_t bytes) {
    read_piece = bytes;
    return *this;
  }
  MemoryPipeFaults& writes_of(std::size_t bytes) {
    write_piece = bytes;
    return *this;
  }
  MemoryPipeFaults& zero_writes_after_byte(std::uint64_t count) {
    zero_writes_after = count;
    return *this;
  }
  MemoryPipeFaults& end_after_byte(std::uint64_t count) {
    end_after = count;
    return *this;
  }
  MemoryPipeFaults& fail_after_byte(std::uint64_t count, proto::IoError error) {
    fail_after.emplace(count, std::move(error));
    return *this;
  }
};

class MemoryPipe {
 public:
  explicit MemoryPipe(MemoryPipeFaults faults = {});

  // Appends bytes for the reader (ignored after finish, a failure or a loss).
  void push(std::span<const std::uint8_t> bytes);
  // The writer's orderly end: the reader gets 0 once the buffered bytes are read.
  void finish();
  // The reader gets this failure once the buffered bytes are read.
  void fail(proto::IoError error);
  // The connection is gone: every read and write from now on fails with `error`,
  // buffered bytes or not.
  void lose(proto::IoError error);

  // Bytes accepted so far, and bytes taken by the reader so far.
  std::uint64_t written() const;
  std::uint64_t delivered() const;
  // Everything accepted so far, in order (read bytes included).
  std::vector<std::uint8_t> contents() const;

  // The reader's side: a waiting read and the one-attempt read.
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination);
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination);
  // The writer's side, with the write faults applied.
  IoResult<std::size_t> write(std::span<const std::uint8_t> source);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class MemoryRecvHalf final : public QuicRecvHalf {
 public:
  explicit MemoryRecvHalf(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override;
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override;

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

// Finishing ends the pipe; a reset fails the reader's reads as ConnectionReset
// "stream reset by the peer (error code {})".
class MemorySendHalf final : public QuicSendHalf {
 public:
  explicit MemorySendHalf(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  boost::asio::awaitable<IoResult<std::size_t>> write(
      std::span<const std::uint8_t> source) override;
  boost::asio::awaitable<IoResult<void>> finish() override;
  void reset(std::uint64_t error_code) override;

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

// Reads from one pipe, writes into another.
class MemoryPeerStream final : public PeerStream {
 public:
  MemoryPeerStream(std::shared_ptr<MemoryPipe> incoming, std::shared_ptr<MemoryPipe> outgoing)
      : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(
      std::span<const std::uint8_t> source) override;
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override;
  boost::asio::awaitable<IoResult<void>> flush() override;

  MemoryPipe& incoming() { return *incoming_; }
  MemoryPipe& outgoing() { return *outgoing_; }

 private:
  std::shared_ptr<MemoryPipe> incoming_;
  std::shared_ptr<MemoryPipe> outgoing_;
};

// A connection's two ends: what one writes the other reads. The faults apply to the
// bytes written by the first end and to the bytes written by the second end.
std::pair<MemoryPeerStream, MemoryPeerStream> memory_peer_stream_pair(
    MemoryPipeFaults first_to_second = {}, MemoryPipeFaults second_to_first = {});

// Drops the connection under both ends: reads and writes fail as NotConnected.
void memory_connection_lose(MemoryPeerStream& end);

}  // namespace orb::share
