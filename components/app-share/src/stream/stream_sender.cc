#include "orb/share/stream/stream_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <variant>

#include "orb/log/log.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/chunk/send_pipeline.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

// A receiver that cannot take the transfer says why; offering again would only meet the
// same refusal, so it ends the transfer.
ShareError receiver_refused(std::span<const std::uint8_t> payload) {
  ShareError refused = share_error_refusal_decode(payload);
  log::info(kSenderLogTarget, "the receiver could not take the transfer",
            {{"code", std::string(proto::error_code_as_str(refused.failure_code()))},
             {"reason", refused.text()}});
  return refused;
}

namespace asio = boost::asio;

using Void = tl::expected<void, ShareError>;

// a * b, or the largest u64 when the product does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// A write against the token. A token already set wins before anything is written (a
// write that completes without suspending would otherwise go out whole); a write that
// has completed when the token fires wins the tie, since its frame is whole and the
// stream stands at a frame boundary, where the next step sees the token.
asio::awaitable<Void> race_cancel(const rt::CancelToken& cancel, asio::awaitable<Void> write) {
  if (cancel.is_cancelled()) co_return tl::unexpected(ShareError::cancelled());
  auto raced = co_await rt::select_biased(std::move(write), cancel.cancelled());
  if (raced.index() == 1) co_return tl::unexpected(ShareError::cancelled());
  co_return std::move(std::get<0>(raced));
}

// The Cancel frame a cancelled sender leaves for its peer: written at a frame
// boundary, its outcome ignored, and given up after a short limit, since a peer that
// no longer reads must not hold the cancel.
asio::awaitable<void> write_cancel_frame(PeerStream& stream, const proto::Uuid& transfer_id,
                                         rt::Clock& clock) {
  (void)co_await rt::run_until(
      clock, rt::deadline_after(clock, kCancelFrameWriteLimit),
      frame_write_message(stream, MessageType::Cancel, transfer_id, {}));
}

// Decodes every whole frame held in the buffer and makes one non-waiting read when
// more bytes are needed, until nothing more is available now. Each Ack's confirmed
// byte count is appended to `pending`, also when a later frame fails the poll.
tl::expected<void, ShareError> poll_acks(FrameBuffer& buffer, std::uint32_t chunk_size,
                                         std::uint64_t file_size,
                                         std::vector<std::uint64_t>& pending) {
  for (;;) {
    auto decoded = frame_buffer_try_decode(buffer);
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    if (*decoded) {
      auto seq = ack_payload_decode((*decoded)->header, (*decoded)->payload);
      if (!seq) return tl::unexpected(std::move(seq.error()));
      pending.push_back(ack_confirmed_bytes(*seq, chunk_size, file_size));
      continue;
    }
    auto filled = frame_buffer_fill(buffer);
    if (!filled) return tl::unexpected(std::move(filled.error()));
    if (!*filled) return {};  // nothing available now
    // Some bytes, or a full buffer whose frame cannot fit: decode again (the latter
    // then fails with the size error).
  }
}

// The session's state and the steps that need it.
class Session {
 public:
  Session(FrameBuffer& buffer, StreamSenderInput& input) : buffer_(buffer), in_(input) {}

  asio::awaitable<tl::expected<StreamSendOutcome, ShareError>> run();

 private:
  PeerStream& stream() { return buffer_.stream(); }

  asio::awaitable<Void> write(MessageType type, std::span<const std::uint8_t> payload) {
    auto written = co_await write_frame(type, payload);
    if (written) outcome_.wire_bytes += kFrameHeaderLen + payload.size();
    co_return written;
  }

  asio::awaitable<Void> write_chunk(ProcessedChunk& chunk) {
    return write(MessageType::Chunk, std::span<const std::uint8_t>(chunk.buffer.data(),
                                                                   chunk.buffer.size()));
  }

  // The frame goes out without a wait where the stream takes it whole at once, the
  // usual case while the send buffer has room; then there is nothing to race the
  // cancel token against (it was looked at just before). What the stream does not
  // take at once is written racing the token.
  asio::awaitable<Void> write_frame(MessageType type, std::span<const std::uint8_t> payload) {
    if (in_.cancel.is_cancelled()) co_return tl::unexpected(ShareError::cancelled());
    const FrameHeaderBytes raw = frame_header_bytes(type, in_.transfer_id, payload.size());
    auto took = stream().try_write_gather(raw, payload);
    if (!took) co_return tl::unexpected(ShareError::io(std::move(took.error())));
    const std::size_t count = took->value_or(0);
    if (count == raw.size() + payload.size()) co_return Void{};
    std::span<const std::uint8_t> header_rest(raw);
    header_rest = header_rest.subspan(std::min(count, raw.size()));
    const std::span<const std::uint8_t> payload_rest =
        payload.subspan(count - std::min(count, raw.size()));
    co_return co_await race_cancel(in_.cancel,
                                   frame_write_parts(stream(), header_rest, payload_rest));
  }

