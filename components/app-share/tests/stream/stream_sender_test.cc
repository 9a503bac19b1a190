/*
 * Runs the stream sender's session against a receiver that each test scripts, and checks the
 * frames it wrote, its result, the progress it published and the resume row it left. The small
 * helpers build the receiver's raw frames and parse the sender's bytes back into frames, a short
 * text summary and the opened file content. Most cases run over an in-memory connection, where
 * run_with joins the session and the script on one io_context; the last two tests use a connected
 * pair of local sockets. Each case gets a fresh SenderRig, whose members the session input points
 * at, so the rig has to outlive the session.
 */
#include "orb/share/stream/stream_sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "orb/crypto/chunk_seal.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "coroutine_run.h"
#include "support/temp_dir.h"

// The case tables name only the fields that differ from a case's defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using crypto::CipherSuite;
using namespace std::chrono_literals;

const proto::Uuid kTransfer{{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B,
                             0x5C, 0x5D, 0x5E, 0x5F, 0x60}};
const proto::Uuid kDevice{{7, 7, 7}};
// Byte i is i * 3 + 1, so the key runs 1, 4, 7 up to 94 at i = 31: no value wraps and no two bytes
// are equal. The sender seals with this key and the tests open with it.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return key;
}();

// Builds a whole frame as the receiver would put it on the wire: the encoded header, then the
// payload. The transfer id is fixed to kTransfer, the same id SenderRig::input gives the sender,
// and payload_len is taken from the payload, so a test can vary the payload size without making
// the header disagree with it.
Bytes frame_bytes(MessageType type, const Bytes& payload) {
  FrameHeader header;
  header.transfer_id = kTransfer;
  header.message_type = type;
  header.payload_len = payload.size();
  const auto raw = frame_header_encode(header);
  Bytes out(raw.begin(), raw.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Writes the chunk sequence as eight bytes, lowest first: 258 (0x0102) becomes 02 01 00 00 00 00
// 00 00. An ack for seq covers that chunk and the ones before it, so ack(1) with chunks of 4 bytes
// confirms 8 bytes.
Bytes ack_payload(std::uint64_t seq) {
  Bytes payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return payload;
}

Bytes ack(std::uint64_t seq) { return frame_bytes(MessageType::Ack, ack_payload(seq)); }

// The hash is taken over the text passed in, not over the file, so a test can claim a prefix the
// file does not have. For a match, the prefix must be the file's bytes through last_chunk_seq:
// with chunks of 4, sequence 0 goes with "0123" and sequence 2 with all ten bytes of kTen.
Bytes resume(std::uint64_t last_chunk_seq, std::string_view prefix) {
  ResumePayload payload;
  payload.last_chunk_seq = last_chunk_seq;
  payload.prefix_hash = proto::blake3_hash(prefix);
  return frame_bytes(MessageType::Resume, resume_payload_encode(payload));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Walks the bytes from header to header, using each payload_len to find the next one. It stops
// without an error at a header that fails its check or at a tail shorter than a header, and
// returns what it has so far; callers notice a loss because they compare the summary with the
// exact list of frames.
std::vector<Frame> frames_in(const Bytes& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= kFrameHeaderLen) {
    auto header = check_frame_header(
        std::span<const std::uint8_t, kFrameHeaderLen>(bytes.data() + at, kFrameHeaderLen));
    if (!header) break;
    at += kFrameHeaderLen;
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    frames.push_back({*header, Bytes(begin, begin + static_cast<std::ptrdiff_t>(header->payload_len))});
    at += header->payload_len;
  }
  return frames;
}

// "Offer ResumeAck(1) Chunk Chunk Done": the frame types a sender wrote, with the
// start chunk of a ResumeAck.
std::string summary(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& frame : frames) {
    if (!out.empty()) out += ' ';
    out += message_type_name(frame.header.message_type);
    if (frame.header.message_type == MessageType::ResumeAck) {
      // Only a ResumeAck has its payload decoded here, because its start chunk shows whether the
      // sender took the resume position or fell back to 0. A payload that does not decode prints
      // "?", which matches no expected summary.
      auto decoded = resume_ack_payload_decode(frame.payload);
      out += "(" + (decoded ? std::to_string(decoded->start_chunk) : std::string("?")) + ")";
    }
  }
  return out;
}

// The file bytes of the Chunk frames, opened at (file_index, first_seq + k).
std::string opened_chunks(const std::vector<Frame>& frames, std::uint32_t file_index,
                          std::uint64_t first_seq, CipherSuite suite = CipherSuite::ChaCha20Poly1305) {
  std::string out;
  // Positions are counted from the order of the Chunk frames, not read from them. A chunk that is
  // skipped, repeated or out of order is therefore opened at the wrong position, and the
  // expectation below reports it.
  std::uint64_t seq = first_seq;
  for (const auto& frame : frames) {
    if (frame.header.message_type != MessageType::Chunk) continue;
    // Opening works in place, so it is done on a copy and the recorded frame keeps its sealed
    // bytes. The buffer is appended whole afterwards, which relies on the open having cut the tag
    // off.
    Bytes sealed = frame.payload;
    auto opened =
        crypto::aead_open_in_place(suite, kKey, crypto::ChunkPosition{file_index, seq}, sealed);
    EXPECT_TRUE(opened.has_value()) << "chunk " << seq << " does not open at its position";
    out.append(sealed.begin(), sealed.end());
    ++seq;
  }
  return out;
}

// Gives the hash of the first Done frame that decodes. A missing or unreadable Done yields
// nullopt, which compares unequal to any digest, so the caller's EXPECT_EQ fails without a
// separate check.
std::optional<proto::Blake3Digest> done_hash(const std::vector<Frame>& frames) {
  for (const auto& frame : frames) {
    if (frame.header.message_type != MessageType::Done) continue;
    auto decoded = done_payload_decode(frame.payload);
    if (decoded) return decoded->file_hash;
  }
  return std::nullopt;
}

// A PeerStream over a memory end that records every gather write.
class RecordingStream final : public PeerStream {
 public:
  explicit RecordingStream(MemoryPeerStream& inner) : inner_(inner) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override {
    return inner_.read(destination);
  }
  // Plain writes pass through unrecorded. A frame sent this way would still reach the receiver but
  // leave gathers shorter than the list of frames, which is how the first test detects it.
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> source) override {
    return inner_.write(source);
  }
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override {
    return inner_.try_read(destination);
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_.flush(); }
  asio::awaitable<IoResult<std::size_t>> write_gather(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
    // Sizes are noted before the write is tried, so a gather that then fails is recorded too.
    gathers.emplace_back(first.size(), second.size());
    // All of it at once, as a socket with room takes it.
    Bytes joined(first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    // The two parts are copied into one buffer and written to the end, so the caller is never told
    // of a short write and has no reason to come back with the rest of a frame. That keeps one
    // gather per frame.
    auto written = co_await write_all(inner_, joined);
    if (!written) co_return tl::unexpected(written.error());
    co_return joined.size();
  }

  std::vector<std::pair<std::size_t, std::size_t>> gathers;

 private:
  MemoryPeerStream& inner_;
};

void write_file(const std::filesystem::path& path, std::string_view content) {
  // The stream is a temporary, so it is closed, and its content flushed, when this statement ends.
  // A session started on the next line reads the full file, and the truncation lets a test replace
  // a file's content while a session runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// One sender session against a receiver played by the test, on one io_context with
// the sender's blocking pool beside it, and the resume row it leaves behind.
struct SenderRig {
  SenderRig() {
    auto opened = resume_state_open(dir / "transfer_state.db");
    EXPECT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
  }
  // The writer ends before its folder goes.
  ~SenderRig() {
    // Shutdown runs in the destructor's body, before any member is destroyed. The folder is the
    // first member declared and so the last to go; keep dir first, because the database file lives
    // inside it.
    if (store) resume_state_shutdown(*store);
  }

  // Fills in what the tests share; a test then overrides single fields, such as the cipher, the
  // progress sender or the file index. The key, progress, clock and pool are passed as pointers
  // and must stay alive until the session ends.
  StreamSenderInput input(const std::filesystem::path& path, std::uint32_t chunk_size) {
    StreamSenderInput in;
    in.transfer_id = kTransfer;
    in.file.path = path;
    in.file.sender_device_id = kDevice;
    in.file.sender_name = "tester";
    in.chunk_size = chunk_size;
    in.pipeline_depth = 2;
    in.send_key = &kKey;
    // The token is copied, yet tests cancel the rig's own token after building the input. This
    // works only while copies of a token share one state.
    in.cancel = cancel;
    in.resume_store = store;
    in.progress = &progress;
    in.clock = &clock;
    in.blocking = &blocking;
    return in;
  }

  // The row of `file_key` once every queued write has been applied; none when absent.
  std::optional<std::uint64_t> row(const std::string& file_key) {
    // The lookup runs on a context of its own, after the session's context has finished. run()
    // returns once the coroutine is done, so the get() below does not block.
    asio::io_context context;
    auto found = asio::co_spawn(context, resume_state_lookup_by_transfer(*store, kTransfer, file_key),
                                asio::use_future);
    context.run();
    auto reply = found.get();
    EXPECT_TRUE(reply.has_value());
    // Two different misses end here: the store gave no reply, already reported by the expectation
    // above, or it replied that there is no such row. Only the second is a normal result, expected
    // after a success and after a failure with nothing confirmed.
    if (!reply || !*reply) return std::nullopt;
    return (*reply)->bytes_confirmed;
  }

  test::TempDir dir{"stream-sender"};
  asio::thread_pool blocking{2};
  rt::ManualClock clock;
  rt::CancelToken cancel;
  ProgressSender progress{TransferProgress{}};
  std::optional<ResumeStateStore> store;
};

using SessionResult = tl::expected<StreamSendOutcome, ShareError>;

// Runs the session and the receiver's script together to their ends. A session
// still waiting after 20 s (a sender that waits where it should not) is given up.
SessionResult run_with(FrameBuffer& buffer, StreamSenderInput input,
                       std::function<asio::awaitable<void>()> script) {
  asio::io_context context;
  rt::SteadyClock steady;
  auto both = [&]() -> asio::awaitable<SessionResult> {
    // The join ends when both the session and the script have ended, so a script stuck on a read
    // also runs into the timeout. Index 0 means the join won and index 1 the timer; the timer uses
    // real time, since the rig's manual clock moves only when a test advances it.
    auto raced = co_await rt::select_biased(
        rt::join(sender_session(buffer, std::move(input)), script()), steady.sleep_for(20s));
    if (raced.index() == 1) {
      ADD_FAILURE() << "the session did not end";
      co_return tl::unexpected(ShareError::protocol("the session did not end"));
    }
    // The outer get picks the join's result out of the race, the inner one picks the session's
    // result out of the join.
    co_return std::move(std::get<0>(std::get<0>(raced)));
  };
  auto result = asio::co_spawn(context, both(), asio::use_future);
  context.run();
  return result.get();
}

// The receiver's side of a memory connection.
struct ScriptedReceiver {
  MemoryPeerStream& end;

  // A failed read is reported but still returns an empty Frame, so the script runs on to its end
  // instead of leaving the session without an answer.
  asio::awaitable<Frame> read() {
    auto frame = co_await frame_read_message(end);
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().display());
    co_return frame ? std::move(*frame) : Frame{};
  }
  // Reads up to and including the Done frame (or the end of the stream).
  asio::awaitable<void> read_through_done() {
    for (;;) {
      auto frame = co_await frame_read_message(end);
      if (!frame || frame->header.message_type == MessageType::Done) co_return;
    }
  }
  // Queues raw bytes without waiting for the sender. Several frames joined by concat arrive in one
  // push, so they are all waiting when the sender next looks; the cases that expect nothing after
  // the Offer depend on that.
  void push(const Bytes& bytes) { end.outgoing().push(bytes); }
  void close() { end.outgoing().finish(); }
};

// Ten bytes make the last chunk a short one of 2 bytes, so ack(2) has to be cut from 3 * 4 = 12
// down to the file size of 10.
const std::string kTen = "0123456789";  // C = 4: chunks "0123" "4567" "89"
const std::string kForty = std::string(40, 'q');  // C = 4: ten chunks

// Each row is one conversation: the receiver's answer to the Offer, what it sends after Done, and
// the frames, error text and resume row that must follow. The error text is compared whole, so
// rewording a message in the sender means changing its row here.
TEST(StreamSender, FollowsTheReceiversDecisionAndAcknowledgements) {
  // The rows use designated initializers, which C++ requires in declaration order. A field moved
  // here has to move in the rows as well, and a new field needs a default that keeps the existing
  // rows valid.
  struct Case {
    std::string name;
    std::string file = kTen;
    Bytes reply;                          // after reading the Offer
    bool close_after_reply = false;       // the end of the stream follows the reply
    bool reads_data = false;              // the receiver reads through Done, then:
    Bytes after_done;                     // pushed after Done
    bool close_after_done = false;
    bool promotion = false;               // a promotion request is raised from the start
    std::string frames;                   // what the sender wrote
    // Must agree with the ResumeAck in frames: after resume(0, ...) with a matching prefix the
    // first chunk sent is 1, and after resume(2, ...) it is 3, past the last chunk.
    std::uint64_t first_seq = 0;          // of the chunks written
    std::string failure;                  // empty: success
    // Left empty when no row may remain, which holds for each success and for failures before any
    // ack was taken. A row of 4 or 8 is the byte count confirmed by ack(0) or ack(1).
    std::optional<std::uint64_t> row;     // the resume row left behind
  };
  // Three chunks of kTen between the Offer and Done, for a transfer that starts at chunk 0 without
  // a resume.
  const std::string whole = "Offer Chunk Chunk Chunk Done";
  // Some rows rest on sums. A Resume payload is 8 bytes of sequence and a 32-byte hash, so 39
  // bytes is one short. A header is 32 bytes, so an 8161-byte payload makes a message of 8193, one
  // over the buffer. With ten chunks, ack(1) leaves 10 - 2 = 8 unconfirmed and promotion goes
  // ahead, while ack(2) leaves 7 and the file is finished on this connection. After ack(99) the
  // whole file already counts as confirmed, so the drain needs no further ack.
  const std::vector<Case> cases = {
      {.name = "accept, final ack",
       .reply = frame_bytes(MessageType::Accept, {}),
       .reads_data = true,
       .after_done = ack(2),
       .frames = whole},
      {.name = "resume with a matching prefix sends the rest",
       .reply = resume(0, "0123"),
       .reads_data = true,
       .after_done = ack(2),
       .frames = "Offer ResumeAck(1) Chunk Chunk Done",
       .first_seq = 1},
      {.name = "resume with another prefix sends the whole file",
       .reply = resume(0, "x123"),
       .reads_data = true,
       .after_done = ack(2),
       .frames = "Offer ResumeAck(0) Chunk Chunk Chunk Done"},
      {.name = "resume at the last chunk: no chunk, no Ack read",
       .reply = resume(2, kTen),
       .reads_data = true,
       .frames = "Offer ResumeAck(3) Done",
       .first_seq = 3},
      {.name = "resume at the total is refused",
       .reply = resume(3, kTen),
       .frames = "Offer",
       .failure = "protocol error: invalid resume position 3 for 3 chunks"},
      {.name = "a short resume payload",
       .reply = frame_bytes(MessageType::Resume, Bytes(39, 0)),
       .frames = "Offer",
       .failure = "I/O error: invalid resume payload: unexpected end of file"},
      {.name = "reject",
       .reply = frame_bytes(MessageType::Reject, {}),
       .frames = "Offer",
       .failure = "transfer rejected by receiver"},
      {.name = "cancel as the decision is not answered",
       .reply = frame_bytes(MessageType::Cancel, {}),
       .frames = "Offer",
       .failure = "transfer cancelled by the other device"},
      {.name = "a refusal as the decision",
       .reply = frame_bytes(MessageType::Refused,
                            share_error_refusal_encode(
                                ShareError::partial_busy("another transfer is writing x"), 512)),
       .frames = "Offer",
       .failure = "the receiver could not take the transfer: invalid path: another transfer is "
                  "writing x"},
      {.name = "an Ack as the decision",
       .reply = ack(0),
       .frames = "Offer",
       .failure = "protocol error: expected Accept/Resume/Reject, got Ack"},
      {.name = "acks while streaming, then a cancel from the receiver",
       .reply = concat({frame_bytes(MessageType::Accept, {}), ack(0),
                        frame_bytes(MessageType::Cancel, {})}),
       .frames = "Offer",
       .failure = "transfer cancelled by the other device",
       .row = 4},
      {.name = "an ack past the last chunk confirms the file size",
       .reply = concat({frame_bytes(MessageType::Accept, {}), ack(99)}),
       .reads_data = true,
       .frames = whole},
      {.name = "a non-Ack frame while streaming",
       .reply = concat({frame_bytes(MessageType::Accept, {}), ack(1),
                        frame_bytes(MessageType::Accept, {})}),
       .frames = "Offer",
       .failure = "protocol error: expected Ack, got Accept",
       .row = 8},
      {.name = "a 7-byte ack",
       .reply = concat({frame_bytes(MessageType::Accept, {}), frame_bytes(MessageType::Ack, Bytes(7))}),
       .frames = "Offer",
       .failure = "I/O error: invalid ack payload: unexpected end of file"},
      {.name = "a frame too large for the ack buffer",
       .reply = concat(
           {frame_bytes(MessageType::Accept, {}), frame_bytes(MessageType::Offer, Bytes(8161))}),
       .frames = "Offer",
       .failure =
           "protocol error: message of 8193 bytes exceeds the 8192-byte non-blocking frame buffer"},
      {.name = "an ack larger than an ack may be",
       .reply = concat(
           {frame_bytes(MessageType::Accept, {}), frame_bytes(MessageType::Ack, Bytes(513))}),
       .frames = "Offer",
       .failure = "protocol error: Ack payload length 513 exceeds maximum 512"},
      {.name = "the receiver closes while chunks remain",
       .reply = frame_bytes(MessageType::Accept, {}),
       .close_after_reply = true,
       .frames = "Offer",
       .failure = "connection lost: connection closed while draining ACKs"},
      {.name = "the receiver closes in the drain after one ack",
       .reply = frame_bytes(MessageType::Accept, {}),
       .reads_data = true,
       .after_done = ack(0),
       .close_after_done = true,
       .frames = whole,
       .failure = "connection lost: connection closed while reading header",
       .row = 4},
      {.name = "an Accept in the drain ends it with success",
       .reply = frame_bytes(MessageType::Accept, {}),
       .reads_data = true,
       .after_done = frame_bytes(MessageType::Accept, {}),
       .frames = whole},
      {.name = "a Cancel in the drain",
       .reply = frame_bytes(MessageType::Accept, {}),
       .reads_data = true,
       .after_done = frame_bytes(MessageType::Cancel, {}),
       .frames = whole,
       .failure = "transfer cancelled by the other device"},
      {.name = "promotion with 8 chunks unconfirmed",
       .file = kForty,
       .reply = concat({frame_bytes(MessageType::Accept, {}), ack(1)}),
       .promotion = true,
       .frames = "Offer",
       .failure = "promoting to a faster transport path",
       .row = 8},
      {.name = "promotion with 7 chunks unconfirmed is ignored",
       .file = kForty,
       .reply = concat({frame_bytes(MessageType::Accept, {}), ack(2)}),
       .reads_data = true,
       .after_done = ack(9),
       .promotion = true,
       .frames = "Offer Chunk Chunk Chunk Chunk Chunk Chunk Chunk Chunk Chunk Chunk Done"},
  };
  // Where the reply holds more than the decision and frames is still "Offer", the sender must have
  // read the waiting frames before writing its first chunk. An ASSERT that fails returns from the
  // whole test, so the rows after it do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderRig rig;
    const auto path = rig.dir / "file.bin";
    write_file(path, c.file);
    auto ends = memory_peer_stream_pair();
    RecordingStream recorded(ends.first);
    FrameBuffer buffer(recorded);
    auto input = rig.input(path, 4);
    if (c.promotion) {
      PromotionSignal signal;
      // Raised before the session starts, so it is pending from the first chunk on. What decides
      // the outcome is then the count of unconfirmed chunks and not the timing.
      signal.request();
      input.promotion = signal;
    }
    ScriptedReceiver receiver{ends.second};
    auto script = [&]() -> asio::awaitable<void> {
      auto offer = co_await receiver.read();
      EXPECT_EQ(offer.header.message_type, MessageType::Offer);
      receiver.push(c.reply);
      if (c.close_after_reply) receiver.close();
      if (!c.reads_data) co_return;
      co_await receiver.read_through_done();
      if (!c.after_done.empty()) receiver.push(c.after_done);
      if (c.close_after_done) receiver.close();
    };
    // Has to exist before the session runs, since the warning checked at the end of the loop is
    // logged during the drain.
    log::ScopedCapture capture;
    auto result = run_with(buffer, std::move(input), script);

    // Parses everything the sender wrote, including frames the script has already read, so the
    // summary does not depend on how far the receiver got.
    const auto frames = frames_in(ends.second.incoming().contents());
    EXPECT_EQ(summary(frames), c.frames);
    if (c.failure.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      // The hash covers the whole file even when a resume sent only part of it: the sender has to
      // hash the skipped prefix too.
      EXPECT_EQ(result->file_hash, proto::blake3_hash(c.file)) << "the whole file's hash";
      EXPECT_EQ(done_hash(frames), proto::blake3_hash(c.file));
      // The start is capped at the file size because substr throws past the end. Resuming at chunk
      // 3 gives 3 * 4 = 12, capped to 10, and so an empty string, matching a session that sent no
      // chunk.
      EXPECT_EQ(opened_chunks(frames, 0, c.first_seq),
                c.file.substr(std::min<std::size_t>(c.first_seq * 4, c.file.size())));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.failure);
    }
    EXPECT_EQ(rig.row("file.bin"), c.row) << "the sender's row";
    // Every frame is one gather write of its header and its whole payload, so the
    // receiver wakes once for it.
    ASSERT_EQ(recorded.gathers.size(), frames.size());
    for (std::size_t index = 0; index < frames.size(); ++index) {
      const auto& [header, payload] = recorded.gathers[index];
      EXPECT_EQ(header, kFrameHeaderLen);
      EXPECT_EQ(payload, frames[index].payload.size());
      if (frames[index].header.message_type == MessageType::Chunk) {
        // A chunk of at most 4 bytes plus the 16-byte authentication tag.
        EXPECT_LE(payload, 4u + 16u);
      }
    }
    // Tied to the row's name: if that row is renamed, this check is skipped without a failure.
    if (c.name.starts_with("an Accept in the drain")) {
      EXPECT_EQ(capture.find("expected Ack while draining final ACKs").size(), 1u);
    }
  }
}

