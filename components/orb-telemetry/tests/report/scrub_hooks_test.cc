// The two hooks every event and breadcrumb pass before the client queues them: what is
// dropped, which texts are redacted at every depth, and the set-once salt.
#include "orb/telemetry/report/scrub_hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "orb/proto/redaction.h"
#include "orb/telemetry/report/report_settings.h"

namespace orb::telemetry {
namespace {

constexpr std::string_view kMail = "ann@example.test";

// Turns reporting on for one scope. The destructor also runs when an ASSERT leaves the test early,
// so the switch does not stay on for later tests; it sets off rather than restoring the former
// value.
struct SwitchOn {
  SwitchOn() { telemetry_set_reporting_enabled(true); }
  ~SwitchOn() { telemetry_set_reporting_enabled(false); }
};

// Puts the mail address in each kind of text the hook must reach, including an object inside an
// array inside an object. The 3, true and null beside it show that values other than strings come
// through unchanged.
ReportEvent event_with_mail() {
  ReportEvent event;
  event.message = "login of " + std::string(kMail);
  event.exception.push_back({"orb_daemon", "mail " + std::string(kMail)});
  event.breadcrumbs.push_back(
      {1, "info", "orb_daemon", "crumb " + std::string(kMail),
       Json{{"list", Json::array({std::string(kMail), 3, true, nullptr})},
            {"nested", Json{{"deeper", Json::array({Json{{"who", std::string(kMail)}}})}}}}});
  event.extra = Json{{"who", std::string(kMail)}, {"count", 4}};
  event.contexts["account"] = Json{{"email", std::string(kMail)}};
  event.tags = {{"user", std::string(kMail)}};
  event.server_name = "host.example.test";
  return event;
}

// Searches the serialized body rather than single fields, so a text the hook missed is found
// wherever it sits. The server name holds no mail address and needs its own check.
bool holds_mail(const ReportEvent& event) {
  const std::string body = report_event_body(event, {}, 0);
  return body.find(kMail) != std::string::npos;
}

TEST(ScrubCrashEvent, RedactsEveryFreeTextAndKeepsTheKeys) {
  SwitchOn on;
  const auto scrubbed = scrub_crash_event(event_with_mail());
  ASSERT_TRUE(scrubbed);
  EXPECT_FALSE(holds_mail(*scrubbed));
  EXPECT_FALSE(scrubbed->server_name);
  // Recomputing the redaction gives an equal text only because the salt stays the same between
  // reads. Whole-value fields can be compared this way; the message has other words around the
  // address.
  const std::string redacted = proto::scrub_redact(kMail, scrub_salt());
  EXPECT_EQ(scrubbed->tags.at("user"), redacted);
  EXPECT_EQ(scrubbed->extra["who"], redacted);
  EXPECT_EQ(scrubbed->extra["count"], 4);
  EXPECT_EQ(scrubbed->contexts.at("account")["email"], redacted);
  const auto& data = scrubbed->breadcrumbs[0].data;
  EXPECT_EQ(data["list"], Json::array({redacted, 3, true, nullptr}));
  EXPECT_EQ(data["nested"]["deeper"][0]["who"], redacted);
}

// texts_kept is looked at only when the event is sent.
struct DropCase {
  std::string name;
  bool reporting;
  std::optional<std::string> message;
  bool marked;
  bool sent;
  bool texts_kept;
};

TEST(ScrubCrashEvent, DropsOrKeeps) {
  const std::string noise = std::string(kNoisePrefix) + " /home/ann/x";
  // The noise prefix and the switch each drop an event even when it is marked. The prefix counts
  // only at the start and in full: 27 characters drop the event, 26 do not.
  const std::vector<DropCase> cases = {
      {"noise prefix first", true, noise, false, false, false},
      {"the prefix alone, 27 characters", true, std::string(kNoisePrefix), false, false, false},
      {"one character short of it", true, std::string(kNoisePrefix.substr(0, 26)), false, true, false},
      {"noise prefix marked", true, noise, true, false, false},
      {"noise prefix later", true, "oops: " + noise, false, true, false},
      {"switch off", false, "anything", false, false, false},
      {"switch off, marked", false, "anything", true, false, false},
      {"marked", true, "anything", true, true, true},
      {"no message", true, std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    telemetry_set_reporting_enabled(c.reporting);
    auto event = event_with_mail();
    // Only the message is replaced. The other fields still hold the address, so texts_kept can be
    // judged even for a case without a message.
    event.message = c.message;
    // The mark is an ordinary key in extra. An event that has it passes with its texts and server
    // name untouched.
    if (c.marked) event.extra["_scrubbed_by"] = "orb_proto::scrub_record";
    const auto result = scrub_crash_event(event);
    ASSERT_EQ(result.has_value(), c.sent) << c.name;
    if (result) {
      EXPECT_EQ(holds_mail(*result), c.texts_kept) << c.name;
      EXPECT_EQ(result->server_name.has_value(), c.texts_kept) << c.name;
    }
  }
  telemetry_set_reporting_enabled(false);
}

TEST(ScrubCrashBreadcrumb, DroppedWhileOffRedactedWhileOn) {
  ReportBreadcrumb crumb{1, "info", "orb_daemon", "crumb " + std::string(kMail),
                         Json{{"who", Json::array({std::string(kMail)})}}};
  // This runs before SwitchOn, so it relies on the switch being off when the test starts.
  EXPECT_FALSE(scrub_crash_breadcrumb(crumb));
  SwitchOn on;
  const auto kept = scrub_crash_breadcrumb(crumb);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message->find(kMail), std::string::npos);
  EXPECT_EQ(kept->data["who"][0], proto::scrub_redact(kMail, scrub_salt()));
  EXPECT_EQ(kept->category, "orb_daemon");
}

TEST(ScrubSalt, TheFirstValueWinsAgainstARacingHook) {
  // A hook and a setter race; whichever came first, every later read is the same value
  // and a later set changes nothing.
  std::string seen_by_hook;
  std::thread hook([&] { seen_by_hook = scrub_salt(); });
  std::thread setter([] { scrub_salt_set("device-id-bytes!"); });
  // seen_by_hook is written on the other thread, so it may be read only after this join.
  hook.join();
  setter.join();
  const std::string fixed = scrub_salt();
  EXPECT_EQ(seen_by_hook, fixed);
  // The setter's text is 16 bytes long, and a salt made by the hook must be as well, so the check
  // holds whichever thread won.
  EXPECT_EQ(fixed.size(), 16u);
  scrub_salt_set("another salt....");
  EXPECT_EQ(scrub_salt(), fixed);
}

}  // namespace
}  // namespace orb::telemetry
