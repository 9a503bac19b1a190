// The two halves of a stream: writes queued (each buffer held until acknowledged) and
// the waits on the send bound and the acknowledgement; reads from what arrived, with
// the credit handed back as bytes are read.
#include "orb/mesh/quic/stream.h"

#include <algorithm>
#include <cstring>

#include "quic/connection_state.h"
#include "quic/stream_state.h"

namespace orb::mesh {

namespace asio = boost::asio;
using proto::IoError;
using proto::IoErrorKind;

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnectionState> connection,
                               std::shared_ptr<QuicStreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

// Dropping the handle without finishing resets the stream with code 0, so the peer does not take a
// partial stream for a complete one. After finish(), queued data is left to go out.
QuicSendStream::~QuicSendStream() {
  if (!stream_->fin_sent && !stream_->finish_requested && !stream_->send_closed) {
    connection_->stream_reset(*stream_, 0);
  }
}

std::int64_t QuicSendStream::id() const { return stream_->id; }

bool QuicSendStream::early() const { return stream_->early; }

// With 3000 queued, 2000 sent and 1000 acknowledged, 1000 bytes still await sending and 1000 await
// acknowledgement.
QuicSendProgress QuicSendStream::progress() const {
  return QuicSendProgress{stream_->queued_end, stream_->sent_end, stream_->acked_end};
}

// Copies the source before any wait for room, and queues all of it or fails; there are no partial
// writes. An empty source returns 0 without looking at the stream's state.
asio::awaitable<QuicIoResult<std::size_t>> QuicSendStream::write(std::span<const std::uint8_t> source) {
  if (source.empty()) co_return std::size_t{0};
  auto written = co_await write_owned(std::vector<std::uint8_t>(source.begin(), source.end()));
  if (!written) co_return tl::make_unexpected(written.error());
  co_return source.size();
}

asio::awaitable<QuicIoResult<void>> QuicSendStream::write_owned(std::vector<std::uint8_t> buffer) {
  // An empty buffer still takes the common path, so it reports a stored error and waits for room
  // like any other write.
  if (buffer.empty()) co_return co_await write_owned(nullptr, {});
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer));
  // The span points into the vector the shared pointer owns, so moving that pointer below leaves
  // it valid.
  const std::span<const std::uint8_t> bytes(*owned);
  co_return co_await write_owned(std::move(owned), bytes);
}

// Returns once the bytes are queued, not sent. The owner must keep them alive and unchanged until
// they are acknowledged, as they are not copied here.
asio::awaitable<QuicIoResult<void>> QuicSendStream::write_owned(std::shared_ptr<const void> owner,
                                                                std::span<const std::uint8_t> bytes) {
  for (;;) {
    // Checked again after every wake-up, because the stream may have failed or been closed during
    // the wait.
    if (stream_->send_error) co_return tl::make_unexpected(*stream_->send_error);
    if (stream_->send_closed || stream_->finish_requested) {
      co_return tl::make_unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
    }
    // Nothing suspends between this check and the push below, so on the connection's executor no
    // other writer can take the room in between.
    if (connection_->may_queue(*stream_)) break;
    co_await stream_->send_changed.wait();
  }
  if (bytes.empty()) co_return QuicIoResult<void>{};
  // Chunks stay in order and without gaps, which the acknowledgement callback relies on to free
  // from the front. With queued_end at 1000, 500 bytes become a chunk at 1000 and queued_end
  // becomes 1500.
  const std::uint64_t offset = stream_->queued_end;
  stream_->queued_end += bytes.size();
  stream_->chunks.push_back(QuicStreamState::Chunk{offset, bytes, std::move(owner)});
  connection_->stream_wrote(*stream_);
  co_return QuicIoResult<void>{};
}

// Only records the request; has_unsent then reports work even when no bytes remain. A repeated
// call succeeds and changes nothing.
asio::awaitable<QuicIoResult<void>> QuicSendStream::finish() {
  if (stream_->send_error) co_return tl::make_unexpected(*stream_->send_error);
  if (stream_->send_closed) co_return tl::make_unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
  if (!stream_->finish_requested) {
    stream_->finish_requested = true;
    connection_->stream_wrote(*stream_);
  }
  co_return QuicIoResult<void>{};
}

void QuicSendStream::reset(std::uint64_t error_code) { connection_->stream_reset(*stream_, error_code); }

