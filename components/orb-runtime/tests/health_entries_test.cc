// The health report of a state snapshot, from a real watchdog whose passes the tests run
// by hand over a manual clock: which entries get a failure record and diagnosis, and
// which failures reach the reporter, once per transition into a bad state.
#include "orb/runtime/health_entries.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orb/rt/clock.h"

namespace orb::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::ErrorCode;

// Checks the health report from its parts up to the whole. The first tests give hand-built entries
// to subsystem_failure_code, attach_subsystem_failures and subsystem_failures_to_report; attaching
// comes before selecting, because an entry without a record is not handed on. The HealthReportTest
// cases register tasks with a watchdog, move the clock, and call report(), which drives
// build_health_report. A ReportedSubsystemStates carries what was already seen from one snapshot
// to the next, so the order of snapshots within a test matters.
constexpr auto kThreshold = 30s;
// One fixed time in milliseconds, so the at_ms of a record can be compared exactly.
constexpr std::uint64_t kWallClock = 1'700'000'000'123;

proto::SubsystemHealth health_in(std::string name, std::string state) {
  proto::SubsystemHealth health;
  health.name = std::move(name);
  health.state = std::move(state);
  return health;
}

TEST(SubsystemFailureCode, OnlyStalledFailedAndUnavailableAreBad) {
  const struct {
    std::string_view state;
    std::optional<ErrorCode> code;
  } cases[] = {
      {"stalled", ErrorCode::SubsystemStalled},
      {"failed", ErrorCode::SubsystemRespawnExhausted},
      {"unavailable", ErrorCode::SubsystemUnavailable},
      {"restarting", std::nullopt},
      {"healthy", std::nullopt},
      {"Stalled", std::nullopt},
      {"", std::nullopt},
  };
  // The match is case-sensitive: "Stalled" yields no code, although "stalled" does.
  for (const auto& each : cases) {
    EXPECT_EQ(subsystem_failure_code(each.state), each.code) << each.state;
  }
}

TEST(AttachSubsystemFailures, BadEntriesGetARecordAndItsDiagnosisUnderTheContext) {
  const struct {
    std::string name;
    std::string state;
    std::optional<ErrorCode> code;
    std::string chain;
    // Being bad and being worth sending are separate decisions: the "ble" row expects a record and
    // a diagnosis, but a false report flag.
    bool report;
  } cases[] = {
      {"ipc_accept", "stalled", ErrorCode::SubsystemStalled, "subsystem 'ipc_accept' is stalled",
       true},
      {"network", "failed", ErrorCode::SubsystemRespawnExhausted, "subsystem 'network' is failed",
       true},
      {"ble", "unavailable", ErrorCode::SubsystemUnavailable, "subsystem 'ble' is unavailable",
       false},
      {"device_reaper", "restarting", std::nullopt, "", false},
      {"discovery_forwarder", "healthy", std::nullopt, "", false},
  };
  std::vector<proto::SubsystemHealth> subsystems;
  for (const auto& each : cases)
    subsystems.push_back(health_in(each.name, each.state));
  proto::DiagnosisContext context;
  context.connectivity = "server_unreachable";
  context.signed_in = true;

  attach_subsystem_failures(subsystems, kWallClock, context);
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const auto& expected = cases[index];
    const auto& entry = subsystems[index];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(entry.state, expected.state);
    if (!expected.code) {
      EXPECT_FALSE(entry.failure);
      EXPECT_FALSE(entry.diagnosis);
      continue;
    }
    ASSERT_TRUE(entry.failure);
    ASSERT_TRUE(entry.diagnosis);
    EXPECT_EQ(entry.failure->code, *expected.code);
    EXPECT_EQ(entry.failure->at_ms, kWallClock);
    EXPECT_EQ(entry.failure->chain, std::vector<std::string>{expected.chain});
    // The record keeps a default context of its own; the one passed in takes effect through the
    // diagnosis compared below.
    EXPECT_EQ(entry.failure->context, proto::FailureContext{});
    EXPECT_FALSE(entry.failure->journal);
    EXPECT_EQ(*entry.diagnosis, proto::diagnose_failure(*entry.failure, context));
    EXPECT_EQ(entry.diagnosis->report, expected.report);
  }
  // The ids must differ although both records bear the same at_ms.
  EXPECT_NE(subsystems[0].failure->id, subsystems[1].failure->id);
}

