/*
 * Sends one file to one device. send_single_task sets up the attempt loop and a SingleFileSender
 * over the same input, and writes a performance record if the loop reports a success. In each
 * attempt the file is checked on the blocking pool while the connector dials, and the result is
 * collected once a connection exists. A QUIC connection then gets the file as a batch of one; a
 * byte stream goes through the handshake and a sender session, with a probe for a direct path
 * beside it when it runs over WebRTC.
 */
#include "orb/share/send/send_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <variant>

#include "stream/connection_stream.h"
#include "orb/log/log.h"
#include "orb/rt/blocking.h"
#include "orb/rt/task_handle.h"
#include "orb/share/core/display_names.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/stream/stream_sender.h"
#include "orb/share/transfer/file_offer.h"
#include "send/send_attempts.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;

// The values are positional and must follow the field order of AttemptPolicy. The texts are
// string_views into literals. The final false means that the error is logged before the resume
// rows are cleared.
constexpr AttemptPolicy kSingleFilePolicy{
    "connection attempt failed",
    "QUIC transfer interrupted — pausing to reconnect and resume",
    "transfer interrupted — pausing to reconnect and resume",
    "promoting transfer to a faster path — reconnecting to resume",
    "send failed",
    false,
};

// The file's size from the file system, once the file has been opened and read from: a
// file the service may not read is known before anything is offered, not met as a failed
// read that looks like a broken connection.
tl::expected<std::uint64_t, proto::IoError> readable_file_size(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return tl::unexpected(proto::io_error_from_error_code(error));
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which would hold up
  // a pool thread. O_CLOEXEC keeps the descriptor out of programs that the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return tl::unexpected(
        proto::io_error_from_error_code(std::error_code(errno, std::generic_category())));
  char byte = 0;
  // An open can succeed where reading fails, as with a directory, so one byte is tried. An empty
  // file returns 0 and counts as readable; only -1 is an error.
  const bool readable = ::pread(fd, &byte, 1, 0) >= 0;
  // Saved before the close, which may overwrite errno.
  const int read_error = errno;
  ::close(fd);
  if (!readable)
    return tl::unexpected(
        proto::io_error_from_error_code(std::error_code(read_error, std::generic_category())));
  return static_cast<std::uint64_t>(size);
}

// What an attempt learns of its file without a connection: its size (or why it cannot be
// read) and, when asked for, the offer of a byte-stream session made from it.
struct ReadiedFile {
  tl::expected<std::uint64_t, ShareError> size;
  std::optional<PreparedOffer> offer;
};

// The job never ran, or threw.
ReadiedFile not_readied() {
  return ReadiedFile{tl::unexpected(ShareError::io(proto::io_error_background_task_failed())), {}};
}

ReadiedFile ready_file_blocking(const std::filesystem::path& path,
                                std::optional<std::uint32_t> offer_chunk_size) {
  auto size = readable_file_size(path);
  // The size comes first, so no offer is prepared for a file that cannot be read.
  if (!size) return ReadiedFile{tl::unexpected(ShareError::io(std::move(size.error()))), {}};
  ReadiedFile readied{*size, std::nullopt};
  // A failed preparation is left to the session, which prepares again and reports it.
  if (offer_chunk_size) {
    if (auto prepared = prepare_file_offer_blocking(path, *offer_chunk_size))
      readied.offer = std::move(*prepared);
  }
  return readied;
}

asio::awaitable<ReadiedFile> ready_file(asio::thread_pool& blocking, std::filesystem::path path,
                                        std::optional<std::uint32_t> offer_chunk_size) {
  // The job owns the path, so it holds no reference into this coroutine's frame while it runs on
  // the pool thread.
  auto job = [path = std::move(path), offer_chunk_size] {
    return ready_file_blocking(path, offer_chunk_size);
  };
  auto done = co_await rt::run_blocking(blocking, std::move(job));
  // Covers a job that gave no result at all. A file that could not be read is a normal result,
  // with the error in its size.
  if (!done) co_return not_readied();
  co_return std::move(*done);
}

// For each attempt the base class's caller runs before_connect, then over_quic or over_stream, and
// both of these collect the file check through readied_file. It keeps a reference to the task's
// input, which must outlive it and whose target can change between attempts.
class SingleFileSender final : public AttemptSender {
 public:
  explicit SingleFileSender(SendSingleTaskInput& input) : in_(input) {}

