// The share module through a real orb-daemon in a network namespace of its own, over a
// share.db the test prepared: the rows a crash left open closed at start (and only
// once), the history requests over the socket, also after a restart and over a dropped
// table, and the share settings through set_setting and get_setting.
#include <gtest/gtest.h>

#include <memory>

#include "../../app-share/tests/sql_rows.h"
#include "daemon_options.h"
#include "orb/share/store/history_store.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

// Counted in the daemon's standard output by exact text. If the daemon's wording changes, the
// check for one occurrence fails, while the check for none would go on passing.
constexpr std::string_view kMarked = "marked interrupted transfers as failed on startup";

// Pads the number to 12 digits, so row 7 ends in "000000000007" and sorting ids as text gives
// numeric order, which the ORDER BY id below relies on.
std::string row_id(int n) {
  const std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// 110 rows, started 1000 + n: every 22nd a clipboard item, rows 5, 50 and 100 still
// 'sending' or 'pending', row 7 with a failure.
void prepare_history(const std::filesystem::path& data_dir) {
  auto store = share::history_store_open(data_dir);
  // A fatal assertion in this helper leaves the helper, not the test that called it.
  ASSERT_TRUE(store) << store.error().display();
  for (int n = 0; n < 110; ++n) {
    share::HistoryRow row;
    row.id = row_id(n);
    row.direction = n % 2 ? "incoming" : "outgoing";
    row.peer_device_id = "6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60";
    row.peer_name = "Laptop";
    // Rows 0, 22, 44, 66 and 88 get the clipboard name, five in all.
    row.file_name = n % 22 == 0 ? ".slatebox" : "file" + std::to_string(n);
    row.file_size = 10;
    row.status = n == 5 || n == 50 ? "sending" : n == 100 ? "pending" : "completed";
    // Start times grow with the row number, so newest first means row 109 first.
    row.started_at = 1000 + n;
    // A failure that was already recorded before the start. Its status is a final one, so its own
    // error has to survive the closing of open rows.
    if (n == 7) {
      row.status = "failed";
      row.error_code = "transfer.io";
      row.failure_json = R"({"code":"transfer.io"})";
    }
    ASSERT_TRUE(share::history_insert(*store, row));
  }
}

// Returns after the socket has appeared, waiting up to 10 s, so a caller can connect at once.
DaemonProcess start(test::DaemonOptions options) {
  auto daemon = DaemonProcess::start(std::move(options));
  EXPECT_TRUE(daemon) << daemon.error();
  auto ready = daemon->wait_for_socket(10s);
  EXPECT_TRUE(ready) << ready.error() << daemon->diagnostics();
  return std::move(*daemon);
}

// Sends one line and hands back the "data" member of the answer. A failed exchange is recorded as
// a test failure and yields a null value.
nlohmann::json request(test::IpcClient& client, const nlohmann::json& line) {
  auto reply = client.request(line.dump());
  EXPECT_TRUE(reply) << reply.error();
  return reply ? reply->json["data"] : nlohmann::json();
}

// Wraps a share command in the envelope for modules. Results come back under "payload" with type
// "module", while refusals carry a top-level "message".
nlohmann::json share(test::IpcClient& client, const nlohmann::json& payload) {
  return request(client, {{"cmd", "module"}, {"module", "share"}, {"payload", payload}});
}

// Shuts the daemon down over a connection of its own and waits for exit code 0, so output read
// afterwards is that of a finished process.
void stop(DaemonProcess& daemon) {
  auto client = daemon.connect();
  ASSERT_TRUE(client);
  request(*client, {{"cmd", "shutdown"}});
  ASSERT_EQ(daemon.wait_exit(10s), test::ExitStatus::exited(0)) << daemon.diagnostics();
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

TEST(ShareRequests, InterruptedRowsAreClosedOnceAndTheHistoryIsServedOverTheSocket) {
  auto data = std::make_shared<orb::test::TempDir>("share-daemon");
  // The rows have to be in place before the daemon starts, because open ones are closed during its
  // start.
  prepare_history(data->path());
  auto options = daemon_options();
  options.folders.data = data;
  auto daemon = start(options);
  auto client = daemon.connect();
  ASSERT_TRUE(client);

  {
    // Closed at start as one process crash.
    orb::share::testing::SqlFile file(data->path() / "share.db");
    // Values are compared as text, hence "1" for a true SQL expression. The order of ids gives
    // rows 5, 50 and 100.
    const auto rows = file.rows(
        "SELECT id, status, error_code, completed_at IS NOT NULL, "
        "json_extract(failure_json, '$.code'), json_valid(diagnosis_json) "
        "FROM transfer_history WHERE id IN ('" +
        row_id(5) + "', '" + row_id(50) + "', '" + row_id(100) + "') ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
      EXPECT_EQ(row[1], "failed") << row[0];
      EXPECT_EQ(row[2], "subsystem.process_crashed");
      EXPECT_EQ(row[3], "1");
      EXPECT_EQ(row[4], "subsystem.process_crashed");
    }
    // Looks at the whole table, so an open row outside the three expected ones would show up as
    // well.
    EXPECT_EQ(file.rows("SELECT COUNT(*) FROM transfer_history WHERE status IN ('sending', "
                        "'pending')")[0][0],
              "0");
  }

  const auto history = share(*client, {{"cmd", "transfer_history"}});
  ASSERT_EQ(history["type"], "module") << history.dump();
  const auto& transfers = history["payload"]["transfers"];
  // The answer stops at 100 entries. Without the clipboard rows 105 remain, and the oldest five of
  // them, rows 1 to 5, drop out; row 0 is a clipboard item, so the last entry is row 6.
  ASSERT_EQ(transfers.size(), 100u);
  EXPECT_EQ(transfers[0]["id"], row_id(109));
  for (const auto& entry : transfers)
    EXPECT_NE(entry["file_name"], ".slatebox");
  // Five clipboard items among the 110 leave the newest 100 of the other 105.
  EXPECT_EQ(transfers[99]["id"], row_id(6));

  // The stored failure comes back as a string holding JSON, not as a nested object.
  const auto failure =
      share(*client, {{"cmd", "get_transfer_failure"}, {"transfer_id", row_id(7)}});
  EXPECT_EQ(failure["payload"]["failure_json"], R"({"code":"transfer.io"})") << failure.dump();
  // An id without a row is answered normally, with a null failure.
  const auto unknown = share(*client, {{"cmd", "get_transfer_failure"},
                                       {"transfer_id", "6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f61"}});
  EXPECT_TRUE(unknown["payload"]["failure_json"].is_null()) << unknown.dump();

  // Exact answers that need no running transfer.
  const auto cancel = share(*client, {{"cmd", "cancel_transfer"}, {"transfer_id", row_id(5)}});
  // Row 5 exists in the history, yet cancelling looks for a running transfer and finds none.
  EXPECT_EQ(cancel["message"], "no active transfer with id " + row_id(5)) << cancel.dump();
  const auto invalid = share(*client, {{"cmd", "cancel_transfer"}});
  EXPECT_EQ(invalid["message"], "invalid share request: missing field `transfer_id`");

  stop(daemon);
  // The second daemon works on the folders of the first, which has to have ended by now.
  auto restarted = start(daemon_options().sharing_folders_of(daemon));
  EXPECT_EQ(occurrences(daemon.stdout_text(), kMarked), 1u) << daemon.stdout_text();
  // The three rows are 5, 50 and 100, reported in one log line.
  EXPECT_NE(daemon.stdout_text().find("count=3"), std::string::npos) << daemon.stdout_text();
  auto again = restarted.connect();
  ASSERT_TRUE(again);

  EXPECT_EQ(share(*again, {{"cmd", "clear_transfer_history"}})["type"], "ok");
  EXPECT_TRUE(share(*again, {{"cmd", "transfer_history"}})["payload"]["transfers"].empty());
  stop(restarted);
  // The second start found nothing open.
  EXPECT_EQ(occurrences(restarted.stdout_text(), kMarked), 0u) << restarted.stdout_text();

  // Same folders again: the history cleared in the second run must still be empty in the third.
  auto third = start(daemon_options().sharing_folders_of(daemon));
  auto third_client = third.connect();
  ASSERT_TRUE(third_client);
  EXPECT_TRUE(share(*third_client, {{"cmd", "transfer_history"}})["payload"]["transfers"].empty());
  {
    // The table disappears under a running daemon, and this handle goes out of scope before the
    // next request.
    orb::share::testing::SqlFile file(data->path() / "share.db");
    ASSERT_TRUE(file.exec("DROP TABLE transfer_history;"));
  }
  const auto broken = share(*third_client, {{"cmd", "transfer_history"}});
  const std::string message = broken.value("message", "");
  // Position 0 means "starts with". The database's own text after the prefix is left open.
  EXPECT_EQ(message.rfind("failed to get transfer history: database error: ", 0), 0u)
      << broken.dump();
  stop(third);
}

TEST(ShareRequests, ShareSettingsAreRefusedWhenTheirReaderWouldIgnoreThem) {
  auto daemon = start(daemon_options());
  auto client = daemon.connect();
  ASSERT_TRUE(client);
  const auto set = [&](const std::string& key, const std::string& value) {
    return request(*client, {{"cmd", "set_setting"}, {"key", key}, {"value", value}});
  };
  const auto get = [&](const std::string& key) {
    return request(*client, {{"cmd", "get_setting"}, {"key", key}})["value"];
  };
  // Surrounding spaces are accepted, and the value is stored as given, not trimmed.
  EXPECT_EQ(set("transfer_timeout", " 45 ")["type"], "ok");
  EXPECT_EQ(get("transfer_timeout"), " 45 ");
  EXPECT_EQ(set("transfer_timeout", "2m")["message"],
            "invalid transfer_timeout: 2m (expected a whole number of seconds above 0)");
  // A refused write leaves the earlier value in place.
  EXPECT_EQ(get("transfer_timeout"), " 45 ");
  // The match is case-sensitive. As nothing was stored before, the setting still reads as null
  // afterwards.
  EXPECT_EQ(set("slatebox_enabled", "True")["message"],
            R"(invalid slatebox_enabled: True (expected "true" or "false"))");
  EXPECT_TRUE(get("slatebox_enabled").is_null());
  EXPECT_EQ(set("slatebox_enabled", "true")["type"], "ok");
  EXPECT_EQ(get("slatebox_enabled"), "true");
  stop(daemon);
}

}  // namespace
}  // namespace orb::daemon