TEST(SubsystemFailuresToReport, ReportsEachTransitionIntoABadStateOnce) {
  // Successive snapshots of two subsystems and the names whose failures are handed on.
  const struct {
    std::string ble;
    std::string network;
    std::vector<std::string> reported;
  } snapshots[] = {
      {"unavailable", "healthy", {"ble"}},
      {"unavailable", "healthy", {}},
      {"unavailable", "stalled", {"network"}},
      {"unavailable", "stalled", {}},
      {"unavailable", "failed", {"network"}},  // a different bad state
      {"healthy", "failed", {}},
      {"unavailable", "failed", {"ble"}},  // seen good in between
      {"restarting", "restarting", {}},
      {"stalled", "stalled", {"ble", "network"}},
  };
  // Shared by all steps, so each expectation depends on the steps before it. In step 5 "ble" turns
  // healthy and is forgotten, so the same "unavailable" is news again in step 6, while "network"
  // stays failed and silent.
  ReportedSubsystemStates reported;
  for (std::size_t step = 0; step < std::size(snapshots); ++step) {
    SCOPED_TRACE(step);
    std::vector<proto::SubsystemHealth> subsystems{health_in("ble", snapshots[step].ble),
                                                   health_in("network", snapshots[step].network)};
    // The entries are built anew in each step and need their records again; memory between steps
    // lives in `reported` alone.
    attach_subsystem_failures(subsystems, kWallClock, {});
    std::vector<std::string> names;
    for (const SubsystemFailure& failure : subsystem_failures_to_report(reported, subsystems)) {
      // The first line of the chain holds both name and state, so comparing it checks which
      // subsystem was picked and for what.
      names.push_back(failure.record.chain.at(0));
    }
    std::vector<std::string> expected;
    for (const std::string& name : snapshots[step].reported) {
      const auto& entry = name == "ble" ? subsystems[0] : subsystems[1];
      expected.push_back("subsystem '" + name + "' is " + entry.state);
    }
    EXPECT_EQ(names, expected);
  }
}

TEST(SubsystemFailuresToReport, BadEntryWithoutARecordIsRememberedButNotHandedOn) {
  ReportedSubsystemStates reported;
  // These entries never went through attach_subsystem_failures, so there is no record to hand on.
  EXPECT_TRUE(subsystem_failures_to_report(reported, {health_in("ble", "stalled")}).empty());
  EXPECT_EQ(reported.reported_state("ble"), "stalled");
  std::vector<proto::SubsystemHealth> again{health_in("ble", "stalled")};
  attach_subsystem_failures(again, kWallClock, {});
  // The record is there now, but "stalled" was already noted by the first call, so the entry stays
  // silent.
  EXPECT_TRUE(subsystem_failures_to_report(reported, again).empty());
  EXPECT_TRUE(subsystem_failures_to_report(reported, {health_in("ble", "healthy")}).empty());
  // A good state removes the name from the memory; "healthy" is not stored in its place.
  EXPECT_EQ(reported.reported_state("ble"), std::nullopt);
}