// A single file reports its last confirmation, going from 0 to 10. In a batch the counts start at
// bytes_before, so ack(0) on a file with 100 bytes ahead of it publishes 100 + 4 = 104, while the
// ack that completes the file publishes nothing itself.
TEST(StreamSender, ABatchFileConfirmedWholeLeavesItsBytesToTheValueThatFollows) {
  struct Case {
    const char* name;
    bool batch;
    Bytes after_done;
    // The confirmed counts of the Transferring values sent from the Accept on.
    std::vector<std::uint64_t> confirmed;
  };
  const Case cases[] = {
      {"a single file publishes its final confirmation", false, ack(2), {0, 10}},
      {"a batch file does not", true, ack(2), {100}},
      {"a batch file's partial confirmation still publishes", true,
       concat({ack(0), ack(2)}), {100, 104}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderRig rig;
    const auto path = rig.dir / "file.bin";
    write_file(path, kTen);
    std::vector<TransferProgress> sent;
    // Takes the place of the rig's progress sender so that each published value is kept. The
    // callback holds a reference to sent, which is why sent is declared first.
    ProgressSender progress(TransferProgress{},
                            [&sent](const TransferProgress& value) { sent.push_back(value); });
    SendBatchBase base;
    base.is_batch = c.batch;
    base.bytes_before = c.batch ? 100 : 0;
    base.batch_total_bytes = 200;
    auto ends = memory_peer_stream_pair();
    FrameBuffer buffer(ends.first);
    auto input = rig.input(path, 4);
    input.progress = &progress;
    input.batch_base = &base;
    ScriptedReceiver receiver{ends.second};
    auto script = [&]() -> asio::awaitable<void> {
      (void)co_await receiver.read();
      receiver.push(frame_bytes(MessageType::Accept, {}));
      co_await receiver.read_through_done();
      receiver.push(c.after_done);
    };
    auto result = run_with(buffer, std::move(input), script);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    std::vector<std::uint64_t> confirmed;
    for (const auto& value : sent) {
      // Values in other states are left out, so the lists show just the confirmed counts published
      // while the file was being sent.
      if (value.state.kind == proto::TransferState::Kind::Transferring)
        confirmed.push_back(value.bytes_confirmed);
    }
    EXPECT_EQ(confirmed, c.confirmed);
  }
}

// The confirmed count is (seq + 1) * chunk_size, held to the file size. Both steps can overflow:
// at the largest sequence, seq + 1 would wrap to 0, and at kMax / 2 the product 2^63 * 2^18 would
// wrap to 0 as well. Either would report nothing confirmed where the answer is the whole file.
TEST(StreamSender, AcknowledgedBytesAndUnconfirmedChunksSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t seq;
    std::uint32_t chunk_size;
    std::uint64_t file_size;
    std::uint64_t confirmed;
  };
  const std::vector<Case> cases = {
      {0, 4, 10, 4}, {1, 4, 10, 8}, {2, 4, 10, 10}, {99, 4, 10, 10},
      {kMax, 4, 10, 10}, {kMax / 2, 262144, kMax - 1, kMax - 1}, {0, 4, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ack_confirmed_bytes(c.seq, c.chunk_size, c.file_size), c.confirmed) << c.seq;
  }
  // 10 chunks of 4: a partly confirmed chunk still counts as confirmed.
  EXPECT_EQ(unconfirmed_chunks(0, 4, 10), 10u);
  // 8 bytes are two full chunks, leaving 8; 9 bytes touch a third chunk, leaving 7. More bytes
  // than the ten chunks hold give 0 and do not wrap below it.
  EXPECT_EQ(unconfirmed_chunks(8, 4, 10), 8u);
  EXPECT_EQ(unconfirmed_chunks(9, 4, 10), 7u);
  EXPECT_EQ(unconfirmed_chunks(kMax, 4, 10), 0u);
}

