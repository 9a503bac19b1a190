// A report service in small for the client's tests: the HTTP test server on loopback
// with one route that records every request it is sent and answers 200, optionally held
// until the test opens the gate.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orb/telemetry/report/report_client.h"
#include "support/test_http_server.h"

namespace orb::telemetry {

inline constexpr std::string_view kSinkKey = "0123456789abcdef0123456789abcdef";

struct SeenRequest {
  std::string method;
  std::string target;
  std::string key_header;
  std::string body;

  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class ReportSink {
 public:
  ReportSink() {
    auto started = test::TestHttpServer::start({"127.0.0.1"}, [this](const test::HttpRequest& r) {
      std::unique_lock lock(mutex_);
      seen_.push_back({std::string(r.method_string()), std::string(r.target()),
                       std::string(r[std::string(kReportKeyHeader)]), r.body()});
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      return test::http_json_response(r, 200, "{}");
    });
    EXPECT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  ~ReportSink() { open_gate(); }

  std::string dsn(std::string_view project = "7") const {
    return "http://" + std::string(kSinkKey) + "@127.0.0.1:" + std::to_string(server_->port()) +
           "/" + std::string(project);
  }
  ReportClient::Options options() const {
    ReportClient::Options options;
    options.address = report_address_parse(dsn());
    options.release = "orb-daemon@0.1.5";
    options.environment = "production";
    return options;
  }

  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // Waits, generously, until `count` requests came; what came by then.
  std::vector<SeenRequest> wait_for(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> seen_;
  bool open_ = true;
  std::unique_ptr<test::TestHttpServer> server_;
};

}  // namespace orb::telemetry
