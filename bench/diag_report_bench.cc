// What a diagnostic report over a full log folder costs: building, fitting and sealing
// the report from a 100 MiB folder of log files, against the floor under it, reading
// those files and compressing their JSON once at zlib level 9. Read the pair as a
// ratio: each pass over the upload budget compresses the (shrinking) report again, so
// the ratio grows with the number of passes. Two folders: records with a random peer
// id each (/0), which compress well and fit the budget at once, and records that also
// carry a random digest (/1), whose sealed report is over the budget and shrinks.
//
// Run each benchmark in its own process (--benchmark_filter) to read its peak RSS.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <string>

#include "orb/crypto/diag_upload.h"
#include "orb/log/log.h"
#include "orb/telemetry/diag_report.h"
#include "orb/telemetry/durable_log.h"
#include "support/temp_dir.h"

namespace {

using namespace orb;
namespace fs = std::filesystem;

constexpr std::uint64_t kFolderBytes = 100ull << 20;
constexpr int kFiles = 8;

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A folder of kFiles runs' files of INFO and WARN lines in the last hour.
struct LogFolder {
  test::TempDir dir{"diagbench"};
  std::uint64_t now = log::now_unix_millis();
  std::uint64_t records = 0;

  explicit LogFolder(bool digests) {
    std::mt19937_64 random(7);
    const std::uint64_t per_file = kFolderBytes / kFiles;
    for (int file = 0; file < kFiles; ++file) {
      std::ofstream out(dir.path() / telemetry::log_file_name("orb-daemon", 4'000'000 + file,
                                                             now - 3'600'000 + file));
      std::uint64_t written = 0;
      while (written < per_file) {
        log::DiagRecord r;
        r.ts_millis = now - 3'600'000 + records / 100;
        r.mono_micros = records;
        r.level = records % 50 == 0 ? "WARN" : "INFO";
        r.target = "orb_daemon::ipc::server";
        r.message = "client request answered";
        r.fields = {{"cmd", "get_snapshot"},
                    {"client", std::to_string(records % 97)},
                    {"peer", fmt_hex(random())},
                    {"elapsed_ms", std::to_string(random() % 40)}};
        if (digests) {
          std::string digest;
          for (int part = 0; part < 4; ++part)
            digest += fmt_hex(random());
          r.fields.emplace_back("digest", std::move(digest));
        }
        r.source = "core";
        const std::string line = telemetry::diag_record_json(r) + "\n";
        out << line;
        written += line.size();
        ++records;
      }
    }
  }

  static std::string fmt_hex(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
      text[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
    return text;
  }

  telemetry::DiagReportSources sources() const {
    const fs::path folder = dir.path();
    const std::uint64_t wall = now;
    return {[wall] { return wall; }, [] {},
            [folder](std::uint64_t since) { return telemetry::read_log_file(folder, since); },
            [] { return std::vector<log::DiagRecord>{}; }, [] { return std::uint64_t{0}; }};
  }
};

// Written once per process and kind.
const LogFolder& folder(bool digests) {
  if (digests) {
    static const LogFolder with_digests(true);
    return with_digests;
  }
  static const LogFolder plain(false);
  return plain;
}

// Any Ed25519 public key will do: nobody opens these.
std::array<std::uint8_t, 32> recipient() {
  const std::string hex = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

void BM_ReportBuildOver100MiB(benchmark::State& state) {
  const auto& logs = folder(state.range(0) != 0);
  const auto key = recipient();
  std::size_t passes = 0;
  std::uint32_t records = 0;
  std::uint32_t dropped = 0;
  std::size_t sealed_bytes = 0;
  const telemetry::DiagSeal seal = [&](const telemetry::DiagReport& report) {
    ++passes;
    return crypto::diag_upload_body_for(key, report);
  };
  for (auto _ : state) {
    passes = 0;
    auto sealed = telemetry::diag_report_seal({}, std::nullopt, {}, logs.sources(),
                                              telemetry::kDiagUploadBudget, seal);
    if (!sealed) {
      state.SkipWithError(sealed.error().display().c_str());
      return;
    }
    records = sealed->meta.record_count;
    dropped = sealed->meta.dropped_records;
    sealed_bytes = sealed->sealed.size();
  }
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["records_in_folder"] = static_cast<double>(logs.records);
  state.counters["records_sent"] = records;
  state.counters["dropped"] = dropped;
  state.counters["sealed_MiB"] = static_cast<double>(sealed_bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_ReadAndCompressOnceBaseline(benchmark::State& state) {
  const auto& logs = folder(state.range(0) != 0);
  std::size_t compressed_bytes = 0;
  for (auto _ : state) {
    crypto::DiagnosticReport report;
    report.records = telemetry::read_log_file(logs.dir.path(), 0);
    const std::string text = crypto::diag_upload_json(report);
    std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(text.size())));
    uLongf length = static_cast<uLongf>(out.size());
    compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
              static_cast<uLong>(text.size()), 9);
    compressed_bytes = length;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["compressed_MiB"] = static_cast<double>(compressed_bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_ReadAndCompressOnceBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReportBuildOver100MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
