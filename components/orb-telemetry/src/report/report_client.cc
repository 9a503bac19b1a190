/*
 * Turns log records into crash report events and posts them from one background thread.
 * ReportLayer makes an Error an event and lesser records breadcrumbs; capture joins the two, runs
 * the hooks and queues a finished body, which run posts. The guard binds a client for the whole
 * process, and on destruction unbinds it before closing it. Client and thread share one State, so
 * the thread can outlive the client.
 */
#include "orb/telemetry/report/report_client.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "orb/telemetry/crash/crash_capture.h"
#include "orb/telemetry/report/scrub_hooks.h"

namespace orb::telemetry {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Read by logging threads while guards bind and unbind, hence atomic; null means no guard is
// active.
std::atomic<std::shared_ptr<ReportClient>> bound_client;
// Whatever the reports thread logs, under any target, never becomes an event or a
// breadcrumb: a failing post must not feed the queue it drains.
thread_local bool on_reports_thread = false;

// Errors become events before this is called and enabled drops what is below Info.
std::string_view breadcrumb_level(log::Level level) {
  return level == log::Level::Warn ? "warning" : "info";
}

// Two fields of the same name leave one entry, the later value.
Json fields_object(const log::Event& event) {
  Json object = Json::object();
  for (const auto& field : event.fields)
    object[std::string(field.name)] = field.value.render();
  return object;
}

}  // namespace

// The mutex guards the queue, the breadcrumbs, both flags and the deadline. Options and endpoint
// are set before the thread starts and are read without the lock after that.
struct ReportClient::State {
  Options options;
  std::string endpoint;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::deque<std::string> queue;  // bodies
  std::deque<ReportBreadcrumb> breadcrumbs;
  bool closing = false;
  bool done = false;
  SteadyTime close_deadline{};
};

ReportClient::ReportClient(Options options)
    : enabled_(options.address.has_value()), state_(std::make_shared<State>()) {
  // Must follow the initializer of enabled_, which still reads the address from the argument.
  state_->options = std::move(options);
  if (!enabled_) return;
  state_->endpoint = report_endpoint_url(*state_->options.address);
  // The thread holds the state and not the client, which is what lets close detach it.
  thread_ = std::thread([state = state_] { run(state); });
  ::pthread_setname_np(thread_.native_handle(), std::string(kReportThreadName).c_str());
}

ReportClient::~ReportClient() {
  close(kReportCloseLimit);
}

// Returns an empty id when the event was not queued: client disabled, dropped by the hook,
// closing, or queue full. A real id means queued, not delivered.
proto::Uuid ReportClient::capture(ReportEvent event, CaptureOptions options) {
  if (!enabled_) return {};
  if (!options.no_breadcrumbs) {
    std::lock_guard lock(state_->mutex);
    event.breadcrumbs.assign(state_->breadcrumbs.begin(), state_->breadcrumbs.end());
  } else {
    // The flag also removes breadcrumbs the caller put in the event itself.
    event.breadcrumbs.clear();
  }
  if (options.attachment) event.attachments.push_back(std::move(*options.attachment));
  if (!event.release) event.release = state_->options.release;
  if (!event.environment) event.environment = state_->options.environment;
  // Runs on the caller's thread without the mutex, so a hook that logs can re-enter the client
  // without deadlock. Several threads may be in it at once.
  if (state_->options.before_send) {
    auto kept = state_->options.before_send(std::move(event));
    if (!kept) return {};
    event = std::move(*kept);
  }
  const proto::Uuid id = proto::uuid_new_v4();
  std::string body = report_event_body(event, id, state_->options.wall_millis());
  {
    std::lock_guard lock(state_->mutex);
    // A full queue turns away the new body and keeps the older ones.
    if (state_->closing || state_->queue.size() >= kReportQueueCapacity) return {};
    state_->queue.push_back(std::move(body));
  }
  state_->wake.notify_one();
  return id;
}

// The hook sees a breadcrumb before it is stored; past kMaxBreadcrumbs the oldest goes.
void ReportClient::add_breadcrumb(ReportBreadcrumb breadcrumb) {
  if (!enabled_) return;
  if (state_->options.before_breadcrumb) {
    auto kept = state_->options.before_breadcrumb(std::move(breadcrumb));
    if (!kept) return;
    breadcrumb = std::move(*kept);
  }
  std::lock_guard lock(state_->mutex);
  state_->breadcrumbs.push_back(std::move(breadcrumb));
  while (state_->breadcrumbs.size() > kMaxBreadcrumbs)
    state_->breadcrumbs.pop_front();
}