 private:
  // The file is checked, and for a peer reached only over a byte stream its offer made,
  // on the blocking pool while the connector dials.
  asio::awaitable<void> before_connect() override {
    std::optional<std::uint32_t> offer_chunk_size;
    // The route is read anew for each attempt, as a refresh may have changed it. If a QuicCapable
    // peer ends up on a byte stream after all, the session gets no prepared offer and makes its
    // own.
    if (in_.target.route_kind != mesh::SendRoute::QuicCapable)
      offer_chunk_size = in_.config.chunk_size;
    const auto executor = co_await asio::this_coro::executor;
    // Replaces the handle that an attempt without a connection left behind, so the result
    // collected later belongs to this attempt and not to an older look at the file.
    readied_ = rt::spawn(executor,
                         ready_file(*in_.engines.blocking, in_.file_path, offer_chunk_size));
  }

  // What before_connect started for this attempt; the check alone when nothing was.
  asio::awaitable<ReadiedFile> readied_file() {
    if (!readied_) co_return co_await ready_file(*in_.engines.blocking, in_.file_path, {});
    auto joined = co_await readied_->join();
    // Cleared after the join so that a result is used once; the next attempt has to look at the
    // file again, as it may have changed.
    readied_.reset();
    if (!joined) {
      co_return not_readied();
    }
    co_return std::move(*joined);
  }

  // Nothing was sent: final at once, no retry, and no offer.
  static AttemptSend unreadable(AttemptSend sent, ShareError error, std::string transport) {
    TransferFailureContext context;
    context.direction = proto::FailureDirection::Send;
    context.bytes_at_failure = 0;
    context.transport = std::move(transport);
    // This is what prevents a retry: the error's kind is Io, which the attempt loop would
    // otherwise treat as an interrupted connection and try again.
    sent.final_context = context;
    sent.result = tl::unexpected(std::move(error));
    return sent;
  }

  asio::awaitable<AttemptSend> over_quic(std::shared_ptr<mesh::QuicConnection> connection,
                                         bool resumed) override {
    AttemptSend sent;
    sent.over_quic = true;
    sent.failure_transport = "quic";
    sent.success_label = "quic";
    auto readied = co_await readied_file();
    auto& size = readied.size;
    if (!size) co_return unreadable(std::move(sent), std::move(size.error()), "quic");
    if (!in_.engines.quic) {
      // A Protocol error is no interruption for the attempt loop, so the transfer ends here
      // without further attempts.
      sent.result = tl::unexpected(ShareError::protocol(std::string(kQuicUnavailableText)));
      co_return sent;
    }
    const std::vector<BatchItem> files{
        BatchItem{in_.file_path, path_display_name(in_.file_path), *size}};
    QuicBatchInput batch;
    batch.transfer_id = in_.transfer_id;
    batch.files = files;
    // The config and the progress are passed as pointers into the task's input, which outlives the
    // send awaited below.
    batch.config = &in_.config;
    batch.progress = &in_.progress;
    batch.cancel = in_.cancel;
    batch.expected_key = in_.target.expected_key;
    batch.send_nonce = in_.send_nonce;
    batch.sender_name = in_.target.sender_name;
    sent.result =
        co_await quic_send_attempt(*in_.engines.quic, std::move(connection), resumed, batch);
    co_return sent;
  }

  asio::awaitable<AttemptSend> over_stream(mesh::PeerConnection connection) override {
    ConnectionStream link = connection_stream_new(std::move(connection), in_.wire_bytes);
    // Collected before the handshake, so an unreadable file ends the attempt before a key exchange
    // or an offer.
    ReadiedFile readied = co_await readied_file();
    if (!readied.size)
      co_return unreadable(AttemptSend{}, std::move(readied.size.error()), link.label());
    std::optional<PromotionSignal> promotion;
    std::optional<rt::TaskHandle<void>> probe;
    // A probe makes sense only when the stream runs over WebRTC and there are addresses to try.
    // Without it the promotion stays empty and the session has no signal to watch.
    if (link.webrtc && !in_.target.addresses.empty() && in_.engines.prober) {
      promotion.emplace();
      const auto executor = co_await asio::this_coro::executor;
      // The probe raises the signal and the session receives the same one as its input. That is
      // how an address that answers can end the session with Promote.
      probe = in_.engines.prober->spawn(executor, in_.target.addresses, in_.target.device_id,
                                        in_.cancel, *promotion);
    }

    // No byte-stream transport proves the peer: the handshake always runs.
    publish_key_exchanging(in_.progress);
    FrameBuffer buffer(*link.stream);
    AttemptSend sent;
    sent.result = co_await handshake_and_session(buffer, promotion, std::move(readied.offer));
    // The probe's own loop stops only on a cancel or an answer, so it has to be ended here,
    // whether the session succeeded or failed.
    if (probe) probe->abort();
    // Read after the session, because the label of a WebRTC link depends on the path it has
    // chosen, which may not be known at the start.
    const std::string label = link.label();
    sent.success_label = label;
    // A WebRTC channel that never chose its path names no transport in a record.
    if (label != mesh::peer_transport_label(mesh::PeerTransport::WebRtc)) {
      sent.failure_transport = label;
    }
    co_return sent;
  }

