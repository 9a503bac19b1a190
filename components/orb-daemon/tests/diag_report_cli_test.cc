// `veltrino-cli diag` end to end: orb-daemon in a namespace of its own with a fresh
// data folder, the signaling and account test server on loopback inside it, and
// veltrino-cli on a terminal beside it on the same folder. What the user reads, what
// reached the account service, and what the test's diagnostic service opens from the
// sealed blob with its own key pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <tuple>

#include "cli_terminal.h"
#include "daemon_options.h"
#include "orb/crypto/diag_upload.h"
#include "orb/proto/base64.h"
#include "orb/telemetry/durable_log.h"
#include "support/diag_upload_opener.h"
#include "support/scoped_env.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One limit serves both the wait for the service's socket and each command line run.
constexpr auto kWait = 60s;
// The group captures exactly 32 lowercase hex digits. The closing \b rejects a longer id instead
// of quoting its first 32 digits, since there is no word boundary between digits 32 and 33.
const std::regex kUploaded("Diagnostic report uploaded\\. ID: ([0-9a-f]{32})\\b");

// Whether the programs seal to a test's key: a build without a key of its own.
bool seals_to_test_key() {
  // With the variable that carries a test key out of the way, a key found on the next line can
  // only be the build's own.
  test::ScopedEnv unset(std::string(crypto::kDiagUploadTestKeyEnv), nullptr);
  return !crypto::diag_upload_recipient_key();
}

// Opening the folder with an error code makes a missing folder read as an empty list instead of
// throwing. The order of the paths is whatever the file system gives.
std::vector<fs::path> cli_files(const fs::path& logs) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(logs, error)) {
    // The match covers the whole name: veltrino-cli-12-34.jsonl counts, while
    // veltrino-cli-12-34.jsonl.tmp or a file with another prefix does not.
    if (std::regex_match(entry.path().filename().string(),
                         std::regex(R"(veltrino-cli-[0-9]+-[0-9]+\.jsonl)"))) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Lines that do not parse are dropped silently and an unreadable file gives no records, so a
// caller has to check that the result is not empty before relying on it.
std::vector<log::DiagRecord> file_records(const fs::path& file) {
  std::vector<log::DiagRecord> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (auto record = telemetry::diag_record_from_line(line)) records.push_back(std::move(*record));
  }
  return records;
}

// Filled step by step by open(): where a step fails, the members after it stay null or empty.
struct OpenedReport {
  nlohmann::ordered_json envelope;  // as sent in clear
  nlohmann::ordered_json sealed;    // the opened blob
  std::vector<log::DiagRecord> records;
};

class DiagReportCli : public ::testing::Test {
 protected:
  // The namespace has to exist before the server can listen in it. The service is left to
  // start_service(), so that each test first chooses its key and data folder.
  void SetUp() override {
    auto created = test::TestLan::create(1);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    server = test::SignalingTestServer::start();
    auto port = server->listen_in_namespace(lan->netns_path(1));
    ASSERT_TRUE(port) << port.error();
    // Loopback belongs to one namespace, so this address reaches the server only from inside
    // device 1's, where the service runs too.
    server_url = "http://127.0.0.1:" + std::to_string(*port);
  }

  // The service, sealing to the test's key unless `with_key` is false.
  void start_service(bool with_key = true, std::shared_ptr<test::TempDir> data = nullptr) {
    auto options = daemon_options();
    options.network_namespace = lan->netns_path(1);
    options.env = {{std::string(test::kServerUrlEnv), server_url}};
    // Only the public half goes to the service; the fixture keeps the pair to open what was
    // sealed.
    if (with_key) options.env.emplace_back(std::string(crypto::kDiagUploadTestKeyEnv), keys.public_hex());
    options.folders.data = std::move(data);
    auto started = test::DaemonProcess::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
    // A command started before the socket exists would find no service to talk to.
    ASSERT_TRUE(daemon->wait_for_socket(kWait)) << daemon->diagnostics();
  }

  CliRun cli(std::vector<std::string> args, std::vector<std::string> passwords = {}) {
    return cli_on_terminal(*daemon, std::move(args), std::move(passwords), {}, kWait);
  }

  // The list grows over the whole test, so a second upload is found at index 1.
  std::vector<test::RecordedRequest> uploads() { return server->account()->requests_to("POST", "/diag"); }

