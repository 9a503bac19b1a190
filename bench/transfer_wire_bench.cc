// What the stream-frame layer costs on the chunk path: 256 KiB Chunk frames written
// and read back through a Unix socketpair, against plain reads and writes of the same
// bytes through the same kind of socketpair in the same run; and the cost of encoding
// and decoding one file offer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <vector>

#include "orb/share/wire/payload_records.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_frame.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// Times framed chunks, raw bytes and one offer record. In both socket benchmarks a sending and a
// receiving coroutine share an io_context run by one thread, and an iteration ends when run() has
// finished both. They have to run side by side, because a round is larger than a socket buffer
// normally holds and a sender alone would wait for a reader. The offer benchmarks use no socket.
constexpr std::size_t kChunk = 256 * 1024;
constexpr int kFramesPerRound = 64;  // 16 MiB of file data per iteration

const proto::Uuid kTransfer{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};

asio::awaitable<void> send_frames(PeerStream& stream, const std::vector<std::uint8_t>& chunk) {
  for (int i = 0; i < kFramesPerRound; ++i) {
    auto sent = co_await frame_write_message(stream, MessageType::Chunk, kTransfer, chunk);
    // The coroutine is spawned detached, so an error returned from here would reach nobody;
    // aborting stops the run before it reports a rate for lost frames.
    if (!sent) std::abort();
  }
}

asio::awaitable<void> receive_frames(PeerStream& stream, std::vector<std::uint8_t>& payload) {
  for (int i = 0; i < kFramesPerRound; ++i) {
    auto header = co_await frame_read_message_into(stream, payload);
    if (!header || payload.size() != kChunk) std::abort();
  }
}

void BM_ChunkFramesThroughSocketpair(benchmark::State& state) {
  // Declared before the sockets, so it is destroyed after them. The coroutines hold the streams
  // and vectors below by reference, so those must live until run() returns.
  asio::io_context context;
  local::socket a(context), b(context);
  asio::local::connect_pair(a, b);
  LocalPeerStream sender(std::move(a)), receiver(std::move(b));
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  std::vector<std::uint8_t> payload;
  for (auto _ : state) {
    asio::co_spawn(context, send_frames(sender, chunk), asio::detached);
    asio::co_spawn(context, receive_frames(receiver, payload), asio::detached);
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once with both coroutines still queued.
    context.restart();
    context.run();
  }
  // Payload alone, headers left out: 64 frames of 262144 bytes make 16777216 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFramesPerRound *
                          static_cast<std::int64_t>(kChunk));
}
BENCHMARK(BM_ChunkFramesThroughSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes (each frame's header and payload as one write) with no frame layer.
asio::awaitable<void> send_raw(local::socket& socket, const std::vector<std::uint8_t>& bytes) {
  for (int i = 0; i < kFramesPerRound; ++i) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }
}

asio::awaitable<void> receive_raw(local::socket& socket, std::vector<std::uint8_t>& bytes) {
  for (int i = 0; i < kFramesPerRound; ++i) {
    co_await asio::async_read(socket, asio::buffer(bytes), asio::use_awaitable);
  }
}

void BM_RawBytesThroughSocketpair(benchmark::State& state) {
  asio::io_context context;
  local::socket a(context), b(context);
  asio::local::connect_pair(a, b);
  const std::vector<std::uint8_t> frame(kFrameHeaderLen + kChunk, 0x5a);
  // async_read completes when the buffer is full, so this size decides where one read ends and
  // must match the frame's.
  std::vector<std::uint8_t> received(frame.size());
  for (auto _ : state) {
    asio::co_spawn(context, send_raw(a, frame), asio::detached);
    asio::co_spawn(context, receive_raw(b, received), asio::detached);
    context.restart();
    context.run();
  }
  // Counts kChunk, not frame.size(), so both socket benchmarks give their rate for the same file
  // data.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFramesPerRound *
                          static_cast<std::int64_t>(kChunk));
}
BENCHMARK(BM_RawBytesThroughSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime();

TransferOffer typical_offer() {
  TransferOffer offer;
  offer.file_name = "holiday-2024-lake-panorama.jpg";
  offer.file_size = 7340032;
  offer.chunk_size = 262144;
  // Agrees with the two sizes above: 7340032 / 262144 = 28 exactly, with no short last chunk.
  offer.total_chunks = 28;
  offer.sender_device_id = kTransfer;
  offer.sender_name = "Ann's laptop";
  offer.compression = Compression::None;
  offer.relative_path = "Pictures/2024/holiday-2024-lake-panorama.jpg";
  offer.send_nonce.fill(0x3c);
  return offer;
}

void BM_OfferEncode(benchmark::State& state) {
  const TransferOffer offer = typical_offer();
  for (auto _ : state) {
    auto bytes = transfer_offer_encode_vec(offer);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_OfferEncode);

void BM_OfferDecode(benchmark::State& state) {
  // Encoded once outside the loop, so the timing covers decoding alone.
  const auto bytes = transfer_offer_encode_vec(typical_offer());
  for (auto _ : state) {
    auto offer = transfer_payload_decode_offer(bytes);
    benchmark::DoNotOptimize(offer);
  }
}
BENCHMARK(BM_OfferDecode);

}  // namespace
}  // namespace orb::share