// The session has to end with the same cancel error whether or not the Cancel frame can be
// written; a failed write must not replace it with a connection error. No chunk was confirmed, so
// no resume row is left.
TEST(StreamSender, ACancelAwaitingTheDecisionWritesOneCancelFrame) {
  struct Case {
    std::string name;
    bool connection_gone;  // the Cancel frame's write then fails
    std::string frames;
  };
  const std::vector<Case> cases = {
      {"the peer still there", false, "Offer Cancel"},
      {"the connection gone", true, "Offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderRig rig;
    const auto path = rig.dir / "file.bin";
    write_file(path, kTen);
    auto ends = memory_peer_stream_pair();
    FrameBuffer buffer(ends.first);
    ScriptedReceiver receiver{ends.second};
    auto script = [&]() -> asio::awaitable<void> {
      (void)co_await receiver.read();  // the Offer
      // Nothing is awaited between the cancel and the loss of the connection, so the script does
      // both in one step before it ends.
      rig.cancel.cancel();
      if (c.connection_gone) memory_connection_lose(ends.second);
    };
    auto result = run_with(buffer, rig.input(path, 4), script);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "transfer cancelled");
    EXPECT_EQ(summary(frames_in(ends.second.incoming().contents())), c.frames);
    EXPECT_EQ(rig.row("file.bin"), std::nullopt);
  }
}

