// Failure reports and the transfer performance report through a real client to the
// report sink on loopback: what the event holds, when nothing is sent, the rate table on
// a manual clock, and the log excerpt's selection and size cut.
#include "orb/telemetry/report/failure_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orb/log/capture_sink.h"
#include "orb/proto/base64.h"
#include "orb/telemetry/record_buffer.h"
#include "orb/telemetry/report/scrub_hooks.h"
#include "report/report_sink.h"
#include "test_records.h"

namespace orb::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'750'000'000'000;
// Planted in the failure text, the diagnosis parameters and a log line, so a test can search what
// was sent for it.
constexpr std::string_view kMail = "a@x.test";

// The switch belongs to the whole process. The destructor turns it off even when a failed ASSERT
// leaves the test early, so later tests start with reporting off.
struct SwitchOn {
  SwitchOn() { telemetry_set_reporting_enabled(true); }
  ~SwitchOn() { telemetry_set_reporting_enabled(false); }
};

// The text carries the mail address, so an event that passes it on unredacted is caught. Without a
// transport the event gets no transport tag.
proto::FailureRecord record(std::optional<std::string> transport = std::nullopt) {
  proto::FailureContext context;
  context.transport = std::move(transport);
  return proto::failure_record_new(proto::ErrorCode::AuthServerError, kNow,
                                   {"server error (500): login of " + std::string(kMail)},
                                   context);
}

// The peer name travels as a parameter and is part of the rate limit's key; without one the
// limit's log line shows "-" as the peer.
proto::Diagnosis diagnosis(std::optional<std::string> peer = std::nullopt, bool report = true) {
  proto::Diagnosis d;
  d.title_key = "failure.auth.title";
  d.body_key = "failure.auth.body";
  d.params = {{"email", std::string(kMail)}};
  if (peer) d.params["peer_name"] = *peer;
  d.actions = {proto::action::Retry{}};
  d.blame = proto::Blame::Environment;
  d.report = report;
  return d;
}

FailureReportContext context() {
  return {"salt-of-the-test", "daemon", "0.1.5", false};
}

// A bound client with the production hooks, sending to the sink.
struct ReportRig {
  // Declared first and so destroyed last: the client held by guard goes while the sink it sends to
  // still exists.
  ReportSink sink;
  std::unique_ptr<CrashReportingGuard> guard;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // Must come after clock, from which it is initialised. The hourly window follows this manual
  // clock, not the kNow passed with each report.
  ReportRateTable rates{clock};

  ReportRig() {
    auto options = sink.options();
    options.before_send = scrub_crash_event;
    options.before_breadcrumb = scrub_crash_breadcrumb;
    guard = init_crash_reporting_with(std::move(options));
  }
  // The default arguments are built anew on each call, so repeated calls report separate records
  // that share one error code.
  std::optional<std::string> report(const proto::Diagnosis& d = diagnosis(),
                                    const proto::FailureRecord& r = record()) {
    return emit_failure_report_at(r, d, context(), rates, kNow);
  }
};

