/*
 * Writes and reads control frames on a QUIC stream: a little-endian header (magic, protocol
 * version, framing revision, kind, payload length) followed by the payload. The write path checks
 * the payload against the limit for its kind, then sends header and payload in turn. The read path
 * takes the header, checks it field by field, and reads the payload only once the announced length
 * has passed the same limits. The remaining functions turn manifests and refusals into payload
 * bytes and refusals back into errors.
 */
#include "orb/share/quic/quic_control_frame.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "orb/proto/error_code.h"
#include "orb/proto/utf8.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/quic/quic_stream_io.h"
#include "orb/share/wire/protocol_version.h"
#include "wire/wire_bytes.h"

namespace orb::share {

namespace asio = boost::asio;

namespace {

ShareError oversized_control_frame(std::uint64_t length, std::uint64_t limit) {
  return ShareError::protocol(
      fmt::format("control frame of {} bytes exceeds the {}-byte limit", length, limit));
}

// The payload, grown as it arrives, whole before the deadline.
asio::awaitable<tl::expected<void, ShareError>> read_control_payload(
    QuicRecvHalf& stream, std::vector<std::uint8_t>& payload, std::size_t length, rt::Clock& clock,
    std::optional<rt::Clock::duration> limit) {
  // A frame without a payload is complete with its header, so the stream is not touched and no
  // deadline starts.
  if (length == 0) co_return tl::expected<void, ShareError>{};
  // The deadline is taken here, after the header, so the payload gets the full limit for itself.
  // Without a limit the read has no deadline.
  const auto deadline = limit ? rt::deadline_after(clock, *limit) : std::nullopt;
  // The result is layered: the outer level is empty on a timeout, the next holds a stream error,
  // and the innermost tells a full read from a stream that ended early.
  auto read = co_await rt::run_until(clock, deadline, read_exact_growing(stream, payload, length));
  if (!read)
    co_return tl::unexpected(
        ShareError::connection_lost("timed out reading control frame payload"));
  if (!*read) co_return tl::unexpected(ShareError::io(std::move(read->error())));
  if (**read == ExactRead::Ended) {
    co_return tl::unexpected(
        ShareError::connection_lost("the stream ended while reading control frame payload"));
  }
  co_return tl::expected<void, ShareError>{};
}

std::string hex_magic(std::span<const std::uint8_t, 4> magic) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", magic[0], magic[1], magic[2], magic[3]);
}

// The release check, in order: magic, protocol version, framing revision, length.
tl::expected<std::uint32_t, ShareError> check_control_header(
    std::span<const std::uint8_t, kControlHeaderLen> header) {
  // The magic comes first because the later fields mean nothing in a stream that is framed
  // differently.
  if (wire::load_le(header.data(), 4) != kFrameMagic) {
    return tl::unexpected(ShareError::version_mismatch(fmt::format(
        "the peer's control frame does not start with the {} framing magic (got {}); it is an "
        "Veltrino build older than QUIC framing revision {}",
        "QTFR", hex_magic(header.first<4>()), kControlFramingRevision)));
  }
  const auto version = wire::load_le(header.data() + 4, 2);
  // Only an equal version passes; a newer peer is refused just like an older one.
  if (version != kFrameVersion) {
    return tl::unexpected(ShareError::version_mismatch(fmt::format(
        "the peer speaks app-layer protocol v{}; this build speaks v{}", version, kFrameVersion)));
  }
  const auto revision = wire::load_le(header.data() + 6, 2);
  if (revision != kControlFramingRevision) {
    return tl::unexpected(ShareError::version_mismatch(
        fmt::format("the peer speaks QUIC framing revision {}; this build speaks {}", revision,
                    kControlFramingRevision)));
  }
  const auto length = static_cast<std::uint32_t>(wire::load_le(header.data() + 9, 4));
  if (length > kMaxControlPayload) {
    return tl::unexpected(oversized_control_frame(length, kMaxControlPayload));
  }
  // The kind is not validated here: an unknown one gets the small limit and reaches the caller as
  // it came.
  const auto kind_limit = control_payload_limit(header[8]);
  if (length > kind_limit) return tl::unexpected(oversized_control_frame(length, kind_limit));
  return length;
}

}  // namespace