TEST(StreamSender, SendsTheFileAsItStandsWhenTheReceiverAcceptsLate) {
  // The first chunks may be read while the receiver decides; an Accept that comes a
  // second later must not get what was read before the file changed.
  struct Case {
    std::string name;
    std::string changed_to;            // empty: the file stays as offered
    rt::Clock::duration decided_after;  // on the session's clock
    std::string sent;
  };
  // As long as kTen, so the offered size and the three chunks still hold and only the content
  // tells old reads from new ones.
  const std::string other = "abcdefghij";
  const std::vector<Case> cases = {
      {"accepted at once", "", 0s, kTen},
      {"accepted a second after the file changed", other, 1s, other},
      {"accepted a minute after the file changed", other, 60s, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderRig rig;
    const auto path = rig.dir / "file.bin";
    write_file(path, kTen);
    auto ends = memory_peer_stream_pair();
    FrameBuffer buffer(ends.first);
    ScriptedReceiver receiver{ends.second};
    // Two clocks are at work: the real one gives the blocking pool time to read the file, while
    // the session's manual clock makes the decision look late without the test waiting up to a
    // minute.
    rt::SteadyClock steady;
    auto script = [&]() -> asio::awaitable<void> {
      (void)co_await receiver.read();  // the Offer
      // Time for the reads begun with the offer to be done before the file changes.
      co_await steady.sleep_for(50ms);
      if (!c.changed_to.empty()) write_file(path, c.changed_to);
      // Advanced before the Accept is pushed, so the sender sees the full delay when it handles
      // the decision.
      rig.clock.advance(c.decided_after);
      receiver.push(frame_bytes(MessageType::Accept, {}));
      co_await receiver.read_through_done();
      receiver.push(ack(2));
    };
    auto result = run_with(buffer, rig.input(path, 4), script);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto frames = frames_in(ends.second.incoming().contents());
    EXPECT_EQ(summary(frames), "Offer Chunk Chunk Chunk Done");
    EXPECT_EQ(opened_chunks(frames, 0, 0), c.sent);
    EXPECT_EQ(done_hash(frames), proto::blake3_hash(c.sent));
  }
}

// The frame is pushed and the token cancelled before the call, so both are ready at once and the
// result shows which is looked at first. The cancel has to win, write one empty Cancel frame for
// the transfer, and take no byte from the connection.
TEST(StreamSender, ReadOrCancelLooksAtTheTokenBeforeABufferedFrame) {
  rt::ManualClock clock;
  rt::CancelToken cancel;
  auto ends = memory_peer_stream_pair();
  FrameBuffer buffer(ends.first);
  ends.second.outgoing().push(frame_bytes(MessageType::Accept, {}));
  cancel.cancel();
  auto read = testing::run_to_end(sender_read_or_cancel(buffer, cancel, kTransfer, clock));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ShareError::Kind::Cancelled);
  const auto written = frames_in(ends.first.outgoing().contents());
  ASSERT_EQ(summary(written), "Cancel");
  EXPECT_EQ(written[0].header.transfer_id, kTransfer);
  EXPECT_TRUE(written[0].payload.empty());
  EXPECT_EQ(ends.first.incoming().delivered(), 0u) << "the Accept stays unread";
}