// Returns on failure or closure as well as on full acknowledgement, and does not say which; a
// caller that needs to know must check separately.
asio::awaitable<void> QuicSendStream::wait_acknowledged() {
  for (;;) {
    if (stream_->send_error || stream_->send_closed || stream_->closed || connection_->failed()) {
      co_return;
    }
    if (stream_->fin_sent && stream_->acked_end >= stream_->queued_end &&
        (stream_->closed || stream_->chunks.empty())) {
      co_return;
    }
    co_await stream_->send_changed.wait();
  }
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnectionState> connection,
                               std::shared_ptr<QuicStreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

// read_to_end is set only when a read reports the end. A reader that took every byte but never saw
// that 0 still stops the stream here.
QuicRecvStream::~QuicRecvStream() {
  if (!stream_->read_to_end) connection_->stream_stop(*stream_, 0);
}

std::int64_t QuicRecvStream::id() const { return stream_->id; }

// Never waits. A positive count is data, 0 is the end of the stream (or an empty destination), and
// an empty optional means nothing has arrived yet.
QuicIoResult<std::optional<std::size_t>> QuicRecvStream::try_read(std::span<std::uint8_t> destination) {
  auto& stream = *stream_;
  if (destination.empty()) return std::optional<std::size_t>(0);
  const std::size_t placed = std::min(destination.size(), stream.buffered());
  if (placed > 0) {
    std::memcpy(destination.data(), stream.received.data() + stream.received_front, placed);
    stream.received_front += placed;
  }
  if (placed > 0) {
    // Reading is what returns the peer's credit for buffered bytes.
    connection_->stream_consumed(stream, placed);
    return std::optional<std::size_t>(placed);
  }
  // Reached only when the buffer is empty, so bytes that arrived before a reset are not lost.
  // Connection failure comes last, which lets a finished stream still report its end after the
  // connection is gone.
  if (stream.recv_error) return tl::make_unexpected(*stream.recv_error);
  if (stream.fin_received) {
    stream.read_to_end = true;
    return std::optional<std::size_t>(0);
  }
  if (stream.recv_stopped) return tl::make_unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
  if (connection_->failed()) return tl::make_unexpected(not_connected(connection_->failure_text()));
  return std::optional<std::size_t>();
}

namespace {

// Offers a waiting read's buffer to the arriving bytes, and takes it back however the
// wait ends (a cancellation unwinds through here too), so no byte lands in a buffer
// after its read is over.
class ReadTargetOffer {
 public:
  // A stream has one read target, so only one read may wait on it at a time; a second offer would
  // replace the first.
  ReadTargetOffer(std::shared_ptr<QuicStreamState> stream, std::span<std::uint8_t> destination)
      : stream_(std::move(stream)) {
    stream_->read_target = destination;
    stream_->read_target_filled = 0;
  }
  // A copy's destructor would withdraw the buffer while the read still waits.
  ReadTargetOffer(const ReadTargetOffer&) = delete;
  ReadTargetOffer& operator=(const ReadTargetOffer&) = delete;
  ~ReadTargetOffer() {
    stream_->read_target = {};
    stream_->read_target_filled = 0;
  }
  std::size_t filled() const { return stream_->read_target_filled; }

 private:
  std::shared_ptr<QuicStreamState> stream_;
};

}  // namespace

asio::awaitable<QuicIoResult<std::size_t>> QuicRecvStream::read(std::span<std::uint8_t> destination) {
  for (;;) {
    auto attempt = try_read(destination);
    if (!attempt) co_return tl::make_unexpected(attempt.error());
    if (*attempt) co_return **attempt;
    // The offer is made only after try_read found nothing, since direct placement requires an
    // empty buffer.
    ReadTargetOffer offer(stream_, destination);
    co_await stream_->recv_changed.wait();
    // These bytes were already credited by recv_stream_data, so stream_consumed must not be called
    // again. If none were placed, the loop lets try_read find the buffered data, end or error that
    // caused the wake-up.
    if (offer.filled() > 0) co_return offer.filled();
  }
}

void QuicRecvStream::stop(std::uint64_t error_code) { connection_->stream_stop(*stream_, error_code); }

// Holds the stream by reference, so it must outlive the wait.
asio::awaitable<void> quic_wait_stream_acknowledged(QuicSendStream& stream) {
  co_await stream.wait_acknowledged();
}

}  // namespace orb::mesh