TEST(FailureReport, SendsTheRedactedMarkedEvent) {
  SwitchOn on;
  ReportRig rig;
  const auto r = record();
  const auto id = rig.report(diagnosis(), r);
  ASSERT_TRUE(id);
  // The id is a UUID written without dashes, and the sink must receive the same one as event_id.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find('-'), std::string::npos);
  const auto seen = rig.sink.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  // Searches the raw body rather than chosen fields, so the address is caught wherever in the
  // event it might turn up.
  EXPECT_EQ(seen[0].body.find(kMail), std::string::npos);
  const auto body = seen[0].json();
  EXPECT_EQ(body["event_id"], *id);
  EXPECT_EQ(body["message"], "failure:auth.server_error");
  EXPECT_EQ(body["level"], "error");
  EXPECT_EQ(body["fingerprint"], Json::array({"auth.server_error"}));
  // Compares the whole tag object, so an unexpected extra tag fails too, such as a transport for a
  // record that has none.
  EXPECT_EQ(body["tags"], Json({{"platform", "daemon"},
                                {"app_version", "0.1.5"},
                                {"failure_id", proto::uuid_to_string(r.id)},
                                {"error_code", "auth.server_error"},
                                {"blame", "environment"}}));
  EXPECT_EQ(body["extra"]["_scrubbed_by"], "orb_proto::scrub_record");
  EXPECT_EQ(body["contexts"]["failure_record"]["code"], "auth.server_error");
  const auto& d = body["contexts"]["diagnosis"];
  // The diagnosis parameters hold the address and the peer's name, so they are left out as a whole
  // while the keys, actions and blame are sent.
  EXPECT_FALSE(d.contains("params"));
  EXPECT_EQ(d["report"], true);
  EXPECT_EQ(d["blame"], "environment");
  EXPECT_EQ(d["title_key"], "failure.auth.title");
  EXPECT_EQ(d["actions"], Json::array({Json{{"type", "retry"}}}));
  EXPECT_EQ(body["attachments"].size(), 0u);

  rig.report(diagnosis(), record("webrtc"));
  const auto second = rig.sink.wait_for(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].json()["tags"]["transport"], "webrtc");
}

// bound says whether a client exists. When logged is empty the report must be given up without a
// log line.
struct SuppressCase {
  std::string name;
  bool bound;
  bool reporting;
  bool report;
  std::optional<std::string> logged;
};

TEST(FailureReport, SendsNothingWhenSuppressed) {
  const std::vector<SuppressCase> cases = {
      {"report false", true, true, false, "report suppressed: diagnosis.report == false"},
      {"no client", false, true, true, std::nullopt},
      {"switch off", true, false, true, "report suppressed: reporting is off"},
  };
  for (const auto& c : cases) {
    ReportSink sink;
    std::unique_ptr<CrashReportingGuard> guard;
    if (c.bound) guard = init_crash_reporting_with(sink.options());
    telemetry_set_reporting_enabled(c.reporting);
    // Starts after the client is set up, so the events it holds come from the report call alone.
    log::ScopedCapture capture;
    // A new table for each case, so the rate limit cannot be the reason that nothing is sent.
    ReportRateTable rates(std::make_shared<rt::ManualClock>());
    EXPECT_FALSE(emit_failure_report_at(record(), diagnosis(std::nullopt, c.report), context(),
                                        rates, kNow))
        << c.name;
    const auto events = capture.events();
    if (c.logged) {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message, *c.logged);
      EXPECT_EQ(events[0].target, "orb_telemetry::report");
      EXPECT_EQ(events[0].level, log::Level::Debug);
      EXPECT_EQ(events[0].field("code"), "auth.server_error");
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
    // The client goes before the sink is read, so the check for emptiness is not made while it
    // might still be sending.
    guard.reset();
    EXPECT_TRUE(sink.seen().empty()) << c.name;
  }
  telemetry_set_reporting_enabled(false);
}

TEST(FailureReport, TheDisabledClientGivesNoId) {
  SwitchOn on;
  // Unlike the case without a client above, one is set up here, but from default options that
  // point to no sink. The caller must get no id for an event that goes nowhere.
  auto guard = init_crash_reporting_with(ReportClient::Options{});
  ReportRateTable rates(std::make_shared<rt::ManualClock>());
  EXPECT_FALSE(emit_failure_report_at(record(), diagnosis(), context(), rates, kNow));
}

