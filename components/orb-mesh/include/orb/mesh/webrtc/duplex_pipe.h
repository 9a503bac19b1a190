// An in-process duplex byte pipe: two ends, each reading what the other wrote. This is
// how a WebRTC data channel reaches the transfer code as a plain byte stream: the
// WebRTC event loop owns one end, the connection the other.
//
// Each direction holds at most its capacity (512 KiB by default): a writer whose
// direction is full waits for the reader, a reader of an empty direction waits for the
// writer, so memory stays bounded whoever is slower. When one end goes, the other
// still reads every byte already buffered, then end-of-stream (a read of 0 bytes); its
// writes fail with broken_pipe. Waits end with the task when it is cancelled.
//
// An end may be split into a read half and a write half that go to different tasks;
// the two directions are independent, so reading and writing at once is safe. The end
// closes once both halves are gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <utility>

namespace orb::mesh {

inline constexpr std::size_t kDuplexPipeCapacity = 524288;

namespace detail {
struct DuplexPipeState;
}

using ByteCountResult = tl::expected<std::size_t, boost::system::error_code>;

class DuplexReadHalf;
class DuplexWriteHalf;

class DuplexEnd {
 public:
  DuplexEnd(DuplexEnd&& other) noexcept = default;
  DuplexEnd& operator=(DuplexEnd&& other) noexcept;
  DuplexEnd(const DuplexEnd&) = delete;
  DuplexEnd& operator=(const DuplexEnd&) = delete;
  // Closes this end (see above).
  ~DuplexEnd();

  // Copies up to buffer.size() buffered bytes, waiting while there are none; 0 means
  // end-of-stream (or an empty buffer).
  boost::asio::awaitable<ByteCountResult> read_some(std::span<std::uint8_t> buffer);
  // Copies as many bytes as there is room for, waiting while there is none, and gives
  // back how many; broken_pipe once the other end is gone.
  boost::asio::awaitable<ByteCountResult> write_some(std::span<const std::uint8_t> bytes);
  // Nothing is held back on the writing side, so there is nothing to wait for.
  boost::asio::awaitable<tl::expected<void, boost::system::error_code>> flush();
  // Copies what is buffered without waiting: none when nothing is there and the other
  // end still writes, 0 at end-of-stream (or for an empty buffer).
  std::optional<std::size_t> try_read_some(std::span<std::uint8_t> buffer);

  // Bytes written by the other end and not read yet.
  std::size_t readable() const;
  // Completes once the other end is gone (at once when it already is), taking nothing.
  boost::asio::awaitable<void> wait_other_end_closed();
  // Completes once a read would not wait (bytes, or end-of-stream), taking nothing: a
  // wait abandoned by a select loses no bytes.
  boost::asio::awaitable<void> wait_readable();

  std::pair<DuplexReadHalf, DuplexWriteHalf> split() &&;

 private:
  friend std::pair<DuplexEnd, DuplexEnd> duplex_pipe(std::size_t capacity_per_direction);
  friend class DuplexWriteHalf;
  DuplexEnd(std::shared_ptr<detail::DuplexPipeState> state, std::size_t side)
      : state_(std::move(state)), side_(side) {}
  void close() noexcept;

  std::shared_ptr<detail::DuplexPipeState> state_;
  std::size_t side_ = 0;  // this end writes direction side_, reads direction 1 - side_
};

class DuplexReadHalf {
 public:
  boost::asio::awaitable<ByteCountResult> read_some(std::span<std::uint8_t> buffer) {
    return end_->read_some(buffer);
  }
  std::optional<std::size_t> try_read_some(std::span<std::uint8_t> buffer) {
    return end_->try_read_some(buffer);
  }
  boost::asio::awaitable<void> wait_other_end_closed() { return end_->wait_other_end_closed(); }
  boost::asio::awaitable<void> wait_readable() { return end_->wait_readable(); }

 private:
  friend class DuplexEnd;
  explicit DuplexReadHalf(std::shared_ptr<DuplexEnd> end) : end_(std::move(end)) {}
  std::shared_ptr<DuplexEnd> end_;
};

class DuplexWriteHalf {
 public:
  boost::asio::awaitable<ByteCountResult> write_some(std::span<const std::uint8_t> bytes) {
    return end_->write_some(bytes);
  }
  boost::asio::awaitable<tl::expected<void, boost::system::error_code>> flush() {
    return end_->flush();
  }
  // Ends this end now, not when its last holder goes: the other end reads end-of-stream.
  void close() noexcept { end_->close(); }

 private:
  friend class DuplexEnd;
  explicit DuplexWriteHalf(std::shared_ptr<DuplexEnd> end) : end_(std::move(end)) {}
  std::shared_ptr<DuplexEnd> end_;
};

// A new pipe; each direction buffers at most `capacity_per_direction` bytes (at least 1).
std::pair<DuplexEnd, DuplexEnd> duplex_pipe(
    std::size_t capacity_per_direction = kDuplexPipeCapacity);

}  // namespace orb::mesh
