// The duplex pipe: one ring buffer per direction under the pipe's lock, with the
// runtime's wait lists for readers and writers.
#include <boost/asio/error.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "orb/mesh/webrtc/duplex_pipe.h"
#include "orb/rt/detail/wait_list.h"

namespace orb::mesh {

namespace detail {

// The stored bytes start at head and run for size bytes, wrapping at the end of the ring: with
// capacity 8, head 6 and size 3 they lie at 6, 7 and 0. Nothing here locks, so the caller must
// hold the pipe's mutex. The capacity must not be zero, as positions are taken modulo it.
struct DuplexDirection {
  explicit DuplexDirection(std::size_t capacity) : ring(capacity) {}

  std::size_t capacity() const { return ring.size(); }
  std::size_t room() const { return capacity() - size; }

  // Appends min(bytes, room) bytes; gives how many.
  std::size_t push(std::span<const std::uint8_t> bytes) {
    const std::size_t count = std::min(bytes.size(), room());
    const std::size_t tail = (head + size) % capacity();
    // The copy is split where the ring ends. With capacity 8, head 5 and size 1, pushing 4 bytes
    // gives tail 6, so 2 bytes go to positions 6 and 7 and the other 2 to 0 and 1.
    const std::size_t first = std::min(count, capacity() - tail);
    std::memcpy(ring.data() + tail, bytes.data(), first);
    std::memcpy(ring.data(), bytes.data() + first, count - first);
    size += count;
    return count;
  }

  // Takes min(buffer, size) bytes; gives how many.
  std::size_t pop(std::span<std::uint8_t> buffer) {
    const std::size_t count = std::min(buffer.size(), size);
    const std::size_t first = std::min(count, capacity() - head);
    std::memcpy(buffer.data(), ring.data() + head, first);
    std::memcpy(buffer.data() + first, ring.data(), count - first);
    head = (head + count) % capacity();
    size -= count;
    return count;
  }

  std::vector<std::uint8_t> ring;
  std::size_t head = 0;
  // Kept apart from head because a full ring and an empty one would otherwise look the same: in
  // both, the write position equals head.
  std::size_t size = 0;
  rt::detail::WaitList readers;
  rt::detail::WaitList writers;
  // Bytes already stored stay readable after the writer has gone; only then does the reader see
  // the end of the stream.
  bool writer_gone = false;
  bool reader_gone = false;
};

struct DuplexPipeState {
  explicit DuplexPipeState(std::size_t capacity)
      : directions{DuplexDirection(capacity), DuplexDirection(capacity)} {}
  std::mutex mutex;
  // Side s writes into directions[s] and reads from directions[1 - s], so one end's outgoing ring
  // is the other's incoming one.
  DuplexDirection directions[2];
};

}  // namespace detail

namespace {

using boost::system::error_code;

}  // namespace

std::pair<DuplexEnd, DuplexEnd> duplex_pipe(std::size_t capacity_per_direction) {
  // A capacity of zero is raised to 1, since the ring divides by its capacity and a writer would
  // never find room.
  auto state =
      std::make_shared<detail::DuplexPipeState>(std::max<std::size_t>(capacity_per_direction, 1));
  return {DuplexEnd(state, 0), DuplexEnd(state, 1)};
}

// The end held so far is closed first, so its peer sees the end of the stream instead of waiting
// on an end nobody holds.
DuplexEnd& DuplexEnd::operator=(DuplexEnd&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    side_ = other.side_;
  }
  return *this;
}

DuplexEnd::~DuplexEnd() {
  close();
}

void DuplexEnd::close() noexcept {
  if (!state_) return;
  rt::detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  auto& outgoing = state_->directions[side_];
  auto& incoming = state_->directions[1 - side_];
  outgoing.writer_gone = true;
  outgoing.readers.take_all(wakes);
  // Nobody will read what the other end wrote towards this one.
  incoming.reader_gone = true;
  incoming.size = 0;
  incoming.writers.take_all(wakes);
  state_.reset();
}

