// The per-datagram cost of the relay codec for a 1400-byte QUIC datagram, each beside a
// plain copy of the same bytes so the figures read as a ratio: a Send indication built
// and parsed back, a Data indication parsed, and ChannelData built (padded, as on a
// stream) and cut off a stream buffer by the splitter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orb/stun/stun_message.h"
#include "orb/stun/turn_messages.h"
#include "orb/stun/turn_stream_frame.h"

namespace {

using namespace orb;

constexpr std::size_t kDatagram = 1400;
const stun::SocketAddress kPeer{boost::asio::ip::make_address("198.19.0.101"), 5000};

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> bytes(kDatagram);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  return bytes;
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const auto data = payload();
  std::vector<std::uint8_t> copy(kDatagram + 36);
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_SendIndicationBuildAndParse(benchmark::State& state) {
  const auto data = payload();
  for (auto _ : state) {
    auto built = stun::turn_send_indication_build(kPeer, data);
    auto parsed = stun::stun_message_parse(built);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_SendIndicationBuildAndParse);

// A Data indication is a Send indication with the other type; the relay's own FINGERPRINT
// does not matter to the parse.
void BM_DataIndicationParse(benchmark::State& state) {
  auto indication = stun::turn_send_indication_build(kPeer, payload());
  indication[1] = static_cast<std::uint8_t>(stun::kDataIndication & 0xff);
  for (auto _ : state) {
    auto parsed = stun::turn_data_indication_parse(indication);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_DataIndicationParse);

void BM_ChannelDataBuildAndSplit(benchmark::State& state) {
  const auto data = payload();
  auto buffer = stun::turn_stream_buffer_new();
  for (auto _ : state) {
    auto built = stun::turn_channel_data_build(0x4000, data, true);
    buffer.insert(buffer.end(), built.begin(), built.end());
    auto split = stun::turn_stream_frame_split(buffer);
    benchmark::DoNotOptimize(split);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_ChannelDataBuildAndSplit);

}  // namespace