  // A cancel seen between frames: the pipeline stops first, then the peer is told.
  asio::awaitable<ShareError> cancelled_between_frames(SendPipeline& pipeline) {
    (void)co_await send_pipeline_close(pipeline);
    co_await write_cancel_frame(stream(), in_.transfer_id, *in_.clock);
    co_return ShareError::cancelled();
  }

  asio::awaitable<Void> stream_chunks(SendPipeline& pipeline,
                                      SenderConfirmedPersist& confirmations);

  void persist(std::uint64_t confirmed) {
    confirmed_ = confirmed;
    sender_resume_state_persist(context_, confirmed_, outcome_.bytes_sent);
  }

  FrameBuffer& buffer_;
  StreamSenderInput& in_;
  SendFileContext context_;
  SendBatchBase single_;
  ProgressSender unread_progress_{TransferProgress{}};
  StreamSendOutcome outcome_;
  std::uint64_t confirmed_ = 0;
};

// The chunks until the pipeline's end, with the Acks that have come meanwhile.
asio::awaitable<Void> Session::stream_chunks(SendPipeline& pipeline,
                                             SenderConfirmedPersist& confirmations) {
  const std::uint32_t chunk_size = in_.chunk_size;
  const std::uint64_t file_size = context_.total_bytes;
  const std::uint64_t total_chunks = context_.total_chunks;
  std::vector<std::uint64_t> pending;
  for (;;) {
    if (in_.cancel.is_cancelled()) {
      confirmations.flush(outcome_.bytes_sent);
      co_return tl::unexpected(co_await cancelled_between_frames(pipeline));
    }
    // Acknowledgements decoded before a failure are still recorded.
    pending.clear();
    auto polled = poll_acks(buffer_, chunk_size, file_size, pending);
    for (std::uint64_t confirmed : pending) {
      confirmed_ = confirmed;
      confirmations.confirmed(confirmed, outcome_.bytes_sent);
    }
    if (!polled) co_return tl::unexpected(std::move(polled.error()));
    if (in_.promotion) {
      const std::uint64_t remaining = unconfirmed_chunks(confirmed_, chunk_size, total_chunks);
      if (remaining >= kPromotionMinRemainingChunks && promotion_requested_now(*in_.promotion)) {
        log::info(kSenderLogTarget, "faster transport available — pausing to promote",
                  {{"transfer_id", proto::uuid_to_string(in_.transfer_id)},
                   {"confirmed", confirmed_},
                   {"remaining", remaining}});
        (void)co_await send_pipeline_close(pipeline);
        co_return tl::unexpected(ShareError::promote());
      }
    }
    auto next = co_await send_pipeline_next(pipeline);
    if (!next) co_return tl::unexpected(std::move(next.error()));
    if (!*next) co_return Void{};
    ProcessedChunk& chunk = **next;
    auto written = co_await write_chunk(chunk);
    if (!written) co_return tl::unexpected(std::move(written.error()));
    outcome_.bytes_sent += chunk.plain_len;
    ++outcome_.chunks_sent;
    chunk.buffer.release();
  }
}

