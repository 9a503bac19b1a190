// Failure recording on a started runtime: the record and diagnosis it returns, the
// consent and report rules, the set-once slots of the reporter and the sink, and the
// diagnosis context for a peer seen now, seen recently, or not at all.
#include "orb/runtime/failure_recording.h"

#include <gtest/gtest.h>

#include "orb/runtime/signaling_connection.h"
#include "runtime_fixture.h"
#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using namespace std::chrono_literals;
using testing::RuntimeFixture;

// Stands in for the real reporter: it notes the code of each record it is given and answers with
// the id fixed at construction. An absent id plays a reporter that has none to hand back.
class CountingReporter final : public FailureReporter {
 public:
  explicit CountingReporter(std::optional<std::string> id) : id_(std::move(id)) {}
  std::optional<std::string> report(const proto::FailureRecord& record,
                                    const proto::Diagnosis&) override {
    reported.push_back(record.code);
    return id_;
  }
  std::vector<proto::ErrorCode> reported;

 private:
  std::optional<std::string> id_;
};

class RecordingSink final : public ReportIdSink {
 public:
  void report_id(const proto::Uuid& transfer_id, std::string_view sink_name,
                 std::string_view report_id) override {
    // The two views are copied into strings, since the text they point at need not outlive the
    // call.
    received.push_back({transfer_id, std::string(sink_name), std::string(report_id)});
  }
  struct Entry {
    proto::Uuid transfer;
    std::string sink;
    std::string id;
  };
  std::vector<Entry> received;
};

// Gives the revert actions below something to return. They are plain lambdas and not coroutines,
// so their own body runs when they are called and not when the result is awaited.
boost::asio::awaitable<void> noop() {
  co_return;
}

class FailureRecordingTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  // Each call writes a value, "true" for std::nullopt, so a row of the table never inherits the
  // setting of the row before it.
  void consent(std::optional<std::string> value) {
    runtime->with_identity_store([&](identity::IdentityStore& store) {
      // Inside the lambda a failed ASSERT_TRUE leaves only the lambda: the test is marked as
      // failed, but its body goes on.
      ASSERT_TRUE(identity::identity_store_set_setting(store, "auto_send_diagnostics",
                                                       value.value_or("true")));
    });
  }
  // Sets just the flag that report_failure acts on. This lets a test decide whether a report is
  // wanted without finding an error code whose diagnosis says so.
  proto::Diagnosis diagnosis(bool report) {
    proto::Diagnosis made;
    made.report = report;
    return made;
  }
};

TEST_F(FailureRecordingTest, RecordingReturnsTheRecordAndItsDiagnosisAndPublishesNothing) {
  // Subscribed before the failure is recorded, so the empty receiver at the end proves that
  // recording alone sends clients nothing.
  auto events = runtime->events.subscribe();
  const auto failure = run(record_failure(runtime, {"outer", "middle", "inner"},
                                          proto::ErrorCode::PairingTimeout, std::nullopt));
  EXPECT_EQ(failure.record.code, proto::ErrorCode::PairingTimeout);
  // The chain keeps the order it was given, from the outermost message to the cause.
  EXPECT_EQ(failure.record.chain, (std::vector<std::string>{"outer", "middle", "inner"}));
  EXPECT_GT(failure.record.at_ms, 0u);
  EXPECT_EQ(failure.record.context, proto::FailureContext{});
  EXPECT_FALSE(failure.record.journal.has_value());
  EXPECT_FALSE(failure.diagnosis.title_key.empty());
  EXPECT_FALSE(events.try_recv().has_value());
}