  // The printed id of a successful run.
  static std::string printed_id(const CliRun& run) {
    std::smatch found;
    // Without the success line the id is empty, and the tests that quote it check for that first.
    return std::regex_search(run.output, found, kUploaded) ? found[1].str() : std::string();
  }

  // The upload's envelope and its blob opened with the test's key.
  OpenedReport open(const test::RecordedRequest& upload) {
    // The checks here are EXPECTs followed by plain returns, because a fatal ASSERT cannot be used
    // in a function that returns a value.
    OpenedReport report;
    // This holds for the signed-in upload as well: the request never carries the account's
    // credentials.
    EXPECT_EQ(upload.headers.count("authorization"), 0u);
    // With exceptions off, a malformed body becomes a discarded value that is not an object, so it
    // fails the check below instead of throwing.
    const auto body = nlohmann::ordered_json::parse(upload.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("envelope") && body.contains("blob_b64")) << upload.body;
    if (!body.is_object() || !body.contains("blob_b64")) return report;
    report.envelope = body["envelope"];
    const auto blob = proto::base64_standard_decode(body["blob_b64"].get<std::string>());
    EXPECT_TRUE(blob);
    if (!blob) return report;
    const auto text = test::diag_upload_open(keys, *blob);
    EXPECT_TRUE(text) << "the blob does not open with the test key";
    if (!text) return report;
    report.sealed = nlohmann::ordered_json::parse(*text);
    for (const auto& record : report.sealed["records"]) {
      // Each sealed record goes through the same reader as a log file's line, which lets holds()
      // compare the two directly.
      auto read = telemetry::diag_record_from_line(record.dump());
      EXPECT_TRUE(read) << record.dump();
      if (read) report.records.push_back(std::move(*read));
    }
    return report;
  }

  // Ordered by (ts_millis, mono_micros), each event once.
  static void expect_sorted_and_unique(const std::vector<log::DiagRecord>& records) {
    // Level and fields are not part of the key, so two records that differ only there count as one
    // event seen twice. Records with equal times but different messages are both allowed.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::string, std::string>> seen;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      EXPECT_TRUE(seen.emplace(r.ts_millis, r.mono_micros, r.target, r.message).second)
          << "twice: " << r.message;
      if (i > 0) {
        const auto& before = records[i - 1];
        // Pairs compare wall time first: (1000, 5) then (1000, 7) passes, (1000, 7) then (999, 9)
        // fails. Equal times may follow each other.
        EXPECT_LE(std::pair(before.ts_millis, before.mono_micros), std::pair(r.ts_millis, r.mono_micros))
            << before.message << " before " << r.message;
      }
    }
  }

  // The whole record is compared, so one that was altered between log file and upload is not
  // found.
  static bool holds(const std::vector<log::DiagRecord>& records, const log::DiagRecord& wanted) {
    return std::find(records.begin(), records.end(), wanted) != records.end();
  }

  static bool holds_level(const std::vector<log::DiagRecord>& records, std::string_view level) {
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.level == level; });
  }

  // Members are destroyed in reverse order: the service goes first, then the server, and last the
  // LAN whose namespace both use.
  std::optional<test::TestLan> lan;
  std::unique_ptr<test::SignalingTestServer> server;
  std::string server_url;
  test::DiagServiceKeys keys = test::diag_service_keys();
  std::optional<test::DaemonProcess> daemon;
};