// Holds what lives across the reports of one test: `reported` is the memory between snapshots,
// `reports` gathers what the hook received until take_reported empties it, and context_requests
// counts how often a diagnosis context was asked for.
class HealthReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver's only tick is the immediate one; the tests run every later pass.
    watchdog = watchdog_create(context.get_executor(), clock, 24h, 0);
    // Lets the driver take its immediate tick before a test registers anything.
    settle();
  }

  // A run asleep on the manual clock holds that clock, and the clock holds the sleeping
  // run: waking every sleeper hands the runs to the io_context, which destroys them.
  void TearDown() override { clock->advance(24h * 365); }

  void settle() {
    // An io_context that ran out of work stays stopped, and poll would then return at once;
    // restart clears that state.
    context.restart();
    context.poll();
  }

  // Moves time on by `length` and runs one supervision pass.
  void pass_after(rt::Clock::duration length) {
    // The clock moves first so that the pass judges the new ages; the other way round it would see
    // the ages from before the step.
    clock->advance(length);
    watchdog_check(*watchdog);
  }

  HealthReportHooks hooks() {
    HealthReportHooks hooks;
    hooks.failure_context = [this]() -> asio::awaitable<proto::DiagnosisContext> {
      ++context_requests;
      // Inside this lambda the local name hides the io_context member that is also called context.
      proto::DiagnosisContext context;
      context.connectivity = "online";
      co_return context;
    };
    hooks.report_failure = [this](const proto::FailureRecord& record,
                                  const proto::Diagnosis& diagnosis) {
      reports.push_back({record, diagnosis});
    };
    hooks.wall_clock_ms = [] { return kWallClock; };
    return hooks;
  }

  // Runs build_health_report to its end on the test's own thread: co_spawn queues it, settle polls
  // until nothing is ready, and the completion handler stores the result. This works as long as
  // the coroutine does not wait for the manual clock, which stands still here.
  proto::HealthReport report() {
    std::optional<proto::HealthReport> result;
    asio::co_spawn(context, build_health_report(*watchdog, reported, hooks()),
                   [&result](std::exception_ptr error, proto::HealthReport report) {
                     if (!error) result = std::move(report);
                   });
    settle();
    // An exception or an unfinished coroutine leaves the result empty; the test is then marked as
    // failed and goes on with a default report.
    EXPECT_TRUE(result);
    return result.value_or(proto::HealthReport{});
  }

  // The chains of the failures reported since the last call.
  std::vector<std::string> take_reported() {
    std::vector<std::string> chains;
    for (const SubsystemFailure& failure : reports)
      chains.push_back(failure.record.chain.at(0));
    reports.clear();
    return chains;
  }

  // Declared first and so destroyed last, after the clock and the watchdog, which was created on
  // its executor.
  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<Watchdog> watchdog;
  ReportedSubsystemStates reported;
  int context_requests = 0;
  std::vector<SubsystemFailure> reports;
};

