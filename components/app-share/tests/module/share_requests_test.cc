// The share requests a started module answers in process over a real runtime and
// share.db: cancel_transfer against each kind of transfer the tables can hold, and the
// three history requests, also over a dropped table. Sends: send_requests_test.cc.
#include "orb/share/module/share_requests.h"

#include <gtest/gtest.h>

#include "orb/proto/share_messages.h"
#include "orb/rt/task_handle.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/send/transfer_manager.h"
#include "share_runtime_fixture.h"
#include "sql_rows.h"

namespace orb::share {
namespace {

using Kind = proto::TransferState::Kind;

// Tests use a different n for each transfer and peer, so that entries in the shared tables cannot
// collide.
proto::Uuid id_of(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[0] = 0x5c;
  id.bytes[15] = n;
  return id;
}

std::string cancel_payload(const proto::Uuid& id) {
  return R"({"cmd":"cancel_transfer","transfer_id":")" + proto::uuid_to_string(id) + "\"}";
}

class ShareRequestsTest : public testing::ShareRuntimeFixture {
 protected:
  // A send task that runs until it is aborted.
  TransferAbortHandle endless_task() {
    auto clock = runtime->clock;
    // The clock is passed as a parameter because a coroutine keeps its parameters in its own
    // frame. A capture would live in the temporary lambda, which is gone before the task resumes.
    return rt::spawn(runtime->executor,
                     [](std::shared_ptr<rt::Clock> clock) -> boost::asio::awaitable<void> {
                       co_await clock->sleep_for(std::chrono::hours(24));
                     }(clock));
  }

  // Starts from the current value and replaces only the state and the byte count, so the other
  // fields stay as the channel was created with them.
  void publish(ProgressSender& progress, Kind kind, std::uint64_t bytes) {
    auto value = progress.value();
    value.state = {kind, {}};
    value.bytes_transferred = bytes;
    progress.send(value);
  }