TEST_F(FailureRecordingTest, OnlyReportsThatAreAskedForAndConsentedToReachTheReporter) {
  auto reporter = std::make_shared<CountingReporter>("report-1");
  runtime_set_failure_reporter(*runtime, reporter);
  const auto record = proto::failure_record_new(proto::ErrorCode::SubsystemStalled, 1, {"x"}, {});
  // Only the exact text "false" withdraws consent: "False", "false " with a trailing space and
  // "no" still let the report out. The last row shows the other condition, where a diagnosis that
  // asks for no report stops it whatever the setting.
  const struct {
    std::optional<std::string> setting;
    bool report;
    bool sent;
  } cases[] = {
      {std::nullopt, true, true}, {"false", true, false}, {"False", true, true},
      {"false ", true, true},     {"no", true, true},     {std::nullopt, false, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.setting.value_or("(absent)"));
    consent(entry.setting);
    // The runtime keeps the first reporter it is given, so all rows share one, and its list has to
    // be emptied before each.
    reporter->reported.clear();
    report_failure(*runtime, record, diagnosis(entry.report), std::nullopt);
    EXPECT_EQ(reporter->reported.size(), entry.sent ? 1u : 0u);
  }
}

TEST_F(FailureRecordingTest, AReportIdReachesTheSinkOnlyForATransfer) {
  auto reporter = std::make_shared<CountingReporter>("report-7");
  auto sink = std::make_shared<RecordingSink>();
  runtime_set_failure_reporter(*runtime, reporter);
  runtime_set_report_id_sink(*runtime, sink);
  const auto record = proto::failure_record_new(proto::ErrorCode::TransferIo, 1, {"x"}, {});
  // Without a transfer there is nothing to attach the id to, so the sink is not called, although
  // the reporter returns one.
  report_failure(*runtime, record, diagnosis(true), std::nullopt);
  EXPECT_TRUE(sink->received.empty());
  report_failure(*runtime, record, diagnosis(true), id_of(4));
  // A size of exactly one also confirms that the earlier report left nothing behind.
  ASSERT_EQ(sink->received.size(), 1u);
  EXPECT_EQ(sink->received[0].transfer, id_of(4));
  EXPECT_EQ(sink->received[0].sink, "sentry");
  EXPECT_EQ(sink->received[0].id, "report-7");
}

TEST_F(FailureRecordingTest, TheInstalledHooksKeepTheFirstValue) {
  auto first = std::make_shared<CountingReporter>(std::nullopt);
  auto second = std::make_shared<CountingReporter>(std::nullopt);
  runtime_set_failure_reporter(*runtime, first);
  // The second call is ignored without an error. Code that installs a hook late therefore gets no
  // sign that another one is already in place.
  runtime_set_failure_reporter(*runtime, second);
  report_failure(*runtime, proto::failure_record_new(proto::ErrorCode::SubsystemStalled, 1, {}, {}),
                 diagnosis(true), std::nullopt);
  EXPECT_EQ(first->reported.size(), 1u);
  EXPECT_TRUE(second->reported.empty());

  // Shared and captured by value, so both actions write to one list, and it stays alive as long as
  // the runtime holds an action.
  auto calls = std::make_shared<std::vector<std::string>>();
  runtime_set_visibility_revert_action(*runtime,
                                       [calls](std::shared_ptr<Runtime>, std::string mode) {
                                         calls->push_back("first " + mode);
                                         return boost::asio::awaitable<void>(noop());
                                       });
  runtime_set_visibility_revert_action(*runtime,
                                       [calls](std::shared_ptr<Runtime>, std::string mode) {
                                         calls->push_back("second " + mode);
                                         return boost::asio::awaitable<void>(noop());
                                       });
  // The slot hands back an optional, empty until an action has been set, so it has to be checked
  // before the call below.
  const auto installed = runtime->visibility_revert_action.get();
  ASSERT_TRUE(installed.has_value());
  run_void((*installed)(runtime, "none"));
  EXPECT_EQ(*calls, (std::vector<std::string>{"first none"}));
}

