// The console filter: the default when the variable is absent, blank or malformed,
// and the directives otherwise.
#include "orb/log/log_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orb::log {
namespace {

// Checks how one text value becomes a log level for each target. log_filter_from_value takes a
// possibly null string and gives a usable filter even for bad input, while LogFilter::parse
// returns either a filter or an error that quotes the faulty directive. The filter is then asked
// through level_for which level a target has, or through enabled whether an event passes. The
// level handed in beside the text answers where no directive applies.
TEST(LogFilter, AbsentBlankOrMalformedValueGivesTheProgramsDefault) {
  const char* values[] = {nullptr,     "",
                          "   ",       "verbose",
                          "info,loud", "=debug",
                          "orb_mesh=", "orb mesh=debug",
                          "a:b=info",  "orb_mesh::=info",
                          "::x=info",  "orb_mesh=debug=info",
                          "warning",   "info;debug"};
  // Two different defaults are tried, so a fixed fallback level could not pass both. One bad
  // directive discards the whole value: "info,loud" under the Warn default gives Warn, not the
  // Info of its valid half.
  for (const auto default_level : {kServiceLogDefault, kCommandLineLogDefault}) {
    for (const char* value : values) {
      SCOPED_TRACE(value ? value : "(absent)");
      const auto filter = log_filter_from_value(value, default_level);
      EXPECT_EQ(filter.level_for("orb_daemon::ipc::server"), default_level);
      EXPECT_EQ(filter.level_for("orb_mesh"), default_level);
    }
  }
  EXPECT_EQ(kServiceLogDefault, LevelFilter::Info);
  EXPECT_EQ(kGuiLogDefault, LevelFilter::Info);
  EXPECT_EQ(kCommandLineLogDefault, LevelFilter::Warn);
}

// A target directive covers the target and its "::" children, but not a name that merely starts
// alike: orb_mesh does not cover orb_mesh_test. The more specific directive wins in either order,
// and between equals the later one wins, so "warn,debug" gives Debug.
TEST(LogFilter, DirectivesSetLevelsPerTarget) {
  const struct {
    const char* value;
    const char* target;
    LevelFilter expected;
  } cases[] = {
      {"debug", "orb_daemon", LevelFilter::Debug},
      {"DEBUG", "orb_daemon", LevelFilter::Debug},
      {" Trace ", "orb_daemon", LevelFilter::Trace},
      {"off", "orb_daemon", LevelFilter::Off},
      {"orb_mesh=trace", "orb_mesh", LevelFilter::Trace},
      {"orb_mesh=trace", "orb_mesh::connection::turn_client", LevelFilter::Trace},
      {"orb_mesh=trace", "orb_mesh_test", LevelFilter::Info},
      {"orb_mesh=trace", "orb_daemon", LevelFilter::Info},
      {"error,orb_mesh=trace", "orb_daemon", LevelFilter::Error},
      {"orb_mesh=trace,orb_mesh::discovery=warn", "orb_mesh::discovery::service",
       LevelFilter::Warn},
      {"orb_mesh::discovery=warn,orb_mesh=trace", "orb_mesh::discovery::service",
       LevelFilter::Warn},
      {"orb_mesh::discovery=warn,orb_mesh=trace", "orb_mesh::signaling", LevelFilter::Trace},
      {"orb_mesh=debug,orb_mesh=error", "orb_mesh", LevelFilter::Error},
      {"warn,debug", "orb_daemon", LevelFilter::Debug},
      {"info,,orb_runtime = debug ,", "orb_runtime", LevelFilter::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto filter = LogFilter::parse(c.value, LevelFilter::Info);
    // Stops here on a parse error, because the filter is dereferenced next.
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->level_for(c.target), c.expected);
  }
}

TEST(LogFilter, EnabledComparesTheEventLevelWithTheTargetsLevel) {
  // The bare "warn" replaces the Info default, which is why an Info event from orb_daemon is
  // refused below.
  const auto filter = *LogFilter::parse("warn,orb_runtime=debug", LevelFilter::Info);
  EXPECT_TRUE(filter.enabled(Level::Warn, "orb_daemon"));
  EXPECT_FALSE(filter.enabled(Level::Info, "orb_daemon"));
  EXPECT_TRUE(filter.enabled(Level::Debug, "orb_runtime"));
  EXPECT_FALSE(filter.enabled(Level::Trace, "orb_runtime"));
  const auto off = *LogFilter::parse("off", LevelFilter::Info);
  EXPECT_FALSE(off.enabled(Level::Error, "orb_daemon"));
}

TEST(LogFilter, AMalformedDirectiveIsNamedInTheError) {
  const auto filter = LogFilter::parse("info, orb_mesh=loud ,debug", LevelFilter::Info);
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().display(), "invalid log filter directive \"orb_mesh=loud\"");
}

TEST(LogFilter, TheVariablesValueOrItsAbsenceGivesTheFilter) {
  ASSERT_EQ(kLogFilterVariable, "VELTRINO_LOG");
  // The directive names the parent and the query its child, so Trace can only come from the
  // directive; the default would give Warn.
  EXPECT_EQ(log_filter_from_value("orb_identity=trace", LevelFilter::Warn)
                .level_for("orb_identity::store"),
            LevelFilter::Trace);
  EXPECT_EQ(log_filter_from_value(nullptr, LevelFilter::Warn).level_for("orb_identity::store"),
            LevelFilter::Warn);
}

}  // namespace
}  // namespace orb::log
