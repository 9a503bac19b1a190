// One mutex per pipe guards its bytes, its end state and its waiting readers; a
// writer that adds bytes or ends the pipe wakes every waiting reader, which then
// looks again. Pipes never block a writer: the bytes stay in memory until read.
#include "orb/share/transfer/memory_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "orb/rt/detail/wait_list.h"

namespace orb::share {

namespace {

enum class StepKind { Bytes, End, Fail, Nothing };
// The outcome of one look at the pipe: `count` carries meaning for Bytes and `error` is set for
// Fail.
struct Step {
  Step(StepKind step_kind, std::size_t byte_count = 0, std::optional<proto::IoError> failure = {})
      : kind(step_kind), count(byte_count), error(std::move(failure)) {}
  StepKind kind;
  std::size_t count;
  std::optional<proto::IoError> error;
};

}  // namespace

// `bytes` is not trimmed when read; `delivered` is the index of the next unread byte and stays at
// or below `bytes.size()`. Both change under `mutex`.
struct MemoryPipe::State {
  explicit State(MemoryPipeFaults pipe_faults) : faults(std::move(pipe_faults)) {}

  // Under the mutex: what a read gets now, without taking anything. For Bytes,
  // `count` is how many are readable.
  Step look() const {
    // The order of these checks is the pipe's contract. A lost pipe fails at once, even with
    // unread bytes, while `failure` and `finished` are looked at after the readable bytes have run
    // out.
    if (lost) return {StepKind::Fail, 0, lost};
    std::uint64_t readable = bytes.size();
    // Both fault limits count bytes delivered since the start. With 10 bytes held and `end_after`
    // 4, reads get 4 bytes in total and then End, although 6 remain. If both limits are equal, the
    // end wins because it is tested first.
    if (faults.end_after) {
      if (delivered >= *faults.end_after) return {StepKind::End};
      readable = std::min(readable, *faults.end_after);
    }
    if (faults.fail_after) {
      if (delivered >= faults.fail_after->first) {
        return {StepKind::Fail, 0, faults.fail_after->second};
      }
      readable = std::min(readable, faults.fail_after->first);
    }
    if (delivered < readable) {
      return {StepKind::Bytes, static_cast<std::size_t>(readable - delivered)};
    }
    if (failure) return {StepKind::Fail, 0, failure};
    if (finished) return {StepKind::End};
    return {StepKind::Nothing};
  }

  // Under the mutex: a read into `destination` now.
  Step read_step(std::span<std::uint8_t> destination) {
    // An empty destination completes with zero bytes; without this, a read on an idle pipe would
    // wait for data it has no room for. A lost pipe still reports its error.
    if (destination.empty() && !lost) return {StepKind::Bytes, 0};
    Step step = look();
    if (step.kind != StepKind::Bytes) return step;
    std::size_t count = std::min(step.count, destination.size());
    // Zero means no cap. With 10 bytes readable, room for 8 and a piece of 3, this read gets 3 and
    // the rest waits for later reads.
    if (faults.read_piece != 0) count = std::min(count, faults.read_piece);
    std::memcpy(destination.data(), bytes.data() + delivered, count);
    delivered += count;
    return {StepKind::Bytes, count};
  }

  void wake_readers(rt::detail::WakeBatch& wakes) { readers.take_all(wakes); }

