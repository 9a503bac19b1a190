// A byte-stream send across a dropped connection, between two devices of a test LAN that
// the benchmark builds itself (namespaces on a bridge; nothing leaves them): the
// receiver accepts the first offer and cuts the connection after 32 MiB of a 64 MiB file,
// the sender pauses, reconnects under the same transfer id and is resumed without asking.
// Each side is a veltrino-transfer-tool process. Reported per run:
// - drop_to_flow_ms: from the cut (the receiver's reset) to the first Chunk frame of the
//   new connection, and drop_to_flow_vs_backoff, the same over the sender's 500 ms
//   reconnect back-off;
// - resent_bytes: the whole chunks the receiver had read before the cut that the resume
//   sends again, and resent_vs_checkpoint_interval, the same over the receiver's
//   checkpoint interval for this file (min(max(size / 8, 64 KiB), 1 MiB) = 1 MiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "support/transfer_tool/transfer_tool_lan.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orb::transfer_tool::testing::ToolLan;

constexpr std::uint64_t kSize = 64ull << 20;
constexpr std::uint64_t kDropAfter = 32ull << 20;
constexpr std::uint64_t kChunk = 262144;
constexpr double kBackoffMs = 500.0;
constexpr double kCheckpointInterval = 1048576.0;

void DropAndResume(benchmark::State& state) {
  orb::test::TempDir dir("bench-resume");
  auto created = ToolLan::create(dir.path(), {"V", "G"});
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  ToolLan& lan = *created;
  const fs::path source = lan.write_source("large.bin", kSize, 3);
  double flow_ms = 0;
  double resent = 0;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove_all(lan.received_dir(), ignored);
    fs::remove(lan.receiver_db(), ignored);
    fs::remove(lan.device("G").data_dir / "transfer_state.db", ignored);
    auto receiver = lan.start_receiver({"--pending", "accept-first", "--drop-after",
                                        std::to_string(kDropAfter), "--connections", "2"});
    if (!receiver) {
      state.SkipWithError("the receiver did not start");
      return;
    }
    const std::string id = "7d3e0c51-2a4b-4f6c-8d9e-0a1b2c3d4e5f";
    auto sent = lan.run_sender("G", source, id, "00112233445566778899aabbccddeeff", 180s);
    receiver->wait_exit(30s);
    const std::string out = receiver->stdout_text();
    const auto dropped_at = out.find("dropped index=0");
    const auto flowing_at = out.find("first_chunk index=1");
    const auto acked_at = out.find("resume_ack index=1");
    if (!sent || dropped_at == std::string::npos || flowing_at == std::string::npos ||
        acked_at == std::string::npos ||
        ToolLan::blake3_of_file(lan.received_path("large.bin")) !=
            ToolLan::blake3_of_file(source)) {
      state.SkipWithError(("the resume did not happen: " + out).c_str());
      return;
    }
    const auto drop_ms = ToolLan::field_u64(out, "at_ms", dropped_at);
    const auto flow_at_ms = ToolLan::field_u64(out, "at_ms", flowing_at);
    const auto chunks = ToolLan::field_u64(out, "chunks", dropped_at);
    const auto start_chunk = ToolLan::field_u64(out, "start_chunk", acked_at);
    flow_ms += static_cast<double>(flow_at_ms - drop_ms);
    resent += static_cast<double>(chunks > start_chunk ? (chunks - start_chunk) * kChunk : 0);
    ++runs;
  }
  if (runs == 0) return;
  flow_ms /= static_cast<double>(runs);
  resent /= static_cast<double>(runs);
  state.counters["drop_to_flow_ms"] = flow_ms;
  state.counters["drop_to_flow_vs_backoff"] = flow_ms / kBackoffMs;
  state.counters["resent_bytes"] = resent;
  state.counters["resent_vs_checkpoint_interval"] = resent / kCheckpointInterval;
}

BENCHMARK(DropAndResume)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