// A result of 0 means the end of the stream, except for an empty buffer, which gives 0 at once
// without looking at the pipe.
boost::asio::awaitable<ByteCountResult> DuplexEnd::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  auto& state = *state_;
  auto& direction = state.directions[1 - side_];
  for (;;) {
    {
      // The batch is declared before the lock and so is destroyed after it, when the mutex is free
      // again.
      rt::detail::WakeBatch wakes;
      std::lock_guard lock(state.mutex);
      if (direction.size > 0) {
        const std::size_t count = direction.pop(buffer);
        direction.writers.take_all(wakes);
        co_return count;
      }
      // Tested after the size, so that bytes written before the close are delivered ahead of the
      // end of the stream.
      if (direction.writer_gone) co_return 0;
    }
    // The loop tests again after waking, because another reader may have emptied the ring before
    // this one takes the lock.
    co_await rt::detail::wait_on({state_, &state.mutex, &direction.readers}, 0, [&direction] {
      return direction.size > 0 || direction.writer_gone;
    });
  }
}

// May take fewer bytes than given: 10 bytes offered with room for 4 gives 4, and the caller must
// offer the rest again.
boost::asio::awaitable<ByteCountResult> DuplexEnd::write_some(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return 0;
  auto& state = *state_;
  auto& direction = state.directions[side_];
  for (;;) {
    {
      rt::detail::WakeBatch wakes;
      std::lock_guard lock(state.mutex);
      // Checked before the room, because closing the reading end empties the ring and would make
      // it look writable.
      if (direction.reader_gone) {
        co_return tl::unexpected(error_code(boost::asio::error::broken_pipe));
      }
      if (direction.room() > 0) {
        const std::size_t count = direction.push(bytes);
        direction.readers.take_all(wakes);
        co_return count;
      }
    }
    co_await rt::detail::wait_on({state_, &state.mutex, &direction.writers}, 0, [&direction] {
      return direction.reader_gone || direction.room() > 0;
    });
  }
}

// Nothing to do: a pushed byte can be read by the other end as soon as the lock is released.
boost::asio::awaitable<tl::expected<void, boost::system::error_code>> DuplexEnd::flush() {
  co_return tl::expected<void, boost::system::error_code>{};
}

// Has three outcomes: no value when nothing is there yet, 0 at the end of the stream or for an
// empty buffer, and otherwise the byte count.
std::optional<std::size_t> DuplexEnd::try_read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  auto& state = *state_;
  auto& direction = state.directions[1 - side_];
  rt::detail::WakeBatch wakes;
  std::lock_guard lock(state.mutex);
  if (direction.size > 0) {
    const std::size_t count = direction.pop(buffer);
    direction.writers.take_all(wakes);
    return count;
  }
  if (direction.writer_gone) return 0;
  return std::nullopt;
}

std::size_t DuplexEnd::readable() const {
  std::lock_guard lock(state_->mutex);
  return state_->directions[1 - side_].size;
}

// Waits on the readers' list because a closing writer wakes that one. Arriving data wakes it too,
// but leaves the condition false, so unread bytes do not end this wait.
boost::asio::awaitable<void> DuplexEnd::wait_other_end_closed() {
  auto& state = *state_;
  auto& direction = state.directions[1 - side_];
  co_await rt::detail::wait_on({state_, &state.mutex, &direction.readers}, 0,
                               [&direction] { return direction.writer_gone; });
}

// Also finishes at the end of the stream, so that a read after it gets its 0. It takes no bytes
// itself.
boost::asio::awaitable<void> DuplexEnd::wait_readable() {
  auto& state = *state_;
  auto& direction = state.directions[1 - side_];
  co_await rt::detail::wait_on({state_, &state.mutex, &direction.readers}, 0,
                               [&direction] { return direction.size > 0 || direction.writer_gone; });
}

std::pair<DuplexReadHalf, DuplexWriteHalf> DuplexEnd::split() && {
  auto shared = std::make_shared<DuplexEnd>(std::move(*this));
  return {DuplexReadHalf(shared), DuplexWriteHalf(shared)};
}

}  // namespace orb::mesh