  MemoryPipeFaults faults;
  std::mutex mutex;
  rt::detail::WaitList readers;
  std::vector<std::uint8_t> bytes;
  std::uint64_t delivered = 0;
  bool finished = false;
  std::optional<proto::IoError> failure;
  std::optional<proto::IoError> lost;
};

MemoryPipe::MemoryPipe(MemoryPipeFaults faults)
    : state_(std::make_shared<State>(std::move(faults))) {}

void MemoryPipe::push(std::span<const std::uint8_t> bytes) {
  // Declared before the lock, so the batch is destroyed after the mutex has been released; the
  // other methods that wake readers keep the same order.
  rt::detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  // Bytes pushed after an end or failure are dropped silently, whereas write() reports an error in
  // the same state.
  if (state_->finished || state_->failure || state_->lost) return;
  state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
  state_->wake_readers(wakes);
}

void MemoryPipe::finish() {
  rt::detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  // Unread bytes stay readable after this, and readers see the end once they are drained. If
  // fail() was also called, its error is reported instead of a clean end.
  state_->finished = true;
  state_->wake_readers(wakes);
}

void MemoryPipe::fail(proto::IoError error) {
  rt::detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  // The first failure is kept; later ones still wake the readers but do not replace it.
  if (!state_->failure) state_->failure = std::move(error);
  state_->wake_readers(wakes);
}

void MemoryPipe::lose(proto::IoError error) {
  rt::detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  if (!state_->lost) state_->lost = std::move(error);
  state_->wake_readers(wakes);
}

std::uint64_t MemoryPipe::written() const {
  std::lock_guard lock(state_->mutex);
  // Counts the bytes already read too, since reading leaves the buffer as it is.
  return state_->bytes.size();
}

std::uint64_t MemoryPipe::delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

std::vector<std::uint8_t> MemoryPipe::contents() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

boost::asio::awaitable<IoResult<std::size_t>> MemoryPipe::read(
    std::span<std::uint8_t> destination) {
  State* state = state_.get();
  for (;;) {
    {
      // The lock ends with this block, before the co_await below, so a suspended reader does not
      // hold the mutex that writers need.
      std::lock_guard lock(state->mutex);
      Step step = state->read_step(destination);
      switch (step.kind) {
        case StepKind::Bytes:
          co_return step.count;
        case StepKind::End:
          co_return 0;
        case StepKind::Fail:
          // Moves out of the step's own copy; the state keeps its error, so later reads fail the
          // same way.
          co_return tl::unexpected(std::move(*step.error));
        case StepKind::Nothing:
          break;
      }
    }
    // Being woken does not promise data: another reader may have taken the bytes first, so the
    // loop goes back through read_step() instead of assuming success.
    co_await rt::detail::wait_on({state_, &state->mutex, &state->readers}, 0,
                                 [state] { return state->look().kind != StepKind::Nothing; });
  }
}

// Never waits. An empty optional means nothing is there yet, while a contained 0 means the end, or
// that `destination` was empty.
IoResult<std::optional<std::size_t>> MemoryPipe::try_read(std::span<std::uint8_t> destination) {
  std::lock_guard lock(state_->mutex);
  Step step = state_->read_step(destination);
  switch (step.kind) {
    case StepKind::Bytes:
      return std::optional<std::size_t>(step.count);
    case StepKind::End:
      return std::optional<std::size_t>(0);
    case StepKind::Fail:
      return tl::unexpected(std::move(*step.error));
    case StepKind::Nothing:
      break;
  }
  return std::optional<std::size_t>();
}

// Returns how many bytes were taken, which the fault settings can make fewer than offered; the
// caller has to offer the remainder again.
IoResult<std::size_t> MemoryPipe::write(std::span<const std::uint8_t> source) {
  rt::detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  if (state_->lost) return tl::unexpected(*state_->lost);
  if (state_->finished || state_->failure) {
    return tl::unexpected(proto::IoError::of_kind(proto::IoErrorKind::BrokenPipe));
  }
  std::size_t take = source.size();
  if (state_->faults.write_piece != 0) take = std::min(take, state_->faults.write_piece);
  // With a limit of 10, 8 bytes held and 5 offered, `room` is 2 and 2 are taken; the next write
  // succeeds with 0. push() ignores this limit, so the buffer may already be past it, and the
  // comparison keeps the unsigned subtraction from wrapping.
  if (const auto limit = state_->faults.zero_writes_after) {
    const std::uint64_t room = state_->bytes.size() >= *limit ? 0 : *limit - state_->bytes.size();
    take = static_cast<std::size_t>(std::min<std::uint64_t>(take, room));
  }
  state_->bytes.insert(state_->bytes.end(), source.begin(), source.begin() + take);
  if (take > 0) state_->wake_readers(wakes);
  return take;
}

boost::asio::awaitable<IoResult<std::size_t>> MemoryRecvHalf::read(
    std::span<std::uint8_t> destination) {
  return pipe_->read(destination);
}

IoResult<std::optional<std::size_t>> MemoryRecvHalf::try_read(std::span<std::uint8_t> destination) {
  return pipe_->try_read(destination);
}

boost::asio::awaitable<IoResult<std::size_t>> MemorySendHalf::write(
    std::span<const std::uint8_t> source) {
  co_return pipe_->write(source);
}

boost::asio::awaitable<IoResult<void>> MemorySendHalf::finish() {
  pipe_->finish();
  co_return IoResult<void>{};
}

// Goes through fail() and not lose(), so the reader still gets the bytes written before the reset
// and then sees the error.
void MemorySendHalf::reset(std::uint64_t error_code) {
  pipe_->fail(proto::IoError::with_text(
      proto::IoErrorKind::ConnectionReset,
      fmt::format("stream reset by the peer (error code {})", error_code)));
}

boost::asio::awaitable<IoResult<std::size_t>> MemoryPeerStream::read(
    std::span<std::uint8_t> destination) {
  return incoming_->read(destination);
}

boost::asio::awaitable<IoResult<std::size_t>> MemoryPeerStream::write(
    std::span<const std::uint8_t> source) {
  co_return outgoing_->write(source);
}

IoResult<std::optional<std::size_t>> MemoryPeerStream::try_read(
    std::span<std::uint8_t> destination) {
  return incoming_->try_read(destination);
}

boost::asio::awaitable<IoResult<void>> MemoryPeerStream::flush() {
  co_return IoResult<void>{};
}

// The two ends get the same two pipes in swapped order, so what one end writes is what the other
// reads. Each direction has its own faults.
std::pair<MemoryPeerStream, MemoryPeerStream> memory_peer_stream_pair(
    MemoryPipeFaults first_to_second, MemoryPipeFaults second_to_first) {
  auto forward = std::make_shared<MemoryPipe>(std::move(first_to_second));
  auto backward = std::make_shared<MemoryPipe>(std::move(second_to_first));
  return {MemoryPeerStream(backward, forward), MemoryPeerStream(forward, backward)};
}

// Loses both directions. As the pipes are shared with the other end, reads and writes fail on both
// sides, and bytes not yet read become unreachable.
void memory_connection_lose(MemoryPeerStream& end) {
  const auto lost = proto::IoError::of_kind(proto::IoErrorKind::NotConnected);
  end.incoming().lose(lost);
  end.outgoing().lose(lost);
}

}  // namespace orb::share
