// The report client against a real HTTP server on loopback: what one capture posts and
// where, what the disabled client and a dropping hook do, the full queue, breadcrumbs
// through the logging layer, the one-off attachment, and delivery when the guard goes.
#include "orb/telemetry/report/report_client.h"

#include <gtest/gtest.h>

#include "orb/proto/base64.h"
#include "report/report_sink.h"

namespace orb::telemetry {
namespace {

// The posted event_id is compared without dashes, so the 36-character text form is cut to its 32
// hex digits.
std::string hex(const proto::Uuid& id) {
  std::string text = proto::uuid_to_string(id);
  std::erase(text, '-');
  return text;
}

ReportEvent message_event(std::string message) {
  ReportEvent event;
  event.message = std::move(message);
  event.fingerprint = {"code"};
  event.tags = {{"platform", "daemon"}};
  return event;
}

TEST(ReportClient, PostsEachEventOnceToTheProjectRouteWithTheKey) {
  ReportSink sink;
  ReportClient client(sink.options());
  // capture returns the id that the body must carry as event_id. A nil id means the event was not
  // taken, so the test stops there.
  const auto id = client.capture(message_event("failure:x"));
  ASSERT_FALSE(id.is_nil());
  const auto seen = sink.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/reports/7");
  EXPECT_EQ(seen[0].key_header, kSinkKey);
  const auto body = seen[0].json();
  EXPECT_EQ(body["event_id"], hex(id));
  EXPECT_EQ(body["release"], "orb-daemon@0.1.5");
  EXPECT_EQ(body["environment"], "production");
  EXPECT_EQ(body["message"], "failure:x");
  EXPECT_EQ(body["fingerprint"], nlohmann::json::array({"code"}));
  EXPECT_EQ(body["tags"], nlohmann::json({{"platform", "daemon"}}));
  // These members must be in the body even when the event sets nothing for them, while an unset
  // server_name is left out altogether.
  for (const char* member : {"timestamp_ms", "level", "extra", "contexts", "breadcrumbs",
                             "exception", "modules", "attachments"})
    EXPECT_TRUE(body.contains(member)) << member;
  EXPECT_FALSE(body.contains("server_name"));
  // Closing before the second count gives the client's thread its chance to finish, so a repeated
  // post would show up in it.
  client.close(kReportCloseLimit);
  EXPECT_EQ(sink.seen().size(), 1u);  // no retry, no second post
}

TEST(ReportClient, DisabledOrDroppedGivesNilAndPostsNothing) {
  ReportSink sink;
  // Default options carry no address, and that alone makes the client the disabled one.
  ReportClient disabled(ReportClient::Options{});
  EXPECT_FALSE(disabled.enabled());
  EXPECT_TRUE(disabled.capture(message_event("a")).is_nil());

  auto options = sink.options();
  // The hook's verdict is known before capture returns: nullopt from here becomes the nil id that
  // the caller gets.
  options.before_send = [](ReportEvent event) -> std::optional<ReportEvent> {
    if (event.message == "drop me") return std::nullopt;
    return event;
  };
  ReportClient client(std::move(options));
  EXPECT_TRUE(client.capture(message_event("drop me")).is_nil());
  EXPECT_FALSE(client.capture(message_event("keep me")).is_nil());
  const auto seen = sink.wait_for(1);
  client.close(kReportCloseLimit);
  ASSERT_EQ(sink.seen().size(), 1u);
  EXPECT_EQ(seen[0].json()["message"], "keep me");
}

TEST(ReportClient, AFullQueueGivesNil) {
  ReportSink sink;
  // The gate is shut before the first capture, so the sink records that request and then holds
  // back its answer, which keeps the client's thread busy.
  sink.close_gate();
  ReportClient client(sink.options());
  ASSERT_FALSE(client.capture(message_event("in flight")).is_nil());
  // Without this wait the first event could still occupy a queue slot, and the last capture of the
  // loop would be refused instead of the one after it.
  ASSERT_EQ(sink.wait_for(1).size(), 1u);  // the thread holds it; the queue is empty
  for (std::size_t i = 0; i < kReportQueueCapacity; ++i)
    ASSERT_FALSE(client.capture(message_event("queued")).is_nil()) << i;
  EXPECT_TRUE(client.capture(message_event("one too many")).is_nil());
  // The held handler can answer again from here. Delivery of the backlog is not checked, hence the
  // zero limit.
  sink.open_gate();
  client.close(std::chrono::milliseconds(0));
}

TEST(ReportClient, TheAttachmentIsForOneEventAndBreadcrumbsCanBeLeftOut) {
  ReportSink sink;
  ReportClient client(sink.options());
  // The breadcrumb is added once, ahead of both captures, so the second event lacks it only
  // because of its own option.
  client.add_breadcrumb({1, "info", "orb_daemon", "started", {{"n", "1"}}});
  client.capture(message_event("with"),
                 {.no_breadcrumbs = false, .attachment = ReportAttachment{"diagnostic-log.txt",
                                                 "text/plain; charset=utf-8", "line one\nline two"}});
  client.capture(message_event("without"), {.no_breadcrumbs = true, .attachment = std::nullopt});
  const auto seen = sink.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  const auto with = seen[0].json();
  const auto without = seen[1].json();
  ASSERT_EQ(with["attachments"].size(), 1u);
  EXPECT_EQ(with["attachments"][0]["filename"], "diagnostic-log.txt");
  EXPECT_EQ(with["attachments"][0]["content_type"], "text/plain; charset=utf-8");
  const auto bytes = proto::base64_standard_decode(with["attachments"][0]["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "line one\nline two");
  EXPECT_EQ(with["breadcrumbs"].size(), 1u);
  EXPECT_EQ(without["attachments"].size(), 0u);
  EXPECT_EQ(without["breadcrumbs"].size(), 0u);
}

TEST(ReportClient, DroppingTheGuardDeliversWhatIsQueued) {
  // The sink is declared outside the inner scope because it must still be answering while the
  // guard's destructor delivers.
  ReportSink sink;
  {
    auto guard = init_crash_reporting_with(sink.options());
    ASSERT_EQ(report_client_current(), guard->client());
    for (int i = 0; i < 5; ++i)
      guard->client()->capture(message_event("queued"));
  }
  EXPECT_EQ(report_client_current(), nullptr);
  // There is no wait_for here on purpose: all five posts must have arrived by the time the guard's
  // destructor returns.
  EXPECT_EQ(sink.seen().size(), 5u);
}

TEST(ReportLayer, ErrorsBecomeEventsWithTheLastHundredBreadcrumbs) {
  ReportSink sink;
  // The layer is handed no client, so the guard comes first and a current client exists before
  // anything is logged.
  auto guard = init_crash_reporting_with(sink.options());
  auto layer = log::add_sink(std::make_shared<ReportLayer>());
  // The 120 info lines and the warning make 121 breadcrumbs. With room for 100, n = 0 to 20 fall
  // out, n = 21 to 119 fill indices 0 to 98, and the warning lands at 99.
  for (int i = 0; i < 120; ++i)
    log::info("orb_daemon::ipc", "client connected", {{"n", i}});
  log::warn("orb_mesh::turn", "relay slow", {{"ms", 900}});
  log::debug("orb_daemon", "not a breadcrumb");
  log::trace("orb_daemon", "not a breadcrumb either");
  // Were this line to become an event, a failed delivery could cause further reports. It leaves no
  // breadcrumb either, since index 99 is still the warning.
  log::error(kReportClientTarget, "report not delivered");  // the client's own: no event
  // The target becomes the exception's type, the message its value and the fields the extra data.
  log::error("orb_daemon::run", "daemon failed", {{"error", "disk full"}});
  const auto seen = sink.wait_for(1);
  // Dropping the guard delivers whatever is still queued, so a wrongly created second event would
  // be counted below.
  guard.reset();
  ASSERT_EQ(sink.seen().size(), 1u);
  const auto body = seen[0].json();
  EXPECT_EQ(body["level"], "error");
  ASSERT_EQ(body["exception"].size(), 1u);
  EXPECT_EQ(body["exception"][0]["type"], "orb_daemon::run");
  EXPECT_EQ(body["exception"][0]["value"], "daemon failed");
  EXPECT_EQ(body["extra"], nlohmann::json({{"error", "disk full"}}));
  const auto& crumbs = body["breadcrumbs"];
  ASSERT_EQ(crumbs.size(), kMaxBreadcrumbs);
  // Field values arrive as text: the integer 21 that was logged is compared as "21".
  EXPECT_EQ(crumbs[0]["data"]["n"], "21");  // 121 came; the oldest 21 are gone
  EXPECT_EQ(crumbs[98]["data"]["n"], "119");
  EXPECT_EQ(crumbs[99]["level"], "warning");
  EXPECT_EQ(crumbs[99]["category"], "orb_mesh::turn");
  EXPECT_EQ(crumbs[99]["message"], "relay slow");
  EXPECT_EQ(body["tags"], nlohmann::json::object());  // none of its own
  EXPECT_EQ(body["contexts"], nlohmann::json::object());
}

}  // namespace
}  // namespace orb::telemetry