TEST_F(FailureRecordingTest, TheContextTellsWhereThePeerWasSeen) {
  const auto now = clock->now();
  {
    // The local half of a device that is in both tables under one id. The diagnosis has to look in
    // both to list two sources.
    DiscoveredDevice both;
    both.id = id_of(1);
    both.display_name = "Pixel";
    both.source = DeviceSource::Local;
    auto local = run(runtime->local_devices.write());
    (*local)[both.id] = both;
  }
  {
    DiscoveredDevice remote;
    remote.id = id_of(1);
    remote.display_name = "Pixel";
    remote.source = DeviceSource::Remote;
    auto table = run(runtime->remote_devices.write());
    (*table)[remote.id] = remote;
  }
  {
    auto record = run(runtime->recent_observations.write());
    // The two ages lie one second either side of ten minutes: 599 s still counts as recently seen,
    // and 601 s does not.
    record->devices[id_of(2)] = {now - 599s, false};
    record->devices[id_of(3)] = {now - 601s, false};
  }
  const auto listed = run(build_failure_diagnosis(runtime, id_of(1)));
  ASSERT_TRUE(listed.peer.has_value());
  EXPECT_EQ(listed.peer->sources, (std::vector<std::string>{"local", "remote"}));
  EXPECT_EQ(listed.peer_name, "Pixel");
  // The fixture starts the runtime without a signaling connection or a signed-in account, and the
  // context reports both.
  EXPECT_EQ(listed.connectivity, "server_unreachable");
  EXPECT_EQ(listed.signed_in, false);
  ASSERT_TRUE(listed.network.has_value());
  EXPECT_EQ(listed.network->changed_recently, std::nullopt);  // no change since the start

  const auto recent = run(build_failure_diagnosis(runtime, id_of(2)));
  // A peer seen recently but in neither table is present with no sources and no name. That differs
  // from a peer not known at all, which is absent, so callers must not treat empty sources as
  // unknown.
  ASSERT_TRUE(recent.peer.has_value());
  EXPECT_TRUE(recent.peer->sources.empty());
  EXPECT_EQ(recent.peer_name, std::nullopt);

  // An observation that is too old and no observation at all give the same answer.
  EXPECT_FALSE(run(build_failure_diagnosis(runtime, id_of(3))).peer.has_value());
  EXPECT_FALSE(run(build_failure_diagnosis(runtime, id_of(4))).peer.has_value());
  EXPECT_FALSE(run(runtime->recent_observations.read())->devices.contains(id_of(3)));  // pruned
}

// changed_recently has three states: absent when no change was noted, as in the test above, then
// true, then false. The limit itself is already outside: at 29 s the change is recent, at 30 s it
// is not. The network part is filled in without a peer too.
TEST_F(FailureRecordingTest, ARecentNetworkChangeIsTold) {
  {
    auto change = run(runtime->last_network_change.write());
    *change = clock->now();
  }
  advance(29s);
  EXPECT_EQ(run(build_failure_diagnosis(runtime, std::nullopt)).network->changed_recently, true);
  advance(1s);
  EXPECT_EQ(run(build_failure_diagnosis(runtime, std::nullopt)).network->changed_recently, false);
}

TEST_F(FailureRecordingTest, TheSignalingUnavailableReplyCarriesItsRecord) {
  const auto reply = run(signaling_unavailable_reply(runtime));
  const auto* error = std::get_if<proto::ipc_response::Error>(&reply);
  // get_if gives null for any other kind of reply, so this has to stop the test before the pointer
  // is used.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "not connected to signaling server");
  ASSERT_TRUE(error->record.has_value());
  EXPECT_EQ(error->record->code, proto::ErrorCode::SignalServerUnreachable);
  // The message shown to the client and the recorded chain carry the same text, so rewording one
  // means changing the other.
  EXPECT_EQ(error->record->chain, (std::vector<std::string>{"not connected to signaling server"}));
  EXPECT_TRUE(error->diagnosis.has_value());
}

}  // namespace
}  // namespace orb::runtime
