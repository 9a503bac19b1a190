// The received-file cases both engines must meet alike, each run once through the byte
// stream's file receive and once through the QUIC file stream's, on a real save folder
// and a real checkpoint store: what lands where, what is left of a checkpoint's partial,
// how the receive ends and which lines it logs. A case that ends differently on one
// engine means a rule of the received-file sequence is written twice again.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "coroutine_run.h"
#include "orb/log/capture_sink.h"
#include "orb/share/quic/quic_file_receive.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/stream/stream_file_receive.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/transfer/incoming_file.h"
#include "orb/share/transfer/memory_stream.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::run_to_end;

enum class Engine { Stream, Quic };

const proto::Uuid kSender{{0xAA, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};
const proto::Uuid kTransfer{{0xBB, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};
constexpr std::uint32_t kChunk = 4096;

PeerKey key_of(std::uint8_t fill) {
  PeerKey key;
  key.fill(fill);
  return key;
}
const PeerKey kProven = key_of(7);
const PeerKey kOtherKey = key_of(8);

Bytes content_bytes() {
  Bytes bytes(10000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

Bytes content_prefix(std::size_t size) {
  Bytes bytes = content_bytes();
  bytes.resize(size);
  return bytes;
}

Bytes text(std::string_view value) {
  return Bytes(value.begin(), value.end());
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

proto::Blake3Digest hash_of(std::span<const std::uint8_t> bytes) {
  proto::Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

TransferOffer offered() {
  TransferOffer offer;
  offer.file_name = "a.txt";
  offer.relative_path = "docs/a.txt";
  offer.file_size = 10000;
  offer.chunk_size = kChunk;
  offer.total_chunks = offer_total_chunks(offer.file_size, kChunk);
  offer.sender_device_id = kSender;
  offer.sender_name = "sender";
  return offer;
}

// A temporary data directory with a save folder, a checkpoint store, the blocking pool
// and a failure store, and what the engine's receive of one file left in it.
class Landing {
 public:
  Landing() {
    fs::create_directories(save);
    auto opened = resume_state_open(dir.path() / "transfer_state.db");
    EXPECT_TRUE(opened);
    store.emplace(std::move(*opened));
  }
  ~Landing() {
    if (store) resume_state_shutdown(*store);
    blocking.join();
  }

  // The partial the receive of `offered()` under `key` writes to, its folder created.
  fs::path partial_of(const PeerKey& key) {
    auto file = run_to_end(incoming_file_open(blocking, save, offer_display_name(offered()), key));
    EXPECT_TRUE(file) << file.error().display();
    return (*file)->target.partial_path();
  }

  // A checkpoint of the offered file at `bytes_confirmed`, naming `path`, written under
  // `key` by a receive into `row_save_dir` (the save folder by default), with `prefix` as
  // the bytes at `path`.
  void plant(const PeerKey& key, const fs::path& path, std::uint64_t bytes_confirmed,
             std::span<const std::uint8_t> prefix, std::optional<fs::path> row_save_dir = {}) {
    write_bytes(path, prefix);
    planted = path;
    planted_bytes.assign(prefix.begin(), prefix.end());
    const TransferOffer offer = offered();
    ASSERT_TRUE(resume_state_enqueue_upsert(*store, kTransfer, offer_display_name(offer),
                                            bytes_confirmed, path, row_save_dir.value_or(save),
                                            offer.total_chunks, offer.chunk_size, key));
  }

  std::optional<std::pair<std::string, std::uint64_t>> row_left() {
    const auto row = proven_row();
    if (!row) return std::nullopt;
    return std::pair{fs::relative(row->file_path, dir.path()).string(), row->bytes_confirmed};
  }

  // The checkpoint a receive over a connection proving `kProven` finds.
  std::optional<ResumeCheckpoint> proven_row() {
    auto found =
        run_to_end(resume_state_lookup_by_key(*store, offer_display_name(offered()), kProven));
    EXPECT_TRUE(found) << found.error().display();
    return found.value_or(std::nullopt);
  }

  // Every file below the data directory but the store's, relative to it, with what
  // it holds: "content" for the offered bytes, "planted" for the planted partial's.
  std::vector<std::pair<std::string, std::string>> files() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const std::string name = entry.path().filename().string();
      if (name.starts_with("transfer_state.db")) continue;
      std::string relative = fs::relative(entry.path(), dir.path()).string();
      if (planted && entry.path() == *planted) relative = "<planted>";
      const Bytes bytes = read_bytes(entry.path());
      std::string holds = bytes == content_bytes() ? "content"
                          : bytes == planted_bytes ? "planted"
                                                   : std::string(bytes.begin(), bytes.end());
      if (is_partial_file_name(name) && relative != "<planted>") relative = "<a partial>";
      out.emplace_back(relative, holds);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  orb::test::TempDir dir{"incoming-file-engines"};
  fs::path save = dir.path() / "save";
  boost::asio::thread_pool blocking{2};
  rt::SteadyClock clock;
  FailureStore failures;
  ReceiveContext context{&blocking, &clock, &failures};
  std::optional<ResumeStateStore> store;
  std::optional<fs::path> planted;
  Bytes planted_bytes;
};

// How one receive ended, as both engines report it.
struct Ending {
  std::string
      error;  // the failure's display text with the data directory as "<dir>"; empty on success
  bool resume_proposed = false;
  // Whether the file's progress ended as Failed.
  bool failed = false;
  std::vector<std::string> lines;
  // What the checkpoint found under the proven key names afterwards, relative to the
  // data directory, and how many bytes it confirms.
  std::optional<std::pair<std::string, std::uint64_t>> row;
};

std::string with_dir(std::string text, const fs::path& dir) {
  const std::string root = dir.string();
  for (auto at = text.find(root); at != std::string::npos; at = text.find(root)) {
    text.replace(at, root.size(), "<dir>");
  }
  return text;
}

std::vector<std::string> receive_lines(const log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) {
    if (event.level >= log::Level::Info) lines.push_back(event.message);
  }
  return lines;
}

// The sender's whole file over a byte stream (Accept expected, so no ResumeAck is
// written): every chunk in the clear (the session's cipher is not this sequence's
// concern), then Done with `announced`.
Ending receive_over_stream(Landing& landing, const proto::Blake3Digest& announced) {
  const TransferOffer offer = offered();
  const Bytes content = content_bytes();
  // Named ends rather than a structured binding: the coroutine below captures them.
  auto ends = memory_peer_stream_pair();
  auto& sender_end = ends.first;
  auto& receiver_end = ends.second;
  ProgressSender progress(transfer_progress_initial(kTransfer, offer.file_size));
  // One file of a batch, as every file over QUIC is: the batch, not the file, reports
  // the transfer complete, and the finished file's row is kept for a reconnect.
  ReceiveCounters counters;
  counters.started = landing.clock.now();
  counters.batch = true;
  counters.batch_total_bytes = offer.file_size;
  SessionCrypto crypto;
  crypto.peer_identity_key = kProven;
  ReceiveFileArgs args{.resume_row = landing.proven_row(),
                       .offer = offer,
                       .save_dir = landing.save,
                       .store = *landing.store,
                       .progress = &progress,
                       .counters = &counters,
                       .cancel = {},
                       .transfer_id = kTransfer,
                       .file_index = 0,
                       .crypto = &crypto};
  log::ScopedCapture capture;
  auto received = run_to_end([&]() -> boost::asio::awaitable<tl::expected<void, ShareError>> {
    for (std::uint64_t seq = 0; seq < offer.total_chunks; ++seq) {
      const std::size_t at = static_cast<std::size_t>(seq * kChunk);
      const std::size_t len = std::min<std::size_t>(kChunk, content.size() - at);
      (void)co_await frame_write_message(sender_end, MessageType::Chunk, kTransfer,
                                         std::span(content).subspan(at, len));
    }
    DonePayload done;
    std::copy(announced.begin(), announced.end(), done.file_hash.begin());
    (void)co_await frame_write_message(sender_end, MessageType::Done, kTransfer,
                                       done_payload_encode(done));
    sender_end.outgoing().finish();
    co_return co_await receiver_receive_file(receiver_end, ReceiveSettings{}, landing.context,
                                             std::move(args));
  }());
  Ending ending;
  if (!received) ending.error = with_dir(received.error().display(), landing.dir.path());
  const Bytes replies = receiver_end.outgoing().contents();
  if (replies.size() >= kFrameHeaderLen) {
    auto header = check_frame_header(std::span(replies).first<kFrameHeaderLen>());
    ending.resume_proposed = header && header->message_type == MessageType::Resume;
  }
  ending.failed = progress.value().state.kind == proto::TransferState::Kind::Failed;
  ending.lines = receive_lines(capture);
  ending.row = landing.row_left();
  return ending;
}

// The sender's whole file over a QUIC file stream: the decision "from the start", the
// raw bytes, then `announced` as the trailer.
Ending receive_over_quic(Landing& landing, const proto::Blake3Digest& announced) {
  const TransferOffer offer = offered();
  // A second file in the manifest makes this one of a batch, as over the byte stream.
  TransferOffer second = offer;
  second.file_name = "b.txt";
  second.relative_path = "docs/b.txt";
  auto batch =
      std::make_shared<QuicReceiveBatch>(std::vector<TransferOffer>{offer, second}, *landing.store);
  batch->transfer_id = kTransfer;
  batch->save_dir = landing.save;
  batch->context = &landing.context;
  batch->peer_key = kProven;
  batch->started = landing.clock.now();
  auto incoming = std::make_shared<MemoryPipe>();
  Bytes stream(8, 0);
  const Bytes content = content_bytes();
  stream.insert(stream.end(), content.begin(), content.end());
  stream.insert(stream.end(), announced.begin(), announced.end());
  incoming->push(stream);
  incoming->finish();
  auto outgoing = std::make_shared<MemoryPipe>();
  MemorySendHalf send(outgoing);
  MemoryRecvHalf recv(incoming);
  ProgressSender progress(transfer_progress_initial(kTransfer, offer.file_size));
  log::ScopedCapture capture;
  auto received = run_to_end(quic_receive_file(batch, send, recv, 0, progress));
  Ending ending;
  if (!received) ending.error = with_dir(received.error().display(), landing.dir.path());
  const Bytes proposal = outgoing->contents();
  ending.resume_proposed =
      proposal.size() >= 40 &&
      std::any_of(proposal.begin(), proposal.begin() + 40, [](std::uint8_t b) { return b != 0; });
  ending.failed = progress.value().state.kind == proto::TransferState::Kind::Failed;
  ending.lines = receive_lines(capture);
  ending.row = landing.row_left();
  return ending;
}

struct ReceiveCase {
  std::string name;
  std::function<void(Landing&)> prepare;
  bool wrong_hash = false;
  Ending ending;
  std::vector<std::pair<std::string, std::string>> files;
};

using Row = std::pair<std::string, std::uint64_t>;

const std::vector<ReceiveCase>& receive_cases() {
  static const std::vector<ReceiveCase> cases{
      // The connection's key finds no row of its own: the other key's partial is neither
      // resumed into nor offered as a prefix, and stays as it was.
      {"a checkpoint of another key",
       [](Landing& l) { l.plant(kOtherKey, l.partial_of(kOtherKey), 8192, content_prefix(8192)); },
       false,
       {"", false, false, {}, Row{"save/docs/a.txt", 10000}},
       {{"<planted>", "planted"}, {"save/docs/a.txt", "content"}}},
      // A row that fits the offer, but for a receive into another folder: its partial is
      // not read, let alone resumed into.
      {"a partial outside the save folder",
       [](Landing& l) {
         const fs::path ours = l.partial_of(kProven);
         l.plant(kProven, l.dir.path() / "elsewhere/docs" / ours.filename(), 8192,
                 content_prefix(8192), l.dir.path() / "elsewhere");
       },
       false,
       {"",
        false,
        false,
        {"ignoring a checkpoint whose partial is outside this transfer's save directory"},
        Row{"save/docs/a.txt", 10000}},
       {{"<planted>", "planted"}, {"save/docs/a.txt", "content"}}},
      {"a partial shorter than its checkpoint",
       [](Landing& l) { l.plant(kProven, l.partial_of(kProven), 8192, content_prefix(4096)); },
       false,
       {"",
        false,
        false,
        {"recorded partial missing or too short — receiving fresh instead of resuming"},
        Row{"save/docs/a.txt", 10000}},
       {{"save/docs/a.txt", "content"}}},
      {"a link in the save folder",
       [](Landing& l) {
         fs::create_directories(l.dir.path() / "outside");
         fs::create_directory_symlink(l.dir.path() / "outside", l.save / "docs");
       },
       false,
       {"invalid path: <dir>/save/docs: links inside the save folder are not followed",
        false,
        false,
        {},
        std::nullopt},
       {}},
      {"a hash mismatch",
       nullptr,
       true,
       {"hash mismatch: expected 0000000000000000000000000000000000000000000000000000000000000000, "
        "got 5427ca7b91f8bcd17e1e9ed43bda068ab887dfa5bacea83a8e49e10941906ba6",
        false,
        true,
        {},
        std::nullopt},
       {}},
      {"a file of the same name in place",
       [](Landing& l) { write_bytes(l.save / "docs/a.txt", text("older")); },
       false,
       {"", false, false, {}, Row{"save/docs/a (1).txt", 10000}},
       {{"save/docs/a (1).txt", "content"}, {"save/docs/a.txt", "older"}}},
  };
  return cases;
}

class IncomingFileEngines : public ::testing::TestWithParam<std::tuple<Engine, std::size_t>> {};

TEST_P(IncomingFileEngines, EndAlikeOnEveryCase) {
  const auto [engine, index] = GetParam();
  const ReceiveCase& c = receive_cases()[index];
  Landing landing;
  if (c.prepare) c.prepare(landing);
  const proto::Blake3Digest announced =
      c.wrong_hash ? proto::Blake3Digest{} : hash_of(content_bytes());
  const Ending ending = engine == Engine::Stream ? receive_over_stream(landing, announced)
                                                 : receive_over_quic(landing, announced);
  EXPECT_EQ(ending.error, c.ending.error);
  EXPECT_EQ(ending.resume_proposed, c.ending.resume_proposed);
  EXPECT_EQ(ending.failed, c.ending.failed);
  EXPECT_EQ(ending.lines, c.ending.lines);
  EXPECT_EQ(ending.row, c.ending.row);
  EXPECT_EQ(landing.files(), c.files);
}

INSTANTIATE_TEST_SUITE_P(Cases, IncomingFileEngines,
                         ::testing::Combine(::testing::Values(Engine::Stream, Engine::Quic),
                                            ::testing::Range<std::size_t>(0,
                                                                          receive_cases().size())),
                         [](const ::testing::TestParamInfo<IncomingFileEngines::ParamType>& info) {
                           std::string name =
                               std::get<0>(info.param) == Engine::Stream ? "Stream_" : "Quic_";
                           for (const char ch : receive_cases()[std::get<1>(info.param)].name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace orb::share