// A refusal names a path at times: cut to what a small frame holds, it still goes.
constexpr std::size_t kQuicRefusalLimit = kMaxSmallControlPayload;

// Both directions use this limit, so a frame the writer lets through also passes the reader's
// check for its kind.
std::uint64_t control_payload_limit(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(ControlKind::Manifest) ? kMaxControlPayload
                                                                  : kMaxSmallControlPayload;
}

// Header and payload are separate awaited writes, so two writers must not use one stream at the
// same time, or their bytes could interleave.
asio::awaitable<tl::expected<void, ShareError>> quic_control_frame_write(
    QuicSendHalf& stream, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // Checked before any byte goes out, so an oversized payload leaves the stream unchanged.
  if (payload.size() > control_payload_limit(kind)) {
    co_return tl::unexpected(oversized_control_frame(payload.size(), control_payload_limit(kind)));
  }
  std::array<std::uint8_t, kControlHeaderLen> header;
  wire::store_le(header.data(), kFrameMagic, 4);
  wire::store_le(header.data() + 4, kFrameVersion, 2);
  wire::store_le(header.data() + 6, kControlFramingRevision, 2);
  header[8] = kind;
  // The length sits at bytes 9 to 12: a payload of 300 bytes (0x012C) is stored as 2C 01 00 00.
  wire::store_le(header.data() + 9, payload.size(), 4);
  if (auto written = co_await write_all(stream, header); !written) {
    co_return tl::unexpected(ShareError::io(std::move(written.error())));
  }
  if (!payload.empty()) {
    // If this fails, the header has already announced the full length, so the stream cannot carry
    // another frame in step.
    if (auto written = co_await write_all(stream, payload); !written) {
      co_return tl::unexpected(ShareError::io(std::move(written.error())));
    }
  }
  co_return tl::expected<void, ShareError>{};
}

asio::awaitable<tl::expected<ControlFrame, ShareError>> quic_control_frame_read(
    QuicRecvHalf& stream, rt::Clock& clock, std::optional<rt::Clock::duration> limit) {
  std::array<std::uint8_t, kControlHeaderLen> header;
  if (auto read =
          co_await quic_read_exact_timed(stream, header, clock, limit, "control frame header");
      !read) {
    co_return tl::unexpected(std::move(read.error()));
  }
  // The length must pass before the payload read, since the payload buffer grows towards it.
  auto length = check_control_header(header);
  if (!length) co_return tl::unexpected(std::move(length.error()));
  ControlFrame frame;
  frame.kind = header[8];
  if (auto read = co_await read_control_payload(stream, frame.payload, *length, clock, limit);
      !read) {
    co_return tl::unexpected(std::move(read.error()));
  }
  co_return frame;
}

std::vector<std::uint8_t> control_payload_encode(const Manifest& manifest) {
  std::vector<std::uint8_t> out;
  out.reserve(manifest_encoded_len(manifest));
  // Offers cannot fail to encode; the manifest writer still asks for a result.
  auto encode_offer = [](const TransferOffer& offer,
                         std::vector<std::uint8_t>& bytes) -> tl::expected<void, std::string> {
    transfer_payload_encode_offer(offer, bytes);
    return {};
  };
  (void)proto::manifest_encode(manifest, out, encode_offer);
  return out;
}

// Uses the small-frame limit, the one that applies to kinds other than Manifest.
std::vector<std::uint8_t> quic_refusal_encode(const ShareError& error) {
  return share_error_refusal_encode(error, kQuicRefusalLimit);
}

ShareError quic_refusal_decode(std::span<const std::uint8_t> payload) {
  return share_error_refusal_decode(payload);
}

}  // namespace orb::share