TEST_F(HealthReportTest, AllHealthyListsEveryNameSortedAndBuildsNoFailures) {
  // Registered out of alphabetical order, so the sorted list below cannot come from the order of
  // registration.
  for (const char* name : {"visibility_burst_timer", "ipc_accept", "ble", "network"}) {
    watchdog_register_with(*watchdog, name, kThreshold);
  }
  // Uptime is cut to whole seconds, 20, while the beat ages keep their milliseconds, 20500. The
  // step stays under the 30-second threshold.
  clock->advance(20500ms);
  const proto::HealthReport health = report();
  EXPECT_EQ(health.uptime_secs, 20u);
  EXPECT_EQ(health.memory_rss_bytes, std::nullopt);
  std::vector<std::string> names;
  for (const auto& entry : health.subsystems) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.state, "healthy");
    EXPECT_EQ(entry.last_beat_age_ms, 20500u);
    EXPECT_FALSE(entry.failure);
    EXPECT_FALSE(entry.diagnosis);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"ble", "ipc_accept", "network", "visibility_burst_timer"}));
  // With no bad entry the context hook is not called at all.
  EXPECT_EQ(context_requests, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(HealthReportTest, UnavailableEntryCarriesItsFailureAndIsHandedOnOnce) {
  const BeatHandle ble = watchdog_register_with(*watchdog, "ble", kThreshold);
  watchdog_register_with(*watchdog, "network", kThreshold);
  heartbeat_set_status(ble, "unavailable");
  // No supervision pass runs between setting the status and this report: the status shows without
  // one.
  const proto::HealthReport health = report();
  ASSERT_EQ(health.subsystems.size(), 2u);
  // Entries are sorted by name, so "ble" is at index 0 and "network" at index 1.
  const auto& entry = health.subsystems[0];
  EXPECT_EQ(entry.state, "unavailable");
  ASSERT_TRUE(entry.failure);
  ASSERT_TRUE(entry.diagnosis);
  EXPECT_EQ(entry.failure->code, ErrorCode::SubsystemUnavailable);
  EXPECT_EQ(entry.failure->at_ms, kWallClock);
  EXPECT_EQ(entry.failure->chain, std::vector<std::string>{"subsystem 'ble' is unavailable"});
  EXPECT_FALSE(entry.diagnosis->report);  // the reporter will not send it
  EXPECT_FALSE(health.subsystems[1].failure);
  EXPECT_EQ(context_requests, 1);
  // The hook gets the failure even though its diagnosis has a false report flag; filtering is left
  // to the receiver.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].record, *entry.failure);
  EXPECT_EQ(reports[0].diagnosis, *entry.diagnosis);
  EXPECT_EQ(reported.reported_state("ble"), "unavailable");

  // Drops the failure of the first report, so the check below speaks for the second one alone.
  take_reported();
  report();
  EXPECT_TRUE(take_reported().empty());
}

TEST_F(HealthReportTest, SecondStallIsReportedOnlyWhenASnapshotSawTheTaskGood) {
  const BeatHandle accept = watchdog_register_with(*watchdog, "ipc_accept", kThreshold);
  const BeatHandle ble = watchdog_register_with(*watchdog, "ble", kThreshold);
  // "ipc_accept" goes a threshold without beating; "ble" beats just before the pass.
  const auto stall = [&] {
    // Both calls follow recover(), whose pass already added 1 ms since the last beats.
    // "ipc_accept" is thus 30.002 s old at the check, while "ble" has to beat after this step to
    // have age zero.
    clock->advance(kThreshold + 1ms);
    watchdog_beat_at(ble);
    watchdog_check(*watchdog);
  };
  // The pass finds both tasks 1 ms after their beats, far below the threshold.
  const auto recover = [&] {
    watchdog_beat_at(accept);
    watchdog_beat_at(ble);
    pass_after(1ms);
  };

  pass_after(kThreshold + 1ms);  // both stall
  report();
  EXPECT_EQ(take_reported(), (std::vector<std::string>{"subsystem 'ble' is stalled",
                                                       "subsystem 'ipc_accept' is stalled"}));
  report();
  EXPECT_TRUE(take_reported().empty());

  // Every snapshot in between is all good: nothing is forgotten, the next stall is not
  // news.
  recover();
  // Index 1 is "ipc_accept". Called directly, subsystem_failures_to_report would forget a healthy
  // name, as an earlier test shows; the silence after the next stall means that the full report
  // leaves the memory alone when no entry is bad.
  EXPECT_EQ(report().subsystems[1].state, "healthy");
  stall();
  report();
  EXPECT_TRUE(take_reported().empty());

  // With "ble" unavailable the snapshot taken while "ipc_accept" is good does look at
  // it, so its next stall is reported again.
  recover();
  heartbeat_set_status(ble, "unavailable");
  report();
  EXPECT_EQ(take_reported(), (std::vector<std::string>{"subsystem 'ble' is unavailable"}));
  heartbeat_set_status(ble, std::nullopt);
  stall();
  report();
  EXPECT_EQ(take_reported(), (std::vector<std::string>{"subsystem 'ipc_accept' is stalled"}));
}

TEST_F(HealthReportTest, FailedEntryShowsInEverySnapshotAndIsReportedOnce) {
  // The run sleeps for 24 hours and does not beat, so it is alive but silent, and its age grows
  // from registration on.
  watchdog_register_with(*watchdog, "share_signaling", kThreshold, [this](BeatHandle handle) {
    // The handle is passed as a parameter and so lives in the coroutine's frame. A captured one
    // would go with the temporary lambda while the coroutine still sleeps.
    return rt::spawn(context.get_executor(), [](BeatHandle run_handle) -> asio::awaitable<void> {
      co_await run_handle.clock()->sleep_for(24h);
    }(std::move(handle)));
  });
  // Lets whatever the registration queued run before the clock moves.
  settle();
  pass_after(kThreshold + 1ms);  // no respawns allowed: failed at once
  for (int snapshot = 0; snapshot < 3; ++snapshot) {
    const proto::HealthReport health = report();
    ASSERT_EQ(health.subsystems.size(), 1u);
    EXPECT_EQ(health.subsystems[0].state, "failed");
    ASSERT_TRUE(health.subsystems[0].failure);
    EXPECT_EQ(health.subsystems[0].failure->code, ErrorCode::SubsystemRespawnExhausted);
    EXPECT_TRUE(health.subsystems[0].diagnosis->report);
  }
  EXPECT_EQ(take_reported(), (std::vector<std::string>{"subsystem 'share_signaling' is failed"}));
  // The context is asked for by each snapshot with a bad entry, not just by the one that hands the
  // failure on: three snapshots, three requests, one report.
  EXPECT_EQ(context_requests, 3);
}

}  // namespace
}  // namespace orb::runtime
