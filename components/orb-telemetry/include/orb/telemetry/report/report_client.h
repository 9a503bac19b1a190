// Our own client of the report service. A capture runs the before-send hook on the
// caller's thread, gives the event a new random id and queues it (at most 64 wait); the
// thread "orb-reports" posts each queued event once to the address's endpoint with the
// header "x-veltrino-report-key", within 5 s, without retry. Delivery failures stay
// here: a DEBUG line under kReportClientTarget, which the logging layer never turns into
// an event. A client without an address (the disabled one) sends nothing and answers
// every capture with the nil id.
//
// The client keeps the last 100 breadcrumbs, each through the before-breadcrumb hook;
// an event carries them unless its capture says otherwise. Closing delivers what is
// queued for at most the given time and then drops the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "orb/http/http_request.h"
#include "orb/log/log.h"
#include "orb/telemetry/report/report_event.h"
#include "orb/telemetry/report/report_settings.h"

namespace orb::telemetry {

inline constexpr std::string_view kReportClientTarget = "orb_telemetry::report::client";
inline constexpr std::string_view kReportThreadName = "orb-reports";
inline constexpr std::string_view kReportKeyHeader = "x-veltrino-report-key";
inline constexpr std::size_t kReportQueueCapacity = 64;
inline constexpr std::size_t kMaxBreadcrumbs = 100;
inline constexpr std::chrono::milliseconds kReportPostLimit{5000};
inline constexpr std::chrono::milliseconds kReportCloseLimit{2000};

using BeforeSend = std::function<std::optional<ReportEvent>(ReportEvent)>;
using BeforeBreadcrumb = std::function<std::optional<ReportBreadcrumb>(ReportBreadcrumb)>;

struct CaptureOptions {
  bool no_breadcrumbs = false;
  std::optional<ReportAttachment> attachment;  // for this event only
};

class ReportClient {
 public:
  struct Options {
    std::optional<ReportAddress> address;  // none: the disabled client
    std::string release;
    std::string environment;
    BeforeSend before_send;            // none: send as is
    BeforeBreadcrumb before_breadcrumb;  // none: keep as is
    http::Resolver resolver = http::system_resolve;
    std::function<std::uint64_t()> wall_millis = log::now_unix_millis;
  };

  // Starts the thread when the client is enabled.
  explicit ReportClient(Options options);
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;
  // Closes with kReportCloseLimit.
  ~ReportClient();

  bool enabled() const { return enabled_; }

  // The new event's id; nil when disabled, dropped by the hook or the queue is full.
  proto::Uuid capture(ReportEvent event, CaptureOptions options = {});
  void add_breadcrumb(ReportBreadcrumb breadcrumb);

  // Delivers what is queued for at most `limit`, then stops the thread (a post still
  // running then ends on its own, within its 5 s). Captures after it answer nil.
  void close(std::chrono::milliseconds limit);

 private:
  struct State;  // shared with the thread, which may outlive a close that timed out
  static void run(const std::shared_ptr<State>& state);

  bool enabled_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The process's client, bound by init_crash_reporting for as long as its guard lives;
// null before and after.
std::shared_ptr<ReportClient> report_client_current();

class CrashReportingGuard {
 public:
  explicit CrashReportingGuard(std::shared_ptr<ReportClient> client);
  CrashReportingGuard(const CrashReportingGuard&) = delete;
  CrashReportingGuard& operator=(const CrashReportingGuard&) = delete;
  // Unbinds the client and lets it deliver for at most kReportCloseLimit.
  ~CrashReportingGuard();

  const std::shared_ptr<ReportClient>& client() const { return client_; }

 private:
  std::shared_ptr<ReportClient> client_;
};

// Reads kCrashDsnVariable and kCrashEnvVariable, binds a client with the scrubbing hooks
// for "{program}@{version}" and returns its guard. Never fails: an address that does not
// parse gives the disabled client.
std::unique_ptr<CrashReportingGuard> init_crash_reporting(std::string_view program,
                                                          std::string_view version);
// The same with the options given (tests, and programs that read their variables
// elsewhere); binds `options` as they are.
std::unique_ptr<CrashReportingGuard> init_crash_reporting_with(ReportClient::Options options);

// The logging layer, a sink installed between the console and the record capture: an
// ERROR event becomes an event (exception type the target, value the message, the fields
// in extra), WARN and INFO become breadcrumbs, DEBUG and TRACE nothing; events of the
// client's own target make none. It captures into the process's current client.
class ReportLayer final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Event& event) override;
};

}  // namespace orb::telemetry