// A receiver that accepts and then stops reading: the sender's chunk writes block
// once the socket's buffers are full, and a cancel must still end the session.
TEST(StreamSender, ACancelEndsAWriteBlockedByAReceiverThatStoppedReading) {
  SenderRig rig;
  const auto path = rig.dir / "big.bin";
  write_file(path, std::string(8 << 20, 'z'));  // text-like; far more than the socket holds
  asio::io_context context;
  asio::local::stream_protocol::socket a(context), b(context);
  asio::local::connect_pair(a, b);
  // The kernel may adjust the sizes asked for, so the test relies only on both buffers together
  // being far smaller than the 8 MiB file.
  const int small = 16384;
  ::setsockopt(a.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(b.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  LocalPeerStream sender_end(std::move(a));
  LocalPeerStream receiver_end(std::move(b));
  FrameBuffer buffer(sender_end);
  auto input = rig.input(path, 65536);
  rt::SteadyClock steady;

  // After the Accept this side reads nothing more, and both sockets stay open until the test ends.
  // The sender therefore gets neither room to write nor a closed connection, and only the cancel
  // can end its write.
  auto script = [&]() -> asio::awaitable<void> {
    auto offer = co_await frame_read_message(receiver_end);
    EXPECT_TRUE(offer.has_value());
    auto accepted = co_await frame_write_message(receiver_end, MessageType::Accept, kTransfer, {});
    EXPECT_TRUE(accepted.has_value());
    // Long enough for the sender to fill both buffers; the order does not depend on it,
    // only how far the sender got.
    co_await steady.sleep_for(300ms);
    rig.cancel.cancel();
  };
  auto guarded = [&]() -> asio::awaitable<std::optional<SessionResult>> {
    auto raced = co_await rt::select_biased(
        rt::join(sender_session(buffer, std::move(input)), script()), steady.sleep_for(20s));
    // An empty optional stands for the timeout, which keeps a session that never ended apart from
    // one that ended with an error; the two asserts at the end check these in turn.
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(std::get<0>(raced)));
  };
  auto outcome = asio::co_spawn(context, guarded(), asio::use_future);
  context.run();
  auto result = outcome.get();
  ASSERT_TRUE(result.has_value()) << "the cancel did not end the blocked write";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().display(), "transfer cancelled");
}