TEST_F(DiagReportCli, AReportOfBothProgramsRecordsIsSealedUploadedAndQuoted) {
  if (!seals_to_test_key()) GTEST_SKIP() << "this build seals to its own key";
  start_service();

  auto status = cli({"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  // Read before `diag` runs, while the status run's file is the only one of its kind.
  const auto status_files = cli_files(daemon->data_dir() / "logs");
  ASSERT_EQ(status_files.size(), 1u);
  const auto status_records = file_records(status_files[0]);
  ASSERT_FALSE(status_records.empty());

  auto sent = cli({"diag", "--note", "it broke"});
  EXPECT_EQ(sent.status, 0) << sent.output;
  const std::string id = printed_id(sent);
  ASSERT_FALSE(id.empty()) << sent.output;

  auto posted = uploads();
  ASSERT_EQ(posted.size(), 1u);
  const auto report = open(posted[0]);
  EXPECT_EQ(report.envelope["report_id"], id);
  EXPECT_EQ(report.envelope["signed_in"], false);
  EXPECT_EQ(report.envelope["locale"], "en");
  EXPECT_EQ(report.envelope["platform"], "linux");
  // Counts the records that could be read back, so one the reader refuses shows up here too.
  EXPECT_EQ(report.envelope["record_count"], report.records.size());
  std::vector<std::string> members;
  for (const auto& member : report.sealed.items())
    members.push_back(member.key());
  // The JSON type keeps members in the order they were written, so this checks their order as well
  // as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"envelope", "note", "records"}));
  // The clear envelope is repeated inside the seal, and the two copies must agree.
  EXPECT_EQ(report.sealed["envelope"], report.envelope);
  EXPECT_EQ(report.sealed["note"], "it broke");
  for (const auto& record : status_records)
    EXPECT_TRUE(holds(report.records, record)) << "the status run's " << record.message;
  // The store keeps INFO and up; DEBUG comes from the service's buffer.
  EXPECT_TRUE(holds_level(report.records, "DEBUG"));
  expect_sorted_and_unique(report.records);

  // Signed in, and without a note.
  auto registered = cli({"register", "--email", "d@x.test"}, {"pw-d", "pw-d"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  auto again = cli({"diag"});
  EXPECT_EQ(again.status, 0) << again.output;
  const std::string second_id = printed_id(again);
  ASSERT_FALSE(second_id.empty()) << again.output;
  EXPECT_NE(second_id, id);
  posted = uploads();
  ASSERT_EQ(posted.size(), 2u);
  const auto second = open(posted[1]);
  EXPECT_EQ(second.envelope["report_id"], second_id);
  EXPECT_EQ(second.envelope["signed_in"], true);
  // A missing note is sealed as an explicit null, not as an empty text.
  EXPECT_TRUE(second.sealed["note"].is_null());
  expect_sorted_and_unique(second.records);
}

TEST_F(DiagReportCli, WithoutAKeyNothingIsPostedAndTheUserIsTold) {
  if (!seals_to_test_key()) GTEST_SKIP() << "this build seals to its own key";
  start_service(false);
  auto run = cli({"diag", "--note", "x"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(run.shows("Error: diagnostic report failed: failed to build diagnostic report: no "
                        "diagnostic upload key is built into this program"))
      << run.output;
  // The run fails while building the report, before any request is made.
  EXPECT_TRUE(uploads().empty());
}

TEST_F(DiagReportCli, AServiceErrorOfTheUploadReachesTheUser) {
  start_service();
  {
    // The scope releases the lock before the command runs, so it is not held while the server has
    // to answer. No skip is needed in this test, as the blob is never opened.
    std::lock_guard lock(server->account()->mutex);
    server->account()->forced_routes["/diag"] = test::ForcedAnswer{500, R"({"message":"boom"})"};
  }
  auto run = cli({"diag"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(run.shows(
      "Error: diagnostic report failed: failed to upload diagnostic report: server error (500): boom"))
      << run.output;
}

TEST_F(DiagReportCli, WithoutItsLogFolderTheServiceStillReportsItsBufferedRecords) {
  if (!seals_to_test_key()) GTEST_SKIP() << "this build seals to its own key";
  auto data = std::make_shared<test::TempDir>("diag-nologs");
  // A regular file under that name keeps the service from creating its folder. The temporary
  // stream closes at the end of the statement, so the file is in place before the service starts.
  std::ofstream(*data / "logs") << "a file where the folder should be";
  start_service(true, data);
  auto run = cli({"diag"});
  EXPECT_EQ(run.status, 0) << run.output;
  const auto posted = uploads();
  ASSERT_EQ(posted.size(), 1u);
  const auto report = open(posted[0]);
  EXPECT_EQ(report.envelope["report_id"], printed_id(run));
  // With no store to read from, the warning about the store itself can only have come from the
  // service's memory.
  const auto warned = std::find_if(report.records.begin(), report.records.end(), [](const auto& r) {
    return r.message == "could not start the durable log store";
  });
  ASSERT_NE(warned, report.records.end());
  EXPECT_EQ(warned->level, "WARN");
  ASSERT_FALSE(warned->fields.empty());
  EXPECT_EQ(warned->fields[0].first, "error");
  // A prefix test: rfind from position 0 matches only at the start, leaving the system's own error
  // text after it open.
  EXPECT_EQ(warned->fields[0].second.rfind("log file I/O error: ", 0), 0u);
  EXPECT_TRUE(holds_level(report.records, "DEBUG"));
}

}  // namespace
}  // namespace orb::daemon
