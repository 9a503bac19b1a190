// A file alone on its QUIC stream: its writer takes the chunks queued behind the one it
// waited for into one run, one trip to the blocking pool for all. Whatever the file's
// size against the chunk's and however the bytes arrive, the file must land whole and in
// order, and the confirmations must climb to its size with the final checkpoint last.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "coroutine_run.h"
#include "orb/proto/blake3.h"
#include "orb/share/quic/quic_file_receive.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/transfer/memory_stream.h"
#include "support/temp_dir.h"
#include "wire/wire_bytes.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::run_to_end;

constexpr std::uint32_t kChunk = 262144;

Bytes content_of(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 0x9e3779b9u;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct RunCase {
  std::string name;
  std::size_t size;
  std::size_t read_piece;  // 0: a read takes all that is there
};

TEST(QuicFileRuns, AFileAloneLandsWholeWithItsConfirmationsInOrder) {
  const std::vector<RunCase> cases{
      {"under one chunk", 100000, 0},
      {"one chunk and a byte", kChunk + 1, 0},
      {"exactly four chunks", 4 * kChunk, 0},
      {"four chunks and a byte, in datagram-sized reads", 4 * kChunk + 1, 1452},
      {"five and a half chunks, in 64 KiB reads", 5 * kChunk + kChunk / 2, 65536},
      {"twelve chunks and 7 bytes", 12 * kChunk + 7, 0},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    orb::test::TempDir dir{"quic-file-runs"};
    const fs::path save = dir.path() / "save";
    fs::create_directories(save);
    boost::asio::thread_pool blocking{2};
    rt::SteadyClock clock;
    FailureStore failures;
    ReceiveContext context{&blocking, &clock, &failures};
    auto store = resume_state_open(dir.path() / "transfer_state.db");
    ASSERT_TRUE(store);

    TransferOffer offer;
    offer.file_name = "a.bin";
    offer.relative_path = "a.bin";
    offer.file_size = c.size;
    offer.chunk_size = kChunk;
    offer.total_chunks = offer_total_chunks(offer.file_size, kChunk);
    offer.sender_device_id = proto::Uuid{{0xAA, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};
    offer.sender_name = "sender";
    auto batch = std::make_shared<QuicReceiveBatch>(std::vector<TransferOffer>{offer}, *store);
    batch->transfer_id = proto::Uuid{{0xBB, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15}};
    batch->save_dir = save;
    batch->context = &context;
    batch->peer_key.fill(7);
    batch->started = clock.now();

    const Bytes content = content_of(c.size);
    proto::Blake3Hasher hasher;
    hasher.update(content);
    const proto::Blake3Digest digest = hasher.finalize();
    // The sender's side: the decision "from the start", the raw bytes, the hash.
    MemoryPipeFaults faults;
    faults.reads_of(c.read_piece);
    auto incoming = std::make_shared<MemoryPipe>(faults);
    Bytes stream(8, 0);
    stream.insert(stream.end(), content.begin(), content.end());
    stream.insert(stream.end(), digest.begin(), digest.end());
    incoming->push(stream);
    incoming->finish();
    auto outgoing = std::make_shared<MemoryPipe>();
    MemorySendHalf send(outgoing);
    MemoryRecvHalf recv(incoming);
    ProgressSender progress(transfer_progress_initial(batch->transfer_id, offer.file_size));

    auto received = run_to_end(quic_receive_file(batch, send, recv, 0, progress));
    ASSERT_TRUE(received) << received.error().display();
    ASSERT_TRUE(batch->placed[0]);
    EXPECT_TRUE(read_bytes(*batch->placed[0]) == content);

    // The 40-byte proposal, then each confirmation as 8 bytes.
    const Bytes replies = outgoing->contents();
    ASSERT_GE(replies.size(), 48u);
    ASSERT_EQ((replies.size() - 40) % 8, 0u);
    std::vector<std::uint64_t> confirmed;
    for (std::size_t at = 40; at < replies.size(); at += 8) {
      confirmed.push_back(wire::load_le(replies.data() + at, 8));
    }
    EXPECT_EQ(confirmed.back(), c.size);
    for (std::size_t i = 1; i < confirmed.size(); ++i) {
      EXPECT_LT(confirmed[i - 1], confirmed[i]) << "confirmation " << i;
    }
    resume_state_shutdown(*store);
    blocking.join();
  }
}

}  // namespace
}  // namespace orb::share
