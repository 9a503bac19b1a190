// Stream frames: how a transfer's messages travel over a byte-stream transport
// (TCP, the loopback radio proxy, a WebRTC data channel). Each frame is a fixed
// 32-byte header, all integers little-endian,
//
//   offset 0   4 bytes  magic "QTFR"
//          4   u16      version, always 9
//          6   u16      message type, 1..11
//          8   16 bytes the transfer id in the order of its text form
//         24   u64      payload length, at most 4 MiB
//
// followed directly by the payload. A header that fails its checks ends the
// session with Protocol and the check's text; the peer closing inside a frame is
// ConnectionLost; any other read failure is Io. After any failure, a deadline or a
// cancellation mid-frame the stream's position is unknown and the session ends.
//
// The sender reads acknowledgements through a FrameBuffer: it fills the buffer with
// one read attempt that never waits and decodes whole frames out of it, so its
// chunk loop never stops for the receiver; its waiting reads go through the same
// buffer so that no byte pulled in by a fill is lost.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/core/share_error.h"
#include "orb/share/wire/protocol_version.h"

namespace orb::share {

enum class MessageType : std::uint16_t {
  Offer = 1,
  Accept = 2,
  Reject = 3,
  Chunk = 4,
  Ack = 5,
  Resume = 6,
  Done = 7,
  Cancel = 8,
  KeyExchange = 9,
  Auth = 10,
  ResumeAck = 11,
  // The receiver cannot take the transfer: its failure code and text
  // (share_error_refusal_encode). The sender ends with it and does not offer again.
  Refused = 12,
};

// The variant name ("Chunk").
std::string_view message_type_name(MessageType type);

inline constexpr std::size_t kFrameHeaderLen = 32;
inline constexpr std::uint64_t kMaxFramePayload = 4194304;
// Every kind but Offer and Chunk holds a few fixed fields (the largest, KeyExchange,
// two keys, a signature and the cipher list: under 200 bytes).
inline constexpr std::uint64_t kMaxSmallFramePayload = 512;
inline constexpr std::size_t kFrameBufferSize = 8192;

struct FrameHeader {
  proto::Uuid transfer_id;
  std::uint64_t payload_len = 0;
  std::uint32_t magic = kFrameMagic;
  std::uint16_t version = kFrameVersion;
  MessageType message_type = MessageType::Offer;

  bool operator==(const FrameHeader&) const = default;
};

struct Frame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;

  bool operator==(const Frame&) const = default;
};

using FrameHeaderBytes = std::array<std::uint8_t, kFrameHeaderLen>;

FrameHeaderBytes frame_header_encode(const FrameHeader& header);

// "[0, 1, 10, 255]": the bytes in decimal.
std::string magic_debug_fmt(std::span<const std::uint8_t, 4> magic);

// Checks, stopping at the first failure: the magic ("invalid magic: expected QTFR,
// got [..]"), the version ("unsupported protocol version: {}"), the type ("unknown
// message type: {}") and the length ("payload length {} exceeds maximum 4194304",
// then the kind's own limit: "{type} payload length {} exceeds maximum {}").
tl::expected<FrameHeader, std::string> check_frame_header(
    std::span<const std::uint8_t, kFrameHeaderLen> bytes);

// The largest payload a frame of `type` may declare: kMaxFramePayload for Offer and
// Chunk, kMaxSmallFramePayload for the rest.
std::uint64_t frame_payload_limit(MessageType type);

// One whole frame with its payload in a fresh vector.
boost::asio::awaitable<tl::expected<Frame, ShareError>> frame_read_message(ByteReader& stream);
// The same with the payload in `payload`, which grows as the payload arrives, so that
// a receiver reuses one buffer for every chunk.
boost::asio::awaitable<tl::expected<FrameHeader, ShareError>> frame_read_message_into(
    ByteReader& stream, std::vector<std::uint8_t>& payload);

// The encoded header of a frame of `type` carrying `payload_len` bytes.
FrameHeaderBytes frame_header_bytes(MessageType type, const proto::Uuid& transfer_id,
                                    std::size_t payload_len);

