// The emit path: field rendering, secret redaction before any sink, per-sink filters,
// installing and removing sinks, and the wall clock of records.
#include "orb/log/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "orb/log/capture_sink.h"

namespace orb::log {
namespace {

// Follows an event from the logging call to the sinks. A ScopedCapture is a sink for as long as it
// lives and keeps the events its filter lets through, so a test logs with info, warn or debug and
// reads the events back by field name. The registered sinks are shared state behind those free
// functions, and what enabled answers depends on which captures are alive.
TEST(Log, FieldValuesRenderAsTheirPlainText) {
  const std::string owned = "owned";  // a value borrows its text
  const struct {
    FieldValue value;
    std::string text;
  } cases[] = {
      {"C:\\Users\\x y", "C:\\Users\\x y"},
      {owned, "owned"},
      {std::string_view(""), ""},
      {-5, "-5"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::int16_t{7}, "7"},
      {true, "true"},
      {false, "false"},
      {0.1, "0.1"},
      {3.0, "3"},
      {1e21, "1e+21"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.value.render(), c.text);
}

TEST(Log, LevelNamesAreUpperCase) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

TEST(Log, SecretFieldValuesAreRedactedBeforeAnySinkSeesThem) {
  // Case does not matter, and a telling word inside a longer name is enough: "Access_Token" is
  // secret. "key_id" is not, although "private_key" is.
  const struct {
    std::string_view name;
    bool secret;
  } cases[] = {
      {"password", true},       {"Access_Token", true},  {"client_secret", true},
      {"private_key", true},    {"Authorization", true}, {"JWT", true},
      {"session_cookie", true}, {"refresh_token", true}, {"turn_credential", true},
      {"path", false},
      {"device_id", false},     {"key_id", false},       {"pin_room", false},
  };
  ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_secret_field_name(c.name), c.secret);
    // One capture serves all the cases, so the previous event must go for the count below to be 1.
    capture.clear();
    info("orb_account::client", "request sent", {{c.name, "s3cr3t-value"}, {"status", 200}});
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field(c.name), c.secret ? "<redacted>" : "s3cr3t-value");
    EXPECT_EQ(events[0].field("status"), "200");
  }
}

TEST(Log, EachSinkGetsWhatItsOwnFilterPasses) {
  // Both captures are alive together: the debug event reaches the first only, the warning reaches
  // both, hence 2 and 1.
  ScopedCapture everything(LevelFilter::Trace);
  ScopedCapture warnings(LevelFilter::Warn);
  debug("orb_mesh::discovery", "browse tick");
  warn("orb_runtime", "signaling connect failed, running in local-only mode");
  EXPECT_EQ(everything.events().size(), 2u);
  ASSERT_EQ(warnings.events().size(), 1u);
  EXPECT_EQ(warnings.events()[0].level, Level::Warn);
  // One interested sink is enough for true, although the Warn capture would refuse this event.
  EXPECT_TRUE(enabled(Level::Debug, "orb_mesh::discovery"));
}

TEST(Log, ARemovedSinkGetsNothingMore) {
  // Held by pointer so that it can be ended in mid-test, after the inner capture has come and
  // gone.
  auto outer = std::make_unique<ScopedCapture>();
  {
    ScopedCapture inner;
    info("orb_daemon", "daemon started");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info("orb_daemon", "daemon stopped");
  EXPECT_EQ(outer->events().size(), 2u);
  outer.reset();
  EXPECT_FALSE(enabled(Level::Error, "orb_daemon"));
  info("orb_daemon", "nobody listens");  // no sink: nothing happens
}

TEST(Log, UnixMillisAreZeroBefore1970) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_millis_at(system_clock::time_point(milliseconds(1500))), 1500u);
  // The result is unsigned, so a time before the epoch has to be clamped; a plain conversion of -1
  // would wrap to a huge number.
  EXPECT_EQ(unix_millis_at(system_clock::time_point(milliseconds(-1))), 0u);
  EXPECT_EQ(unix_millis_at(system_clock::time_point(std::chrono::hours(-24))), 0u);
  // This bound lies in the year 2020; a count in seconds would fall far below it.
  EXPECT_GT(now_unix_millis(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace orb::log
