// What follows a transfer's end, on a started module over a real runtime whose clock the
// test moves: finished transfers no longer listed, kept 300 s and then gone everywhere, the
// transport and performance figures of a completed send, and the ids of failure reports.
#include "orb/share/module/transfer_retirement.h"

#include <gtest/gtest.h>

#include "orb/identity/identity_store.h"
#include "orb/runtime/runtime.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/send/transfer_manager.h"
#include "share_runtime_fixture.h"
#include "sql_rows.h"

namespace orb::share {
namespace {

using Kind = proto::TransferState::Kind;
using namespace std::chrono_literals;

proto::Uuid id_of(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[0] = 0x7e;
  id.bytes[15] = n;
  return id;
}

class FakeReporter final : public runtime::FailureReporter {
 public:
  std::optional<std::string> report(const proto::FailureRecord&, const proto::Diagnosis&) override {
    ++reports;
    return "report-" + std::to_string(reports);
  }
  int reports = 0;
};

class TransferRetirementTest : public testing::ShareRuntimeFixture {
 protected:
  const ShareTables& tables() { return module->tables(); }

  void publish(ProgressSender& progress, Kind kind, std::uint64_t bytes) {
    auto value = progress.value();
    value.state = {kind, {}};
    value.bytes_transferred = bytes;
    progress.send(value);
  }

  void register_failure(const proto::Uuid& id, bool asks_for_report) {
    StoredFailure failure;
    failure.record = failure_record_now(proto::ErrorCode::TransferIo, {"disk"}, {}, std::nullopt);
    failure.diagnosis.report = asks_for_report;
    failure_store_insert_unless_present(*tables().failures, id, std::move(failure));
  }

  bool anywhere(const proto::Uuid& id) {
    return tables().running->contains(id) || failure_store_get(*tables().failures, id).has_value();
  }

  std::size_t listed() {
    auto snapshot = run(module->snapshot(runtime));
    return snapshot->payload.find("active_transfers")->as_array()->size();
  }

  void set_setting(std::string_view key, std::string_view value) {
    runtime->with_identity_store([&](identity::IdentityStore& store) {
      ASSERT_TRUE(identity::identity_store_set_setting(store, key, value));
    });
  }