// Every byte of both parts in gather writes (continued over partial writes), then a
// flush: what is left of a frame a first write took only part of. Failures are Io.
boost::asio::awaitable<tl::expected<void, ShareError>> frame_write_parts(
    PeerStream& stream, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

// The header and the payload in one gather write (continued over partial writes), then
// a flush. Failures are Io; a write that takes nothing is Io of kind WriteZero. The
// payload limit is the reader's to enforce.
boost::asio::awaitable<tl::expected<void, ShareError>> frame_write_message(
    PeerStream& stream, MessageType type, const proto::Uuid& transfer_id,
    std::span<const std::uint8_t> payload);

// The frame when it is of `type`, else Protocol "expected {type}, got {its type}"; a
// failed read passes unchanged.
tl::expected<Frame, ShareError> frame_expect(tl::expected<Frame, ShareError> frame,
                                             MessageType type);

// frame_read_message under a deadline fixed when the read starts (now + `limit`,
// none when that does not fit): a frame arriving in pieces must be whole by then.
// Its passing is ConnectionLost "timed out reading {label}".
boost::asio::awaitable<tl::expected<Frame, ShareError>> frame_read_timed(ByteReader& stream,
                                                                         rt::Clock& clock,
                                                                         rt::Clock::duration limit,
                                                                         std::string_view label);

// The receiver's chunk-phase read: the transfer's token against one time-limited
// frame_read_message_into, the token looked at first, so a token already set wins
// without anything being read.
struct ReceiverRead {
  enum class Outcome { Cancelled, Frame, Failed, Elapsed };
  Outcome outcome = Outcome::Cancelled;
  FrameHeader header;               // Frame
  std::optional<ShareError> error;  // Failed
};
boost::asio::awaitable<ReceiverRead> receiver_cancel_select(ByteReader& stream,
                                                            std::vector<std::uint8_t>& payload,
                                                            const rt::CancelToken& token,
                                                            rt::Clock& clock,
                                                            rt::Clock::duration limit);

class FrameBuffer final : public ByteReader {
 public:
  // Wraps the session's stream for the session's whole life.
  explicit FrameBuffer(PeerStream& stream) : stream_(&stream) {}
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Buffered bytes first, then the stream (frame_buffer_read).
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override;

  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  PeerStream& stream() { return *stream_; }

 private:
  friend tl::expected<std::optional<std::size_t>, ShareError> frame_buffer_fill(FrameBuffer&);
  friend tl::expected<std::optional<Frame>, ShareError> frame_buffer_try_decode(FrameBuffer&);
  friend boost::asio::awaitable<IoResult<std::size_t>> frame_buffer_read(FrameBuffer&,
                                                                         std::span<std::uint8_t>);

  void consume(std::size_t count);

  std::array<std::uint8_t, kFrameBufferSize> data_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  PeerStream* stream_;
};

// Moves the unread tail to the front when the buffer's end is reached, then makes
// one read attempt that never waits: the bytes added (0 when the buffer is full and
// nothing was read), nullopt when nothing is available now, ConnectionLost
// "connection closed while draining ACKs" when the peer closed, or Io.
tl::expected<std::optional<std::size_t>, ShareError> frame_buffer_fill(FrameBuffer& buffer);

// One whole frame out of the buffer, or nullopt when more bytes are needed. A frame
// that cannot fit the buffer fails as soon as its header is in.
tl::expected<std::optional<Frame>, ShareError> frame_buffer_try_decode(FrameBuffer& buffer);

boost::asio::awaitable<IoResult<std::size_t>> frame_buffer_read(
    FrameBuffer& buffer, std::span<std::uint8_t> destination);

// The acknowledged chunk sequence: the first 8 payload bytes of an Ack (more are
// ignored; fewer is Io UnexpectedEof "invalid ack payload: ..."). A Cancel is
// Cancelled; anything else Protocol "expected Ack, got {type}".
tl::expected<std::uint64_t, ShareError> ack_payload_decode(const FrameHeader& header,
                                                           std::span<const std::uint8_t> payload);

}  // namespace orb::share