TEST(FailureReport, ThreeAnHourPerCodeAndPeer) {
  SwitchOn on;
  ReportRig rig;
  log::ScopedCapture capture;
  EXPECT_TRUE(rig.report());
  rig.clock->advance(600s);
  EXPECT_TRUE(rig.report());
  EXPECT_TRUE(rig.report());
  // Reports stand at 0 s, 600 s and 600 s, so the hour's three are used up.
  EXPECT_FALSE(rig.report());  // the fourth in the hour
  const auto suppressed = capture.find("report suppressed: rate limit");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0].field("peer"), "-");
  EXPECT_EQ(suppressed[0].field("code"), "auth.server_error");
  EXPECT_TRUE(rig.report(diagnosis("Ann's laptop")));  // another peer counts apart
  rig.clock->advance(2999s);                            // 3599 s after the first
  EXPECT_FALSE(rig.report());
  rig.clock->advance(1s);  // 3600 s after the first: that one has left the window
  // Just the report at 0 s has left the window; the two from 600 s still count, so there is room
  // for one and the next is refused. The refused attempts took no place, or this one would fail as
  // well.
  EXPECT_TRUE(rig.report());
  EXPECT_FALSE(rig.report());
}

TEST(FailureReport, AttachesTheExcerptOfTheProcessBuffer) {
  SwitchOn on;
  ReportRig rig;
  // Uses the real time, not kNow, because the excerpt takes lines from the minute before the
  // report's time and the process's buffer drops old records.
  auto warn = service_record("WARN", "peer " + std::string(kMail) + " slow", log::now_unix_millis());
  diag_record_buffer_push(warn);
  auto ctx = context();
  ctx.attach_logs = true;
  ASSERT_TRUE(emit_failure_report_at(record(), diagnosis(), ctx, rig.rates, log::now_unix_millis()));
  const auto seen = rig.sink.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  const auto attachments = seen[0].json()["attachments"];
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["filename"], "diagnostic-log.txt");
  // Attachment data is base64 inside the JSON, so the search of the raw body used above would not
  // find an address in it.
  const auto bytes = proto::base64_standard_decode(attachments[0]["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // The line must still be there with the address gone: an excerpt that lost the whole line would
  // pass the second check alone.
  EXPECT_NE(text.find("slow"), std::string::npos);
  EXPECT_EQ(text.find(kMail), std::string::npos);
}

log::DiagRecord line(std::string level, std::string target, std::uint64_t ts,
                     std::string message = "m") {
  auto r = service_record(std::move(level), std::move(message), ts);
  r.target = std::move(target);
  return r;
}

struct ExcerptCase {
  std::string name;
  std::vector<log::DiagRecord> records;
  std::optional<std::vector<std::string>> messages;  // none: no excerpt
};

TEST(FailureLogExcerpt, SelectsTheLastMinutesRelevantLines) {
  // One line of this length fits the size limit, but two together do not.
  const std::string big(40'000, 'x');
  // Exactly 60 s old is still inside the window, 70 s is not. Levels match in either case, while
  // the target must contain a lower-case "turn". No relevant line gives no excerpt, but a relevant
  // line too big to fit gives an empty one.
  const std::vector<ExcerptCase> cases = {
      {"only plain INFO", {line("INFO", "orb_daemon::ipc", kNow)}, std::nullopt},
      {"a WARN of 70 s ago", {line("WARN", "orb_daemon", kNow - 70'000)}, std::nullopt},
      {"WARN, error in lower case, turn target, transfer DEBUG",
       {line("WARN", "orb_daemon", kNow - 60'000, "w"), line("error", "orb_daemon", kNow, "e"),
        line("INFO", "orb_mesh::turn::client", kNow, "t"),
        line("DEBUG", "app_share::transfer", kNow, "d"),
        line("INFO", "orb_mesh::Turn", kNow, "not case-blind")},
       std::vector<std::string>{"w", "e", "t", "d"}},
      {"oldest dropped past the limit",
       {line("WARN", "a", kNow, "old" + big), line("WARN", "a", kNow, "new" + big)},
       std::vector<std::string>{"new"}},
      {"one oversized line", {line("WARN", "a", kNow, std::string(70'000, 'y'))},
       std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    const auto excerpt = failure_log_excerpt(c.records, kNow, "salt");
    ASSERT_EQ(excerpt.has_value(), c.messages.has_value()) << c.name;
    if (!excerpt) continue;
    if (c.messages->empty()) {
      EXPECT_EQ(*excerpt, "") << c.name;
      continue;
    }
    // Each line is "{ts} {level} {target}: {message}"; the cases tell messages apart by
    // how they begin.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Lines are joined by line ends with none after the last, so n lines hold n - 1 of them. When
    // no further one is found, the rest of the text is the last line and the loop ends.
    for (auto end = excerpt->find('\n'); ; end = excerpt->find('\n', start)) {
      lines.push_back(excerpt->substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    ASSERT_EQ(lines.size(), c.messages->size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Targets contain "::" but no colon followed by a space, so the first ": " is where the
      // message begins.
      const std::string message = lines[i].substr(lines[i].find(": ") + 2);
      // Compares beginnings because the long messages are a short word plus 40,000 characters; the
      // failure text is cut to ten for the same reason.
      EXPECT_TRUE(message.starts_with(c.messages->at(i))) << c.name << ": " << message.substr(0, 10);
    }
    // The added one stands for the line end that the last line lacks, so the limit holds with each
    // line counted with its own.
    EXPECT_LE(excerpt->size() + 1, kExcerptMaxBytes) << c.name;
  }
}

TEST(TransferPerformance, SendsTheFiguresWithoutBreadcrumbs) {
  SwitchOn on;
  ReportRig rig;
  // The layer turns the log lines below into breadcrumbs, which gives the two reports something
  // they must leave out.
  auto layer = log::add_sink(std::make_shared<ReportLayer>());
  log::info("orb_daemon", "before the report");
  log::warn("orb_daemon", "also before");
  // JSON has no infinity, so this rate must arrive as null. In the second report 1000 bytes in 20
  // ms are 8000 bits in 0.02 s, which is 0.4 Mbit/s.
  emit_transfer_performance({"lan", std::nullopt, 1000, 20, std::numeric_limits<double>::infinity(), 1100});
  emit_transfer_performance({"webrtc", "corpus-a", 1000, 20, 0.4, 1100});
  const auto seen = rig.sink.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  const auto lan = seen[0].json();
  EXPECT_EQ(lan["message"], "transfer_performance:lan");
  EXPECT_EQ(lan["level"], "info");
  EXPECT_EQ(lan["fingerprint"], Json::array({"transfer_performance", "lan"}));
  // A missing corpus gives no tag at all, while the context below keeps the key with a null.
  EXPECT_EQ(lan["tags"], Json({{"transport", "lan"}}));
  EXPECT_EQ(lan["breadcrumbs"].size(), 0u);
  EXPECT_EQ(lan["contexts"]["transfer_perf"],
            Json({{"transport", "lan"}, {"total_bytes", 1000}, {"wall_ms", 20},
                  {"wall_mbps", nullptr}, {"wire_bytes", 1100}, {"corpus", nullptr}}));
  const auto webrtc = seen[1].json();
  EXPECT_EQ(webrtc["tags"]["corpus"], "corpus-a");
  EXPECT_EQ(webrtc["contexts"]["transfer_perf"]["wall_mbps"], 0.4);
  // The process's breadcrumbs are left for later events.
  log::error("orb_daemon", "later");
  const auto later = rig.sink.wait_for(3);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].json()["breadcrumbs"].size(), 2u);
}

TEST(TransferPerformance, NothingWithoutAClientOrWithTheSwitchOff) {
  {
    // Without a client the call must also stay silent in the log.
    log::ScopedCapture capture;
    emit_transfer_performance({"lan", std::nullopt, 1, 1, 1.0, 1});
    EXPECT_TRUE(capture.events().empty());
  }
  ReportRig rig;  // switch off
  emit_transfer_performance({"lan", std::nullopt, 1, 1, 1.0, 1});
  rig.guard.reset();
  EXPECT_TRUE(rig.sink.seen().empty());
}

}  // namespace
}  // namespace orb::telemetry