asio::awaitable<tl::expected<StreamSendOutcome, ShareError>> Session::run() {
  const std::uint32_t chunk_size = in_.chunk_size;
  if (chunk_size == 0) co_return tl::unexpected(ShareError::protocol("chunk size of 0"));

  tl::expected<PreparedOffer, ShareError> prepared;
  if (in_.prepared) {
    prepared = std::move(*in_.prepared);
  } else {
    prepared = co_await prepare_file_offer(*in_.blocking, in_.file.path, chunk_size);
  }
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
  // Used by the early pipeline only: any later one reads the file as it then is.
  std::shared_ptr<const FileSnapshot> content = std::move(prepared->content);
  TransferOffer offer;
  offer.file_name = prepared->file_name;
  offer.file_size = prepared->file_size;
  offer.chunk_size = chunk_size;
  offer.total_chunks = prepared->total_chunks;
  offer.sender_device_id = in_.file.sender_device_id;
  offer.sender_name = in_.file.sender_name;
  offer.preview = std::move(prepared->preview);
  offer.compression = prepared->compression;
  offer.relative_path = in_.file.relative_path;
  offer.manifest = in_.file.manifest;
  offer.send_nonce = in_.file.send_nonce;
  const std::uint64_t file_size = offer.file_size;
  const std::uint64_t total_chunks = offer.total_chunks;
  outcome_.file_size = file_size;
  {
    const std::vector<std::uint8_t> encoded = transfer_offer_encode_vec(offer);
    if (auto written = co_await write(MessageType::Offer, encoded); !written) {
      co_return tl::unexpected(std::move(written.error()));
    }
  }

  context_.resume_key = offer_display_name(offer);
  context_.started_at = in_.started_at.value_or(in_.clock->now());
  context_.progress = in_.progress ? in_.progress : &unread_progress_;
  context_.clock = in_.clock;
  context_.path = in_.file.path;
  context_.batch_base = in_.batch_base ? in_.batch_base : &single_;
  context_.resume_store = in_.resume_store;
  context_.transfer_id = in_.transfer_id;
  context_.total_bytes = file_size;
  context_.total_chunks = total_chunks;
  context_.chunk_size = chunk_size;

  // What the pipeline reads from `start_chunk` on, its hash carried on from `hasher`.
  const auto pipeline_params = [&](std::uint64_t start_chunk, proto::Blake3Hasher hasher) {
    SendPipelineParams params;
    params.path = in_.file.path;
    params.file_size = file_size;
    params.start_chunk = start_chunk;
    params.start_offset = std::min(saturating_mul(start_chunk, chunk_size), file_size);
    params.chunk_size = chunk_size;
    params.compression = offer.compression;
    params.sealer = chunk_sealer(in_.cipher, *in_.send_key, in_.file.file_index);
    params.depth = in_.pipeline_depth;
    params.hasher = std::move(hasher);
    params.cancel = in_.cancel;
    params.blocking = in_.blocking;
    params.own_thread = in_.own_thread;
    return params;
  };

  // The receiver's decision; its user may take as long as it likes.
  sender_progress_waiting_for_accept(context_);
  // The first chunks are read and sealed while the receiver decides: an Accept that
  // comes soon sends them at once. A later Accept reads the file anew, so what is sent
  // is never older than that; a resume starts a pipeline of its own, and any other
  // answer drops them.
  std::optional<SendPipeline> early;
  const rt::Clock::time_point early_at = in_.clock->now();
  SendPipelineParams early_params = pipeline_params(0, proto::Blake3Hasher{});
  early_params.snapshot = std::move(content);
  if (auto started = co_await send_pipeline_start(std::move(early_params)))
    early.emplace(std::move(*started));
  auto decision = co_await sender_read_or_cancel(buffer_, in_.cancel, in_.transfer_id, *in_.clock);
  if (!decision) co_return tl::unexpected(std::move(decision.error()));
  std::uint64_t start_chunk = 0;
  proto::Blake3Hasher hasher;
  switch (decision->header.message_type) {
    case MessageType::Accept:
      log::info(kSenderLogTarget, "transfer accepted",
                {{"transfer_id", proto::uuid_to_string(in_.transfer_id)}});
      if (in_.clock->now() - early_at > kEarlyReadFreshness) early.reset();
      break;
    case MessageType::Resume: {
      early.reset();
      auto resume = transfer_payload_decode_resume(decision->payload);
      if (!resume) {
        co_return tl::unexpected(
            share_error_from_payload_decode("invalid resume payload", resume.error()));
      }
      if (resume->last_chunk_seq >= total_chunks) {
        co_return tl::unexpected(ShareError::protocol(fmt::format(
            "invalid resume position {} for {} chunks", resume->last_chunk_seq, total_chunks)));
      }
      const std::uint64_t proposed_chunk = resume->last_chunk_seq + 1;
      const std::uint64_t proposed_offset =
          std::min(saturating_mul(proposed_chunk, chunk_size), file_size);
      auto decided = co_await sender_resume_decision(*in_.blocking, in_.file.path, file_size,
                                                     proposed_offset, resume->prefix_hash);
      if (!decided) co_return tl::unexpected(std::move(decided.error()));
      start_chunk = decided->offset == proposed_offset ? proposed_chunk : 0;
      hasher = std::move(decided->hasher);
      const std::vector<std::uint8_t> ack = resume_ack_payload_encode({start_chunk});
      if (auto written = co_await write(MessageType::ResumeAck, ack); !written) {
        co_return tl::unexpected(std::move(written.error()));
      }
      break;
    }
    case MessageType::Reject:
      co_return tl::unexpected(ShareError::rejected());
    case MessageType::Cancel:
      co_return tl::unexpected(ShareError::cancelled_by_peer());
    case MessageType::Refused:
      co_return tl::unexpected(receiver_refused(decision->payload));
    default:
      co_return tl::unexpected(ShareError::protocol(fmt::format(
          "expected Accept/Resume/Reject, got {}", message_type_name(decision->header.message_type))));
  }

  // Streaming from the agreed chunk.
  const std::uint64_t start_offset = std::min(saturating_mul(start_chunk, chunk_size), file_size);
  outcome_.start_offset = start_offset;
  sender_progress_transferring(context_, start_offset);
  if (!early) {
    auto started = co_await send_pipeline_start(pipeline_params(start_chunk, std::move(hasher)));
    if (!started) co_return tl::unexpected(std::move(started.error()));
    early.emplace(std::move(*started));
  }
  SendPipeline& pipeline = *early;
  outcome_.bytes_sent = start_offset;
  confirmed_ = start_offset;
  SenderConfirmedPersist confirmations(context_);
  auto streamed = co_await stream_chunks(pipeline, confirmations);
  // The newest confirmation is written before Done and on every way out.
  confirmations.flush(outcome_.bytes_sent);
  if (!streamed) co_return tl::unexpected(std::move(streamed.error()));

  if (in_.cancel.is_cancelled()) co_return tl::unexpected(co_await cancelled_between_frames(pipeline));
  auto digest = co_await send_pipeline_close(pipeline);
  if (!digest) {
    co_return tl::unexpected(ShareError::protocol(
        "chunk pipeline ended before it had hashed the whole file — no Done hash"));
  }
  outcome_.file_hash = *digest;
  {
    const std::vector<std::uint8_t> done = done_payload_encode({*digest});
    if (auto written = co_await write(MessageType::Done, done); !written) {
      co_return tl::unexpected(std::move(written.error()));
    }
  }

  // Every byte confirmed, or the receiver says no more.
  sender_progress_verifying(context_, confirmed_);
  while (confirmed_ < file_size) {
    auto frame = co_await sender_read_or_cancel(buffer_, in_.cancel, in_.transfer_id, *in_.clock);
    if (!frame) co_return tl::unexpected(std::move(frame.error()));
    const MessageType type = frame->header.message_type;
    if (type != MessageType::Ack && type != MessageType::Cancel) {
      log::warn(kSenderLogTarget, "expected Ack while draining final ACKs",
                {{"msg_type", message_type_name(type)}});
      break;
    }
    auto seq = ack_payload_decode(frame->header, frame->payload);
    if (!seq) co_return tl::unexpected(std::move(seq.error()));
    const std::uint64_t confirmed = ack_confirmed_bytes(*seq, chunk_size, file_size);
    // A batch's file confirmed whole leaves its bytes to the next value, the next
    // file's (or the batch's end), which follows at once with the same count.
    if (confirmed >= file_size && context_.batch_base->is_batch) {
      confirmed_ = confirmed;
      continue;
    }
    persist(confirmed);
  }

  sender_resume_state_clear(context_);
  sender_transfer_completed(context_);
  co_return outcome_;
}

}  // namespace

