// The report client's costs, each beside a baseline in the same run. An ERROR log event
// through the logging layer (scrubbed, queued for the reports thread) beside a WARN that
// goes to the console alone; and 1,000 events posted by the client to a sink on loopback
// beside 1,000 plain libcurl POSTs of the same bodies, one handle kept, with the reports
// thread's CPU per event as a counter. Read the pairs as ratios.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "orb/log/console_sink.h"
#include "orb/log/log.h"
#include "orb/log/log_filter.h"
#include "orb/telemetry/report/report_client.h"
#include "orb/telemetry/report/scrub_hooks.h"
#include "support/test_http_server.h"

namespace {

using namespace orb;
using namespace orb::telemetry;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr int kEvents = 1000;

// A report service in small: counts what it is sent and answers 200.
class CountingSink {
 public:
  CountingSink() {
    auto started = test::TestHttpServer::start({"127.0.0.1"}, [this](const test::HttpRequest& request) {
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      changed_.notify_all();
      return test::http_json_response(request, 200, "{}");
    });
    if (started) server_ = std::move(*started);
  }
  bool up() const { return server_ != nullptr; }
  std::string dsn() const {
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server_->port()) + "/7";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/reports/7"; }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::unique_ptr<test::TestHttpServer> server_;
};

CountingSink& sink() {
  static CountingSink shared;
  return shared;
}

ReportClient::Options client_options() {
  ReportClient::Options options;
  options.address = report_address_parse(sink().dsn());
  options.release = "orb-daemon@0.1.5";
  options.environment = "production";
  options.before_send = scrub_crash_event;
  options.before_breadcrumb = scrub_crash_breadcrumb;
  return options;
}

// A console that writes nowhere, so both sides pay the formatting alone.
log::SinkRegistration quiet_console() {
  return log::add_sink(std::make_shared<log::ConsoleSink>(log::log_filter_from_value("info", log::kServiceLogDefault),
                                                          false, [](std::string_view line) {
                                                            benchmark::DoNotOptimize(line.data());
                                                          }));
}

void BM_ErrorThroughTheReportLayer(benchmark::State& state) {
  telemetry_set_reporting_enabled(true);
  auto guard = init_crash_reporting_with(client_options());
  auto console = quiet_console();
  auto layer = log::add_sink(std::make_shared<ReportLayer>());
  for (auto _ : state) {
    log::error("orb_daemon::bench", "a transfer failed for a@x.test", {{"code", "transfer.io"}, {"bytes", 4096}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorThroughTheReportLayer)->Unit(benchmark::kMicrosecond);

void BM_WarnToTheConsoleAlone(benchmark::State& state) {
  auto console = quiet_console();
  for (auto _ : state) {
    log::warn("orb_daemon::bench", "a transfer failed for a@x.test", {{"code", "transfer.io"}, {"bytes", 4096}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarnToTheConsoleAlone)->Unit(benchmark::kMicrosecond);

ReportEvent bench_event(int number) {
  ReportEvent event;
  event.message = "failure:transfer.io";
  event.level = "error";
  event.fingerprint = {"transfer.io"};
  event.tags["error_code"] = "transfer.io";
  event.extra["number"] = number;
  event.extra["_scrubbed_by"] = "orb_proto::scrub_record";
  return event;
}

// CPU seconds the thread named `name` has used so far, from /proc.
double thread_cpu_seconds(const std::string& name) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    unsigned long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(ticks);
  }
  return 0;
}

void BM_ThousandEventsThroughTheClient(benchmark::State& state) {
  if (!sink().up()) {
    state.SkipWithError("no sink");
    return;
  }
  telemetry_set_reporting_enabled(true);
  double thread_cpu = 0;
  for (auto _ : state) {
    auto client = std::make_shared<ReportClient>(client_options());
    const std::size_t before = sink().count();
    for (int number = 0; number < kEvents; ++number) {
      // The queue holds 64: a full one refuses, so the caller waits its turn.
      while (client->capture(bench_event(number), {.no_breadcrumbs = true, .attachment = std::nullopt}) == proto::Uuid{}) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    if (!sink().wait_for(before + kEvents)) {
      state.SkipWithError("the sink did not receive every event");
      break;
    }
    thread_cpu += thread_cpu_seconds(std::string(kReportThreadName));
    state.PauseTiming();
    client->close(std::chrono::seconds(5));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["thread_cpu_per_event_us"] =
      thread_cpu * 1e6 / static_cast<double>(state.iterations() * kEvents);
}
BENCHMARK(BM_ThousandEventsThroughTheClient)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_ThousandRawCurlPosts(benchmark::State& state) {
  if (!sink().up()) {
    state.SkipWithError("no sink");
    return;
  }
  std::vector<std::string> bodies;
  for (int number = 0; number < kEvents; ++number) {
    bodies.push_back(report_event_body(bench_event(number), proto::uuid_new_v4(), 1));
  }
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, (std::string(kReportKeyHeader) + ": " + std::string(kKey)).c_str());
  const std::string url = sink().url();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore_body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  for (auto _ : state) {
    for (const auto& body : bodies) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      if (curl_easy_perform(curl) != CURLE_OK) {
        state.SkipWithError("a POST failed");
        break;
      }
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ThousandRawCurlPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