  asio::awaitable<tl::expected<void, ShareError>> handshake_and_session(
      FrameBuffer& buffer, const std::optional<PromotionSignal>& promotion,
      std::optional<PreparedOffer> prepared) {
    const identity::DeviceIdentity& identity = in_.transport_context->identity;
    auto session =
        co_await sender_handshake(buffer, in_.transfer_id, identity.signing_key,
                                  in_.target.expected_key, in_.cancel, *in_.engines.clock);
    // Handshake errors are passed on as they are; whether they lead to a retry is decided in
    // run_send_attempts.
    if (!session) co_return tl::unexpected(std::move(session.error()));
    StreamSenderInput input;
    input.transfer_id = in_.transfer_id;
    input.file.path = in_.file_path;
    input.prepared = std::move(prepared);
    input.file.sender_device_id = identity.id;
    input.file.sender_name = in_.target.sender_name.value_or(identity.display_name);
    input.file.send_nonce = in_.send_nonce;
    input.chunk_size = in_.config.chunk_size;
    input.pipeline_depth = static_cast<std::size_t>(in_.config.pipeline_depth);
    input.cipher = session->cipher;
    // Points into the local session object, which therefore has to live until sender_session has
    // been awaited.
    input.send_key = &session->send_key;
    input.cancel = in_.cancel;
    input.promotion = promotion;
    input.resume_store = in_.resume_store;
    input.progress = &in_.progress;
    input.started_at = in_.started_at;
    input.clock = in_.engines.clock.get();
    input.blocking = in_.engines.blocking.get();
    input.own_thread = in_.engines.own_thread;
    auto sent = co_await sender_session(buffer, std::move(input));
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    co_return tl::expected<void, ShareError>{};
  }

  SendSingleTaskInput& in_;
  std::optional<rt::TaskHandle<ReadiedFile>> readied_;
};

// One record per successful send of a non-empty file, counted from the task's start.
void record_performance(const SendSingleTaskInput& in, const std::string& transport) {
  const TransferProgress last = in.progress.value();
  const auto elapsed = in.engines.clock->now() - in.started_at;
  // An empty file has no rate to measure, and a duration of zero would make the division below
  // meaningless.
  if (last.total_bytes == 0 || elapsed <= rt::Clock::duration::zero()) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  TransferPerfRecord record;
  record.transport = transport;
  record.total_bytes = last.total_bytes;
  record.wall_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Megabits per second: 100,000,000 bytes in 4 s are 800 megabits, so 200. The time includes
  // pauses and back-offs between attempts, which lower the figure.
  record.wall_mbps = static_cast<double>(last.total_bytes) * 8.0 / 1'000'000.0 / seconds;
  // Without a counter the value is 0. Relaxed order is enough, as the number is read on its own
  // and no other data depends on it.
  record.report_value = in.wire_bytes ? in.wire_bytes->load(std::memory_order_relaxed) : 0;
  perf_table_insert(*in.perf_table, in.transfer_id, std::move(record));
}

}  // namespace

// The input is taken by value and lives in this coroutine's frame until the send is over. The
// loop's plain pointers and the sender's reference all lead into it, so a refreshed target written
// by the loop is the one the sender reads.
asio::awaitable<void> send_single_task(SendSingleTaskInput input) {
  AttemptLoop loop;
  loop.transfer_id = input.transfer_id;
  loop.target = &input.target;
  loop.progress = &input.progress;
  loop.cancel = input.cancel;
  loop.failures = input.failures.get();
  loop.resume_store = &input.resume_store;
  loop.targets = input.engines.targets.get();
  loop.connector = input.engines.connector.get();
  loop.clock = input.engines.clock.get();
  SingleFileSender sender(input);
  auto transport = co_await run_send_attempts(kSingleFilePolicy, loop, sender);
  // No transport means that the loop has already stored the failure and published the terminal
  // state, so nothing is left to do.
  if (transport) record_performance(input, *transport);
}

}  // namespace orb::share