void ReportClient::close(std::chrono::milliseconds limit) {
  // Covers both a disabled client and a second close, such as the destructor's after the guard's.
  if (!thread_.joinable()) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->closing) {
    state_->closing = true;
    state_->close_deadline = std::chrono::steady_clock::now() + limit;
  }
  state_->wake.notify_all();
  const bool ended =
      state_->finished.wait_until(lock, state_->close_deadline, [&] { return state_->done; });
  lock.unlock();
  // Once done is set the thread has nothing left but to return, so the join is short. Otherwise it
  // may still be inside a post, and waiting would break the limit.
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void ReportClient::run(const std::shared_ptr<State>& state) {
  crash_capture_thread_stack();
  on_reports_thread = true;
  for (;;) {
    std::unique_lock lock(state->mutex);
    state->wake.wait(lock, [&] { return state->closing || !state->queue.empty(); });
    const auto now = std::chrono::steady_clock::now();
    // Closing alone does not stop the loop: queued bodies are still posted until the deadline. An
    // empty queue here means closing, since the wait ends for no other reason.
    if (state->queue.empty() || (state->closing && now >= state->close_deadline)) {
      state->queue.clear();
      state->done = true;
      state->finished.notify_all();
      return;
    }
    std::string body = std::move(state->queue.front());
    state->queue.pop_front();
    auto limit = std::chrono::milliseconds(kReportPostLimit);
    // The cast cuts fractions, so the added millisecond keeps the timeout above zero: with 0.4 ms
    // left it gives 0 + 1 = 1 ms.
    if (state->closing)
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  state->close_deadline - now) +
                                  std::chrono::milliseconds(1));
    // Posting with the lock held would block every capture and breadcrumb for up to the timeout.
    lock.unlock();

    http::Request request;
    request.method = "POST";
    request.url = state->endpoint;
    request.headers = {{std::string(kReportKeyHeader), state->options.address->key},
                       {"content-type", "application/json"}};
    request.body = std::move(body);
    request.connect_timeout = limit;
    request.total_timeout = limit;
    request.body_reading = http::BodyReading::Never;
    const auto response = http::perform(request, state->options.resolver);
    if (!response) {
      // The body has left the queue, so a failed post is not tried again.
      log::debug(kReportClientTarget, "report not delivered", {{"error", response.error().text}});
    } else if (response->status < 200 || response->status > 299) {
      log::debug(kReportClientTarget, "report refused", {{"status", response->status}});
    }
  }
}

std::shared_ptr<ReportClient> report_client_current() {
  return bound_client.load();
}

CrashReportingGuard::CrashReportingGuard(std::shared_ptr<ReportClient> client)
    : client_(std::move(client)) {
  bound_client.store(client_);
}

CrashReportingGuard::~CrashReportingGuard() {
  // A copy, because a failed exchange overwrites it. The exchange fails when a later guard has
  // bound its own client, which then stays bound.
  auto expected = client_;
  bound_client.compare_exchange_strong(expected, nullptr);
  client_->close(kReportCloseLimit);
}

std::unique_ptr<CrashReportingGuard> init_crash_reporting(std::string_view program,
                                                          std::string_view version) {
  const auto settings =
      report_settings_from(program, version, std::getenv(std::string(kCrashDsnVariable).c_str()),
                           std::getenv(std::string(kCrashEnvVariable).c_str()));
  ReportClient::Options options;
  // An address that does not parse leaves this empty and yields a disabled client, not an error.
  options.address = report_address_parse(settings.address);
  options.release = settings.release;
  options.environment = settings.environment;
  options.before_send = scrub_crash_event;
  options.before_breadcrumb = scrub_crash_breadcrumb;
  return init_crash_reporting_with(std::move(options));
}

std::unique_ptr<CrashReportingGuard> init_crash_reporting_with(ReportClient::Options options) {
  return std::make_unique<CrashReportingGuard>(std::make_shared<ReportClient>(std::move(options)));
}

bool ReportLayer::enabled(log::Level level, std::string_view target) const {
  if (level < log::Level::Info) return false;
  if (target.starts_with(kReportClientTarget) || on_reports_thread) return false;
  return report_client_current() != nullptr;
}

void ReportLayer::write(const log::Event& event) {
  if (!enabled(event.level, event.target)) return;
  // This reference keeps the client alive if the guard goes away during the write.
  auto client = report_client_current();
  if (!client || !client->enabled()) return;
  if (event.level == log::Level::Error) {
    ReportEvent report;
    report.level = "error";
    // The log target stands as the exception type and the text as its value; the event's message
    // stays unset.
    report.exception.push_back({std::string(event.target), std::string(event.message)});
    report.extra = fields_object(event);
    client->capture(std::move(report));
    return;
  }
  ReportBreadcrumb crumb;
  crumb.timestamp_ms = log::now_unix_millis();
  crumb.level = std::string(breadcrumb_level(event.level));
  crumb.category = std::string(event.target);
  crumb.message = std::string(event.message);
  crumb.data = fields_object(event);
  client->add_breadcrumb(std::move(crumb));
}

}  // namespace orb::telemetry
