// A hostile sender on one QUIC file stream of an accepted batch: whatever bytes arrive
// (header, resume decision, raw data or zstd frames, trailer), the receiver ends, and no
// file in the save folder is ever longer than the offered size.
//
// Input: u16 file size, u8 flags (bit 0: zstd), then the stream's bytes as the sender
// writes them.
#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>

#include "fuzz_support.h"
#include "orb/share/quic/quic_batch_progress.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/quic/quic_file_receive.h"
#include "orb/share/store/resume_state_store.h"

namespace {

using namespace orb::share;

struct Rig {
  orb::rt::SteadyClock clock;
  boost::asio::thread_pool blocking{2};
  FailureStore failures;
  ReceiveContext context{&blocking, &clock, &failures};
  std::filesystem::path root;
  std::optional<ResumeStateStore> store;
};

Rig& rig() {
  // Never destroyed: its checkpoint writer must not outlive the logger at exit.
  static Rig* instance = [] {
    auto* made = new Rig;
    static char pattern[] = "/tmp/quic-stream-fuzz-XXXXXX";
    made->root = ::mkdtemp(pattern);
    auto opened = resume_state_open(made->root / "transfer_state.db");
    if (!opened) std::abort();
    made->store.emplace(std::move(*opened));
    return made;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  auto& r = rig();
  const auto save_dir = r.root / "in";
  std::error_code ignored;
  std::filesystem::remove_all(save_dir, ignored);
  std::filesystem::create_directories(save_dir, ignored);

  TransferOffer offer;
  offer.file_name = "f.bin";
  offer.file_size = data[0] | (std::uint64_t{data[1]} << 8);
  offer.chunk_size = 4096;
  offer.total_chunks = std::max<std::uint64_t>(1, (offer.file_size + 4095) / 4096);
  offer.sender_device_id.bytes.fill(7);
  if (data[2] & 1) offer.compression = Compression::Zstd;

  auto batch = std::make_shared<QuicReceiveBatch>(std::vector<TransferOffer>{offer}, *r.store);
  batch->transfer_id.bytes.fill(9);
  batch->save_dir = save_dir;
  batch->context = &r.context;
  batch->peer_key.fill(3);
  batch->started = r.clock.now();
  batch->table = share_batch_slots_new(batch->transfer_id, ProgressSender(TransferProgress{}), 1,
                                       offer.file_size, offer.total_chunks, batch->started, r.clock);

  auto incoming = std::make_shared<MemoryPipe>();
  incoming->push(std::span<const std::uint8_t>(data + 3, size - 3));
  incoming->finish();
  auto outgoing = std::make_shared<MemoryPipe>();
  (void)orb::share::fuzzing::run(quic_file_stream_task(std::make_unique<MemorySendHalf>(outgoing),
                                                       std::make_unique<MemoryRecvHalf>(incoming),
                                                       batch));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(save_dir, ignored)) {
    if (entry.is_regular_file() && entry.file_size() > offer.file_size) std::abort();
  }
  return 0;
}