  std::vector<std::vector<std::string>> row(const proto::Uuid& id, const std::string& columns) {
    testing::SqlFile file(data_dir / "share.db");
    return file.rows("SELECT " + columns + " FROM transfer_history WHERE id = '" +
                     proto::uuid_to_string(id) + "'");
  }
};

TEST_F(TransferRetirementTest, AnEndedSendIsNoLongerListedAndForgottenEverywhereFiveMinutesLater) {
  const struct {
    const char* name;
    std::optional<Kind> end;  // none: the task drops its channel
  } cases[] = {{"completed", Kind::Completed}, {"failed", Kind::Failed}, {"closed", std::nullopt}};
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = id_of(++n);
    auto channels = transfer_channels_new(id, 60);
    share_register_transfer(
        tables(), id,
        {channels.receiver, false, id_of(200), std::vector<std::uint64_t>{10, 20, 30}, std::nullopt,
         channels.cancel});
    register_failure(id, false);
    share_spawn_transfer_watcher(*module, *runtime, id, channels.receiver);
    advance(600s);  // a running transfer is never forgotten
    EXPECT_EQ(listed(), 1u);
    if (c.end) {
      publish(channels.progress, *c.end, 60);
    } else {
      auto gone = std::move(channels.progress);
    }
    settle();
    EXPECT_EQ(listed(), 0u);
    advance(299s);
    EXPECT_TRUE(tables().running->get(id)->cancel.has_value());
    EXPECT_TRUE(failure_store_get(*tables().failures, id).has_value());
    advance(2s);
    EXPECT_FALSE(anywhere(id));
  }
}

TEST_F(TransferRetirementTest, AnAcceptedReceiveIsRetiredWithItsCancelToken) {
  const auto id = id_of(20);
  auto channels = transfer_channels_new(id, 5);
  share_register_transfer(tables(), id,
                          {channels.receiver, true, id_of(201), {}, std::nullopt, channels.cancel});
  register_failure(id, false);
  runtime::runtime_spawn(*runtime,
                         share_retire_transfer(channels.receiver, tables(), id, runtime->clock));
  EXPECT_EQ(listed(), 1u);
  publish(channels.progress, Kind::Completed, 5);
  settle();
  EXPECT_EQ(listed(), 0u);
  advance(299s);
  EXPECT_TRUE(tables().running->contains(id));
  advance(2s);
  EXPECT_FALSE(anywhere(id));
}

TEST_F(TransferRetirementTest, AReceiveResumedUnderTheSameIdOutlivesTheFirstAttemptsRetirement) {
  const auto id = id_of(21);
  auto first = transfer_channels_new(id, 50);
  share_register_transfer(tables(), id,
                          {first.receiver, true, id_of(201), {}, std::nullopt, first.cancel});
  runtime::runtime_spawn(*runtime,
                         share_retire_transfer(first.receiver, tables(), id, runtime->clock));
  publish(first.progress, Kind::Failed, 20);
  register_failure(id, false);
  advance(100s);

  auto resumed = transfer_channels_new(id, 50);
  share_register_transfer(tables(), id,
                          {resumed.receiver, true, id_of(201), {}, std::nullopt, resumed.cancel});
  runtime::runtime_spawn(*runtime,
                         share_retire_transfer(resumed.receiver, tables(), id, runtime->clock));
  publish(resumed.progress, Kind::Transferring, 30);
  advance(201s);
  EXPECT_EQ(listed(), 1u);
  EXPECT_TRUE(tables().running->contains(id));
  EXPECT_TRUE(failure_store_get(*tables().failures, id).has_value());

  publish(resumed.progress, Kind::Completed, 50);
  advance(301s);
  EXPECT_FALSE(anywhere(id));
}

TEST_F(TransferRetirementTest, OnlyACompletedSendWritesItsTransportAndReportsItsFigures) {
  const struct {
    const char* name;
    Kind end;
    const char* consent;  // auto_send_diagnostics, null: not set
    bool with_figures;
    std::string transport;
    int reports;
  } cases[] = {
      {"completed", Kind::Completed, nullptr, true, "tcp", 1},
      {"completed without consent", Kind::Completed, "false", true, "tcp", 0},
      {"completed with any other text", Kind::Completed, "FALSE", true, "tcp", 1},
      {"completed without figures", Kind::Completed, nullptr, false, "NULL", 0},
      {"failed", Kind::Failed, nullptr, true, "NULL", 0},
      {"rejected", Kind::Rejected, nullptr, true, "NULL", 0},
      {"cancelled", Kind::Cancelled, nullptr, true, "NULL", 0},
  };
  std::uint8_t n = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = id_of(++n);
    if (c.consent) set_setting("auto_send_diagnostics", c.consent);
    share_history_begin(*tables().history_store, proto::uuid_to_string(id), "outgoing", "peer",
                        "Laptop", "a.bin", 5, std::nullopt);
    auto channels = transfer_channels_new(id, 5);
    int reports = 0;
    runtime::runtime_spawn(
        *runtime,
        share_record_send_transport(channels.receiver, tables().perf_table, tables().history_store,
                                    runtime, id, [&](const TransferPerfRecord& figures) {
                                      EXPECT_EQ(figures.report_value, 7u);
                                      ++reports;
                                    }));
    settle();
    publish(channels.progress, c.end, 5);
    settle();
    // As a send task does: its figures go into the table after the final state, then the
    // task ends and drops its publisher.
    if (c.with_figures) {
      perf_table_insert(*tables().perf_table, id, TransferPerfRecord{"tcp", 5, 10, 0.5, 7});
    }
    { auto ended = std::move(channels.progress); }
    settle();
    EXPECT_EQ(row(id, "IFNULL(transport, 'NULL')"),
              (std::vector<std::vector<std::string>>{{c.transport}}));
    EXPECT_EQ(reports, c.reports);
    EXPECT_FALSE(perf_table_take(*tables().perf_table, id));
    set_setting("auto_send_diagnostics", "true");
  }
}

TEST_F(TransferRetirementTest, EveryReportIdOfAFailureIsAppendedToItsRow) {
  auto reporter = std::make_shared<FakeReporter>();
  runtime::runtime_set_failure_reporter(*runtime, reporter);
  const auto id = id_of(40);
  share_history_begin(*tables().history_store, proto::uuid_to_string(id), "outgoing", "peer",
                      "Laptop", "a.bin", 5, std::nullopt);
  EXPECT_EQ(row(id, "IFNULL(report_ids_json, 'NULL')")[0][0], "NULL");

  register_failure(id, true);
  share_history_set_failure(runtime, *tables().history_store, *tables().failures, id);
  settle();
  EXPECT_EQ(row(id, "report_ids_json")[0][0], R"([{"kind":"sentry","id":"report-1"}])");
  EXPECT_EQ(row(id, "error_code")[0][0], "transfer.io");

  // A second failure of the same row appends; without consent nothing is sent.
  register_failure(id, true);
  share_history_set_failure(runtime, *tables().history_store, *tables().failures, id);
  settle();
  EXPECT_EQ(row(id, "report_ids_json")[0][0],
            R"([{"kind":"sentry","id":"report-1"},{"kind":"sentry","id":"report-2"}])");
  set_setting("auto_send_diagnostics", "false");
  register_failure(id, true);
  share_history_set_failure(runtime, *tables().history_store, *tables().failures, id);
  settle();
  EXPECT_EQ(reporter->reports, 2);

  // Nothing registered: the row and the reporter are left alone.
  set_setting("auto_send_diagnostics", "true");
  share_history_set_failure(runtime, *tables().history_store, *tables().failures, id);
  settle();
  EXPECT_EQ(reporter->reports, 2);
}

}  // namespace
}  // namespace orb::share