  // These are the tables the running module itself uses, so an entry a test puts here is what the
  // next request finds.
  const ShareTables& tables() { return module->tables(); }
};

TEST_F(ShareRequestsTest, CancelOfAnythingNotRunningChangesNothing) {
  const auto unknown = id_of(1);
  EXPECT_EQ(error_of(request(cancel_payload(unknown))),
            "no active transfer with id " + proto::uuid_to_string(unknown));

  // An offer that waits for the user has no token; it is declined with reject.
  const auto offered = id_of(2);
  auto offer_channels = transfer_channels_new(offered, 5);
  // The offer goes only into pending_offers. Cancel must not find it there, and must leave it for
  // the user's decision.
  tables().pending_offers->insert(
      offered, OfferDecisionHandle{{}, nullptr, offer_channels.receiver, {}, {}});
  EXPECT_EQ(error_of(request(cancel_payload(offered))),
            "no active transfer with id " + proto::uuid_to_string(offered));
  EXPECT_TRUE(tables().pending_offers->contains(offered));

  // A send that completed and a receive whose task dropped its channel stay in the table
  // for a while, with their token and task, but have nothing left to cancel.
  const auto sent = id_of(3);
  auto send_channels = transfer_channels_new(sent, 5);
  auto send_task = endless_task();
  // The entry has both a token and a task, so the refusal below can come only from the Completed
  // state published next.
  share_register_transfer(
      tables(), sent,
      {send_channels.receiver, false, id_of(100), {}, send_task, send_channels.cancel});
  publish(send_channels.progress, Kind::Completed, 5);

  const auto received = id_of(4);
  auto receive_channels = transfer_channels_new(received, 5);
  share_register_transfer(
      tables(), received,
      {receive_channels.receiver, true, id_of(101), {}, std::nullopt, receive_channels.cancel});
  { auto gone = std::move(receive_channels.progress); }

  for (const auto& id : {sent, received}) {
    EXPECT_EQ(error_of(request(cancel_payload(id))),
              "no active transfer with id " + proto::uuid_to_string(id));
    // A refused cancel must return before it takes the token out of the entry or records a
    // failure.
    EXPECT_TRUE(tables().running->get(id)->cancel.has_value());
    EXPECT_FALSE(failure_store_get(*tables().failures, id));
  }
  EXPECT_TRUE(tables().running->get(sent)->task.has_value());
  // The test's token shares its state with the one in the table, so a cancel made through the
  // table would show here.
  EXPECT_FALSE(send_channels.cancel.is_cancelled());
  EXPECT_FALSE(receive_channels.cancel.is_cancelled());
  // The refused cancel left this task running, so the test ends it itself.
  send_task.abort();
}

TEST_F(ShareRequestsTest, CancelOfARunningSendStopsItAndAbortsItsTaskTwoSecondsLater) {
  const auto id = id_of(10);
  auto channels = transfer_channels_new(id, 100);
  // This task never looks at the cancel token, so within the test its end can come only from the
  // abort.
  auto task = endless_task();
  // The false marks a send. The receive test below passes true, and the direction in the stored
  // failure follows from it.
  share_register_transfer(tables(), id,
                          {channels.receiver, false, id_of(100), {}, task, channels.cancel});
  publish(channels.progress, Kind::Transferring, 40);

  EXPECT_TRUE(is_ok(request(cancel_payload(id))));
  EXPECT_TRUE(channels.cancel.is_cancelled());
  // Kept, without its token and task, until its watcher forgets it.
  const auto kept = tables().running->get(id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->cancel.has_value());
  EXPECT_FALSE(kept->task.has_value());

  // The failure is stored by the cancel request itself, before any time has passed on the clock.
  const auto stored = failure_store_get(*tables().failures, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.code, proto::ErrorCode::TransferCancelled);
  EXPECT_EQ(stored->record.chain, std::vector<std::string>{"transfer cancelled"});
  EXPECT_EQ(stored->record.context.direction, proto::FailureDirection::Send);
  // Taken from the last progress published, 40 of 100 bytes.
  EXPECT_EQ(stored->record.context.bytes_at_failure, 40u);
  EXPECT_FALSE(stored->record.context.phase.has_value());

  // The two steps stand on either side of the two-second grace: at 1900 ms the task must still be
  // alive, and at 2100 ms it must be gone.
  advance(std::chrono::milliseconds(1900), std::chrono::milliseconds(100));
  EXPECT_FALSE(task.is_finished());
  advance(std::chrono::milliseconds(200), std::chrono::milliseconds(100));
  EXPECT_TRUE(task.is_finished());

  // A second cancel finds nothing.
  EXPECT_EQ(error_of(request(cancel_payload(id))),
            "no active transfer with id " + proto::uuid_to_string(id));
}

TEST_F(ShareRequestsTest, CancelOfAnAcceptedReceiveCancelsItsTokenOnly) {
  const auto id = id_of(11);
  auto channels = transfer_channels_new(id, 100);
  // An accepted receive is registered without a task handle, so cancelling the token is all there
  // is to do and no delayed abort follows.
  share_register_transfer(tables(), id,
                          {channels.receiver, true, id_of(100), {}, std::nullopt, channels.cancel});
  publish(channels.progress, Kind::Transferring, 7);
  EXPECT_TRUE(is_ok(request(cancel_payload(id))));
  EXPECT_TRUE(channels.cancel.is_cancelled());
  const auto stored = failure_store_get(*tables().failures, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.context.direction, proto::FailureDirection::Receive);
  EXPECT_EQ(stored->record.context.bytes_at_failure, 7u);
}

class HistoryRequestsTest : public ShareRequestsTest {
 protected:
  // Sends the list request and keeps just the id and file name of each entry. A reply of another
  // kind is recorded as a failure and gives an empty list, so callers check the size before they
  // use the first entry.
  std::vector<proto::TransferHistoryEntry> history() {
    const auto reply = request(R"({"cmd":"transfer_history"})");
    const auto* module_reply = std::get_if<proto::ipc_response::Module>(&reply);
    EXPECT_NE(module_reply, nullptr) << error_of(reply);
    if (!module_reply) return {};
    EXPECT_EQ(module_reply->module, "share");
    std::vector<proto::TransferHistoryEntry> entries;
    const auto* transfers = module_reply->payload.find("transfers");
    EXPECT_NE(transfers, nullptr);
    for (const auto& entry : *transfers->as_array()) {
      entries.push_back({});
      entries.back().id = *entry.find("id")->as_string();
      entries.back().file_name = *entry.find("file_name")->as_string();
    }
    return entries;
  }
  // Returns the field as it stands in the reply, so that a stored text and a JSON null can be told
  // apart.
  proto::JsonValue failure_json_of(const std::string& id) {
    const auto reply = request(R"({"cmd":"get_transfer_failure","transfer_id":")" + id + "\"}");
    const auto* module_reply = std::get_if<proto::ipc_response::Module>(&reply);
    EXPECT_NE(module_reply, nullptr) << error_of(reply);
    if (!module_reply) return {};
    return *module_reply->payload.find("failure_json");
  }
};