// Two equal files, one after the other on one connection and one session key, as a
// batch sends them: each file's chunks are sealed at its own file index, so no
// (key, nonce) pair repeats and chunk k of one file does not open as chunk k of the
// other. The second Offer follows the first file's last Ack with no frame left over.
TEST(StreamSender, TwoFilesOnOneHandshakeNeverShareANonce) {
  SenderRig rig;
  const std::string content(3 * 4096 + 17, 'e');  // four chunks of 4096, compressed
  write_file(rig.dir / "one.txt", content);
  write_file(rig.dir / "two.txt", content);
  asio::io_context context;
  asio::local::stream_protocol::socket a(context), b(context);
  asio::local::connect_pair(a, b);
  LocalPeerStream sender_end(std::move(a));
  LocalPeerStream receiver_end(std::move(b));
  FrameBuffer buffer(sender_end);

  std::vector<std::vector<Frame>> received(2);
  auto receiver = [&]() -> asio::awaitable<void> {
    // One pass per file. Done breaks out of the inner loop and the next pass starts with the
    // second Offer; a failed read ends the receiver, and the missing frames then show in the
    // summaries.
    for (auto& frames : received) {
      for (;;) {
        auto frame = co_await frame_read_message(receiver_end);
        if (!frame) co_return;
        frames.push_back(*frame);
        const auto type = frame->header.message_type;
        if (type == MessageType::Offer) {
          (void)co_await frame_write_message(receiver_end, MessageType::Accept, kTransfer, {});
        } else if (type == MessageType::Chunk) {
          // An Ack per chunk, read by the sender between chunks or in the drain.
          (void)co_await frame_write_message(receiver_end, MessageType::Ack, kTransfer,
                                             ack_payload(frames.size() - 2));
        } else if (type == MessageType::Done) {
          break;
        }
      }
    }
  };
  auto sender = [&]() -> asio::awaitable<std::vector<SessionResult>> {
    std::vector<SessionResult> results;
    for (std::uint32_t index = 0; index < 2; ++index) {
      auto input = rig.input(rig.dir / (index == 0 ? "one.txt" : "two.txt"), 4096);
      // The key, the transfer id and the chunk sequences are the same for both files, so the file
      // index is all that separates their nonces.
      input.file.file_index = index;
      input.cipher = CipherSuite::Aes256Gcm;
      results.push_back(co_await sender_session(buffer, std::move(input)));
    }
    co_return results;
  };
  auto both = [&]() -> asio::awaitable<std::vector<SessionResult>> {
    // Both sides share one thread and take turns at their awaits; the join returns when the sender
    // has both results and the receiver has seen the second Done.
    auto [results, done] = co_await rt::join(sender(), receiver());
    (void)done;
    co_return results;
  };
  auto outcome = asio::co_spawn(context, both(), asio::use_future);
  context.run();
  const auto results = outcome.get();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->file_hash, proto::blake3_hash(content));
  }
  EXPECT_EQ(buffer.start(), buffer.end()) << "no acknowledgement left for the next file";

  std::set<Bytes> sealed;
  std::size_t chunks = 0;
  for (std::uint32_t index = 0; index < 2; ++index) {
    const auto& frames = received[index];
    ASSERT_EQ(summary(frames), "Offer Chunk Chunk Chunk Chunk Done");
    auto offer = transfer_payload_decode_offer(frames[0].payload);
    ASSERT_TRUE(offer.has_value());
    ASSERT_EQ(offer->compression, Compression::Zstd);
    std::string plain;
    for (std::uint64_t seq = 0; seq < 4; ++seq) {
      const Bytes& payload = frames[1 + seq].payload;
      // A set keeps equal payloads once, so its size falls below the chunk count if any two sealed
      // chunks match. Within a file the first three chunks also have equal plaintext, so a
      // repeated sequence would show up as well.
      sealed.insert(payload);
      ++chunks;
      Bytes other = payload;
      // 1 - index is the other file's index. The open must fail there and succeed at the file's
      // own index below; each try gets its own copy because opening changes the buffer.
      EXPECT_FALSE(crypto::aead_open_in_place(CipherSuite::Aes256Gcm, kKey,
                                              crypto::ChunkPosition{1 - index, seq}, other)
                       .has_value())
          << "chunk " << seq << " of file " << index << " opens at the other file's index";
      Bytes own = payload;
      ASSERT_TRUE(crypto::aead_open_in_place(CipherSuite::Aes256Gcm, kKey,
                                             crypto::ChunkPosition{index, seq}, own)
                      .has_value());
      ByteBuffer decoded;
      // The content is 3 * 4096 + 17 = 12305 bytes, so chunks 0 to 2 decode to 4096 bytes each and
      // chunk 3 to the remaining 17.
      const std::uint64_t expected = std::min<std::uint64_t>(4096, content.size() - seq * 4096);
      ASSERT_TRUE(chunk_payload_decode(Compression::Zstd, own, expected, decoded).has_value());
      plain.append(decoded.begin(), decoded.end());
    }
    EXPECT_EQ(plain, content);
  }
  EXPECT_EQ(sealed.size(), chunks) << "equal plaintext under a repeated (key, nonce) seals alike";
}

}  // namespace
}  // namespace orb::share