std::uint64_t ack_confirmed_bytes(std::uint64_t seq, std::uint32_t chunk_size,
                                  std::uint64_t file_size) {
  const std::uint64_t chunks =
      seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1;
  return std::min(saturating_mul(chunks, chunk_size), file_size);
}

std::uint64_t unconfirmed_chunks(std::uint64_t confirmed, std::uint32_t chunk_size,
                                 std::uint64_t total_chunks) {
  if (chunk_size == 0) return total_chunks;
  const std::uint64_t chunks = confirmed / chunk_size + (confirmed % chunk_size != 0);
  return total_chunks - std::min(chunks, total_chunks);
}

asio::awaitable<tl::expected<Frame, ShareError>> sender_read_or_cancel(
    FrameBuffer& stream, const rt::CancelToken& cancel, const proto::Uuid& transfer_id,
    rt::Clock& clock) {
  if (!cancel.is_cancelled()) {
    auto read = co_await rt::run_unless_cancelled(cancel, frame_read_message(stream));
    if (read) co_return std::move(*read);
  }
  co_await write_cancel_frame(stream.stream(), transfer_id, clock);
  co_return tl::unexpected(ShareError::cancelled());
}

asio::awaitable<tl::expected<StreamSendOutcome, ShareError>> sender_session(
    FrameBuffer& stream, StreamSenderInput input) {
  Session session(stream, input);
  co_return co_await session.run();
}

}  // namespace orb::share