TEST_F(HistoryRequestsTest, ListsTheNewestHundredWithoutClipboardItemsAndClears) {
  {
    // Writes the rows through a connection of its own, closed at the end of the block, before the
    // module is asked for them.
    testing::SqlFile file(data_dir / "share.db");
    // One transaction around the inserts makes them a single commit instead of 110.
    std::string sql = "BEGIN;";
    for (int n = 0; n < 110; ++n) {
      // The clipboard name falls on n = 0, 20, 40, 60, 80 and 100. That leaves 104 ordinary rows,
      // still more than the hundred to be listed.
      const std::string name = n % 20 == 0 ? ".slatebox" : "file" + std::to_string(n);
      // The number is padded to the twelve digits of the last UUID group, so n = 7 ends in
      // 000000000007. started_at grows with n, which makes n = 109 the newest row.
      sql +=
          "INSERT INTO transfer_history (id, direction, file_name, status, started_at, "
          "failure_json) VALUES ('00000000-0000-4000-8000-" +
          std::string(12 - std::to_string(n).size(), '0') + std::to_string(n) + "', 'outgoing', '" +
          name + "', 'completed', " + std::to_string(1000 + n) + ", " +
          (n == 7 ? "'{\"code\":\"transfer.io\"}'" : "NULL") + ");";
    }
    sql += "COMMIT;";
    ASSERT_TRUE(file.exec(sql.c_str()));
  }
  const auto listed = history();
  // Clipboard items must be left out before the limit is applied. The newest hundred rows, n = 10
  // to 109, hold five of them, so filtering afterwards would list only 95.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front().file_name, "file109");
  for (const auto& entry : listed)
    EXPECT_NE(entry.file_name, ".slatebox");

  // The stored text is returned as one JSON string and is not parsed into an object.
  EXPECT_EQ(failure_json_of("00000000-0000-4000-8000-000000000007"),
            proto::JsonValue(R"({"code":"transfer.io"})"));
  // A row without a failure and an id without a row both give null, not an error.
  EXPECT_EQ(failure_json_of("00000000-0000-4000-8000-000000000008"), proto::JsonValue(nullptr));
  EXPECT_EQ(failure_json_of(proto::uuid_to_string(id_of(99))), proto::JsonValue(nullptr));

  EXPECT_TRUE(is_ok(request(R"({"cmd":"clear_transfer_history"})")));
  EXPECT_TRUE(history().empty());
}

TEST_F(HistoryRequestsTest, ADroppedTableIsAnsweredWithTheDatabaseError) {
  {
    // The table is dropped after the runtime has started, so the error appears in the requests and
    // not when the store is opened.
    testing::SqlFile file(data_dir / "share.db");
    ASSERT_TRUE(file.exec("DROP TABLE transfer_history;"));
  }
  const struct {
    std::string payload;
    std::string prefix;
  } cases[] = {
      {R"({"cmd":"transfer_history"})", "failed to get transfer history: database error: "},
      {R"({"cmd":"clear_transfer_history"})", "failed to clear transfer history: database error: "},
      {R"({"cmd":"get_transfer_failure","transfer_id":"6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"})",
       "failed to get transfer failure: database error: "},
  };
  for (const auto& c : cases) {
    const auto message = error_of(request(c.payload));
    // Only the module's prefix and the words "no such table" are checked, because the rest of the
    // message is the database's own wording.
    EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << message;
    EXPECT_NE(message.find("no such table"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace orb::share
