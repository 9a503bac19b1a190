/*
 * Turns messages into framed bytes and back: a fixed little-endian header, then the payload. Reads
 * come in two kinds. The awaiting ones pull header and payload off a ByteReader, some with a
 * deadline or a cancel token around them, while FrameBuffer gathers what a non-blocking read
 * yields and gives out a frame once it is whole. Both run the header through check_frame_header
 * before they use its length. Bytes already in a FrameBuffer are gone from the stream, so once it
 * has been filled, reading must go on through the buffer or they are skipped.
 */
#include "orb/share/stream/stream_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "orb/rt/concurrent_wait.h"
#include "wire/wire_bytes.h"

namespace orb::share {

namespace asio = boost::asio;

std::string_view message_type_name(MessageType type) {
  // Indexed by the wire value minus one, so the order must match the enum: 1 gives "Offer", 12
  // gives "Refused", 0 and 13 give "unknown". A thirteenth type also needs the upper bound in
  // check_frame_header raised.
  static constexpr std::string_view kNames[] = {"Offer",       "Accept", "Reject",   "Chunk",
                                                "Ack",         "Resume", "Done",     "Cancel",
                                                "KeyExchange", "Auth",   "ResumeAck",
                                                "Refused"};
  const auto index = static_cast<std::size_t>(type);
  if (index < 1 || index > std::size(kNames)) return "unknown";
  return kNames[index - 1];
}

// Layout: magic at byte 0, version at 4, type at 6, transfer id at 8, payload length at 24, ending
// at 32. Integers are little-endian on any host, the id is copied byte for byte.
// check_frame_header reads the same offsets, so both must change together.
FrameHeaderBytes frame_header_encode(const FrameHeader& header) {
  FrameHeaderBytes bytes{};
  wire::store_le(bytes.data(), header.magic, 4);
  wire::store_le(bytes.data() + 4, header.version, 2);
  wire::store_le(bytes.data() + 6, static_cast<std::uint16_t>(header.message_type), 2);
  std::copy(header.transfer_id.bytes.begin(), header.transfer_id.bytes.end(), bytes.begin() + 8);
  wire::store_le(bytes.data() + 24, header.payload_len, 8);
  return bytes;
}

std::string magic_debug_fmt(std::span<const std::uint8_t, 4> magic) {
  return fmt::format("[{}, {}, {}, {}]", magic[0], magic[1], magic[2], magic[3]);
}

// A header that comes back has a known type and a payload length within the limit of that type.
// read_frame and frame_buffer_try_decode rely on this before they take any payload.
tl::expected<FrameHeader, std::string> check_frame_header(
    std::span<const std::uint8_t, kFrameHeaderLen> bytes) {
  FrameHeader header;
  header.magic = static_cast<std::uint32_t>(wire::load_le(bytes.data(), 4));
  if (header.magic != kFrameMagic) {
    return tl::unexpected("invalid magic: expected QTFR, got " + magic_debug_fmt(bytes.first<4>()));
  }
  header.version = static_cast<std::uint16_t>(wire::load_le(bytes.data() + 4, 2));
  if (header.version != kFrameVersion) {
    return tl::unexpected(fmt::format("unsupported protocol version: {}", header.version));
  }
  const auto type = static_cast<std::uint16_t>(wire::load_le(bytes.data() + 6, 2));
  // Tested on the raw number before the cast: past this point an unknown type would get a limit
  // from the default case of frame_payload_limit instead of an error.
  if (type < 1 || type > 12) return tl::unexpected(fmt::format("unknown message type: {}", type));
  header.message_type = static_cast<MessageType>(type);
  std::copy(bytes.begin() + 8, bytes.begin() + 24, header.transfer_id.bytes.begin());
  header.payload_len = wire::load_le(bytes.data() + 24, 8);
  if (header.payload_len > kMaxFramePayload) {
    return tl::unexpected(
        fmt::format("payload length {} exceeds maximum {}", header.payload_len, kMaxFramePayload));
  }
  // The cap above holds for any type. This second one is per type, and for Offer and Chunk it is
  // the same number again.
  const auto limit = frame_payload_limit(header.message_type);
  if (header.payload_len > limit) {
    return tl::unexpected(fmt::format("{} payload length {} exceeds maximum {}",
                                      message_type_name(header.message_type), header.payload_len,
                                      limit));
  }
  return header;
}

std::uint64_t frame_payload_limit(MessageType type) {
  switch (type) {
    case MessageType::Offer:
    case MessageType::Chunk:
      return kMaxFramePayload;
    // A type not listed above gets the small limit, so a new message with a large payload has to
    // be added to the cases.
    default:
      return kMaxSmallFramePayload;
  }
}

namespace {

// Steps 1 to 4 of reading a frame, the payload landing in `payload`.
asio::awaitable<tl::expected<FrameHeader, ShareError>> read_frame(
    ByteReader& stream, std::vector<std::uint8_t>& payload) {
  FrameHeaderBytes raw;
  auto header_read = co_await read_exact(stream, raw);
  if (!header_read) co_return tl::unexpected(ShareError::io(std::move(header_read.error())));
  // The stream ending inside a header or payload becomes connection_lost, while a failing read
  // becomes io, so callers can tell the two apart.
  if (*header_read == ExactRead::Ended) {
    co_return tl::unexpected(ShareError::connection_lost("connection closed while reading header"));
  }
  auto header = check_frame_header(raw);
  if (!header) co_return tl::unexpected(ShareError::protocol(std::move(header.error())));

  const auto length = static_cast<std::size_t>(header->payload_len);
  // The vector may still hold the previous frame when the caller reuses it, so a frame without
  // payload has to empty it.
  if (length == 0) payload.clear();
  if (length > 0) {
    auto payload_read = co_await read_exact_growing(stream, payload, length);
    if (!payload_read) co_return tl::unexpected(ShareError::io(std::move(payload_read.error())));
    if (*payload_read == ExactRead::Ended) {
      co_return tl::unexpected(
          ShareError::connection_lost("connection closed while reading payload"));
    }
  }
  co_return *header;
}

}  // namespace

asio::awaitable<tl::expected<Frame, ShareError>> frame_read_message(ByteReader& stream) {
  Frame frame;
  auto header = co_await read_frame(stream, frame.payload);
  if (!header) co_return tl::unexpected(std::move(header.error()));
  frame.header = *header;
  co_return frame;
}

// Lets a read loop keep one vector across frames. The payload belongs to the returned header only
// on success; after an error its contents must not be used.
asio::awaitable<tl::expected<FrameHeader, ShareError>> frame_read_message_into(
    ByteReader& stream, std::vector<std::uint8_t>& payload) {
  co_return co_await read_frame(stream, payload);
}

// Magic and version are not set here and come from the defaults of FrameHeader. The caller keeps
// payload_len within frame_payload_limit(type), since the reading side rejects a longer frame.
FrameHeaderBytes frame_header_bytes(MessageType type, const proto::Uuid& transfer_id,
                                    std::size_t payload_len) {
  FrameHeader header;
  header.transfer_id = transfer_id;
  header.payload_len = payload_len;
  header.message_type = type;
  return frame_header_encode(header);
}

// Sends `first`, then `second`, and flushes before reporting success. Both spans are only
// borrowed, so their bytes must outlive the awaited call.
asio::awaitable<tl::expected<void, ShareError>> frame_write_parts(
    PeerStream& stream, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  if (auto written = co_await write_all_gather(stream, first, second); !written) {
    co_return tl::unexpected(ShareError::io(std::move(written.error())));
  }
  if (auto flushed = co_await stream.flush(); !flushed) {
    co_return tl::unexpected(ShareError::io(std::move(flushed.error())));
  }
  co_return tl::expected<void, ShareError>{};
}

asio::awaitable<tl::expected<void, ShareError>> frame_write_message(
    PeerStream& stream, MessageType type, const proto::Uuid& transfer_id,
    std::span<const std::uint8_t> payload) {
  // Header and payload in one write: the peer wakes once for the frame, not once for
  // each half.
  const FrameHeaderBytes raw = frame_header_bytes(type, transfer_id, payload.size());
  // Awaited here rather than handed back as an awaitable: `raw` lives in this coroutine's frame
  // and must last until the write is done.
  co_return co_await frame_write_parts(stream, raw, payload);
}

// Lets a read be checked in one expression: an error from the read passes through as it is, and a
// frame of another type becomes a protocol error naming both types.
tl::expected<Frame, ShareError> frame_expect(tl::expected<Frame, ShareError> frame,
                                             MessageType type) {
  if (!frame) return frame;
  if (frame->header.message_type != type) {
    return tl::unexpected(
        ShareError::protocol(fmt::format("expected {}, got {}", message_type_name(type),
                                         message_type_name(frame->header.message_type))));
  }
  return frame;
}

// Two layers come back from run_until: an empty outer value means the deadline passed, otherwise
// the inner result of the read is passed on, error or not. A timeout is reported as
// connection_lost, the same kind as a closed connection.
asio::awaitable<tl::expected<Frame, ShareError>> frame_read_timed(ByteReader& stream,
                                                                  rt::Clock& clock,
                                                                  rt::Clock::duration limit,
                                                                  std::string_view label) {
  const auto deadline = rt::deadline_after(clock, limit);
  auto frame = co_await rt::run_until(clock, deadline, frame_read_message(stream));
  if (!frame) {
    co_return tl::unexpected(
        ShareError::connection_lost(fmt::format("timed out reading {}", label)));
  }
  co_return std::move(*frame);
}

asio::awaitable<ReceiverRead> receiver_cancel_select(ByteReader& stream,
                                                     std::vector<std::uint8_t>& payload,
                                                     const rt::CancelToken& token, rt::Clock& clock,
                                                     rt::Clock::duration limit) {
  // Checked before the race, so a token that is already cancelled starts no read. The default
  // ReceiverRead is the answer for cancellation, both here and when the race comes back empty.
  if (token.is_cancelled()) co_return ReceiverRead{};
  const auto deadline = rt::deadline_after(clock, limit);
  auto raced = co_await rt::run_unless_cancelled(
      token, rt::run_until(clock, deadline, frame_read_message_into(stream, payload)));
  ReceiverRead result;
  if (!raced) co_return result;
  // Unwrapped from the outside in: `raced` is empty on cancellation, `read` is empty when the
  // deadline passed, and `*read` holds either the header or the read error.
  auto& read = *raced;
  if (!read) {
    result.outcome = ReceiverRead::Outcome::Elapsed;
  } else if (!*read) {
    result.outcome = ReceiverRead::Outcome::Failed;
    result.error = std::move(read->error());
  } else {
    result.outcome = ReceiverRead::Outcome::Frame;
    result.header = **read;
  }
  co_return result;
}

asio::awaitable<IoResult<std::size_t>> FrameBuffer::read(std::span<std::uint8_t> destination) {
  return frame_buffer_read(*this, destination);
}

// `count` must not exceed end_ - start_. Once the buffer is drained both marks go back to 0, which
// frees the full capacity without moving any bytes.
void FrameBuffer::consume(std::size_t count) {
  start_ += count;
  if (start_ == end_) start_ = end_ = 0;
}

// Four results: an error, an empty optional when the stream has nothing right now, 0 when the
// buffer is full, or the number of bytes added. Bytes are moved to the front only when the tail
// has hit the end: with start_ at 100 that frees 100 bytes.
tl::expected<std::optional<std::size_t>, ShareError> frame_buffer_fill(FrameBuffer& buffer) {
  if (buffer.start_ > 0 && buffer.end_ == kFrameBufferSize) {
    std::memmove(buffer.data_.data(), buffer.data_.data() + buffer.start_,
                 buffer.end_ - buffer.start_);
    buffer.end_ -= buffer.start_;
    buffer.start_ = 0;
  }
  // Must come before try_read: with no room left the span would be empty, and a read of 0 bytes is
  // taken below as a closed connection.
  if (buffer.end_ == kFrameBufferSize) return std::optional<std::size_t>(0);
  auto got = buffer.stream_->try_read(
      std::span(buffer.data_.data() + buffer.end_, kFrameBufferSize - buffer.end_));
  if (!got) return tl::unexpected(ShareError::io(std::move(got.error())));
  if (!*got) return std::optional<std::size_t>();
  if (**got == 0) {
    return tl::unexpected(ShareError::connection_lost("connection closed while draining ACKs"));
  }
  buffer.end_ += **got;
  return *got;
}

// An empty optional means the frame is not complete yet; nothing is consumed, so the same header
// is checked again after the next fill.
tl::expected<std::optional<Frame>, ShareError> frame_buffer_try_decode(FrameBuffer& buffer) {
  const std::size_t buffered = buffer.end_ - buffer.start_;
  if (buffered < kFrameHeaderLen) return std::optional<Frame>();
  auto header = check_frame_header(std::span<const std::uint8_t, kFrameHeaderLen>(
      buffer.data_.data() + buffer.start_, kFrameHeaderLen));
  if (!header) return tl::unexpected(ShareError::protocol(std::move(header.error())));
  const std::uint64_t total = kFrameHeaderLen + header->payload_len;
  // Such a frame could never become whole in this buffer, and waiting for the rest would not end,
  // so it is an error at once.
  if (total > kFrameBufferSize) {
    return tl::unexpected(ShareError::protocol(
        fmt::format("message of {} bytes exceeds the {}-byte non-blocking frame buffer", total,
                    kFrameBufferSize)));
  }
  if (buffered < total) return std::optional<Frame>();
  const auto* payload = buffer.data_.data() + buffer.start_ + kFrameHeaderLen;
  Frame frame{*header, std::vector<std::uint8_t>(payload, payload + header->payload_len)};
  buffer.consume(static_cast<std::size_t>(total));
  return std::optional<Frame>(std::move(frame));
}

// Hands out buffered bytes before touching the stream, which keeps them in order. The two are not
// mixed in one call: with 10 bytes buffered and room for 50, it returns 10 and the next call reads
// the stream.
asio::awaitable<IoResult<std::size_t>> frame_buffer_read(FrameBuffer& buffer,
                                                         std::span<std::uint8_t> destination) {
  if (buffer.start_ < buffer.end_) {
    const std::size_t count = std::min(buffer.end_ - buffer.start_, destination.size());
    std::memcpy(destination.data(), buffer.data_.data() + buffer.start_, count);
    buffer.consume(count);
    co_return count;
  }
  co_return co_await buffer.stream_->read(destination);
}

// Only an Ack yields a sequence number. Cancel and Refused may arrive in its place and end the
// transfer with the peer's own reason; another type is a protocol error.
tl::expected<std::uint64_t, ShareError> ack_payload_decode(const FrameHeader& header,
                                                           std::span<const std::uint8_t> payload) {
  switch (header.message_type) {
    case MessageType::Ack: {
      auto sequence = wire::PayloadReader(payload).u64();
      if (!sequence) {
        return tl::unexpected(
            share_error_from_payload_decode("invalid ack payload", sequence.error()));
      }
      return *sequence;
    }
    case MessageType::Cancel:
      return tl::unexpected(ShareError::cancelled_by_peer());
    case MessageType::Refused:
      return tl::unexpected(share_error_refusal_decode(payload));
    default:
      return tl::unexpected(ShareError::protocol(
          fmt::format("expected Ack, got {}", message_type_name(header.message_type))));
  }
}

}  // namespace orb::share
