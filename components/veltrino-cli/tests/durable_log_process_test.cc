// The durable log files of a real orb-daemon in a network namespace of its own and of
// veltrino-cli beside it, sharing one data folder: where the files are, who may read
// them, what lines they hold, what survives a SIGKILL, and a service that cannot make
// its log folder and runs on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "orb/telemetry/durable_log.h"
#include "support/daemon_process.h"

namespace orb::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DaemonProcess;

// Each test starts a real service, waits for a text on its console, then checks the outcome from
// outside. For the kill test files_named picks the files, records_of decodes their lines and
// find_message looks up a record; the blocked-folder test needs only the console and the socket.
const fs::path kCli = VELTRINO_CLI_PATH;

// Polls with 1 ms pauses, for at least 30 s while the service lives, and stops early once it has
// ended. The last look after the loop catches text that came between the failed search and the
// exit.
bool wait_for_stdout(DaemonProcess& daemon, std::string_view text) {
  for (int i = 0; i < 30'000; ++i) {
    if (daemon.stdout_text().find(text) != std::string::npos) return true;
    if (!daemon.running()) break;
    std::this_thread::sleep_for(1ms);
  }
  return daemon.stdout_text().find(text) != std::string::npos;
}

// The pattern has to cover the whole file name. A folder that cannot be opened gives an empty
// list, so the callers' size checks fail instead of an exception ending the test.
std::vector<fs::path> files_named(const fs::path& folder, const std::regex& pattern) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (std::regex_match(entry.path().filename().string(), pattern)) found.push_back(entry.path());
  }
  return found;
}

// A line that does not decode fails the test, but reading goes on; ASSERT would not compile in a
// function that returns a value. A file that cannot be opened gives no records and no failure
// here, so callers must look for a record they expect.
std::vector<log::DiagRecord> records_of(const fs::path& file) {
  std::vector<log::DiagRecord> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto record = telemetry::diag_record_from_line(line);
    EXPECT_TRUE(record) << line;
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

// The result points into the caller's vector, which must outlive it unchanged; never pass a
// temporary.
const log::DiagRecord* find_message(const std::vector<log::DiagRecord>& records,
                                    std::string_view message) {
  for (const auto& record : records) {
    if (record.message == message) return &record;
  }
  return nullptr;
}

// A failed stat gives 0, which equals neither 0700 nor 0600, so a missing path fails the mode
// checks.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(DurableLogFiles, TheServiceAndTheCommandLineEachKeepARunsFileThatSurvivesAKill) {
  test::DaemonOptions options;
  options.program = test::orb_daemon_path();
  // Asks for trace, so that the level check further down shows the file holds nothing below INFO
  // even then.
  options.env = {{"VELTRINO_LOG", "trace"}};
  auto daemon = DaemonProcess::start(std::move(options));
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_TRUE(daemon->wait_for_socket(20s)) << daemon->diagnostics();
  const fs::path logs = daemon->data_dir() / "logs";

  // The command line beside it, on the same data folder.
  auto status = test::NetnsChild::run(
      {kCli,
       {"status"},
       {{"VELTRINO_DATA_DIR", daemon->data_dir().string()},
        {"XDG_RUNTIME_DIR", daemon->runtime_dir().string()},
        {"HOME", daemon->folders().home->path().string()},
        {"VELTRINO_NO_AUTOSPAWN", "1"}},
       std::nullopt,
       daemon->pid()},
      20s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, test::ExitStatus::exited(0)) << status->stderr_text;
  const auto cli_files = files_named(logs, std::regex(R"(veltrino-cli-[0-9]+-[0-9]+\.jsonl)"));
  ASSERT_EQ(cli_files.size(), 1u);
  const auto cli_records = records_of(cli_files[0]);
  const auto* cli_started = find_message(cli_records, "durable log store started");
  ASSERT_NE(cli_started, nullptr);
  EXPECT_EQ(cli_started->level, "INFO");

  // The WARN of a signaling server that does not answer is on disk the moment the
  // console shows it: a kill right after loses none of it.
  ASSERT_TRUE(wait_for_stdout(*daemon, "failed to connect to signaling server, running in local-only mode"))
      << daemon->diagnostics();
  // Kept for the file name pattern below, which is built after the process is gone.
  const pid_t pid = daemon->pid();
  ASSERT_TRUE(daemon->send_signal(SIGKILL));
  daemon->wait_exit(10s);

  EXPECT_EQ(mode_of(logs), 0700u);
  const auto files = files_named(
      logs, std::regex("orb-daemon-" + std::to_string(pid) + R"(-[0-9]+\.jsonl)"));
  ASSERT_EQ(files.size(), 1u) << "in " << logs;
  EXPECT_EQ(mode_of(files[0]), 0600u);
  const auto records = records_of(files[0]);
  for (const auto& record : records) {
    EXPECT_TRUE(record.level == "INFO" || record.level == "WARN" || record.level == "ERROR")
        << record.level << " " << record.message;
  }
  const auto* started = find_message(records, "durable log store started");
  ASSERT_NE(started, nullptr);
  ASSERT_EQ(started->fields.size(), 1u);
  EXPECT_EQ(started->fields[0], (std::pair<std::string, std::string>{"dir", logs.string()}));
  const auto* offline =
      find_message(records, "failed to connect to signaling server, running in local-only mode");
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(offline->level, "WARN");
}

TEST(DurableLogFiles, AServiceThatCannotMakeItsLogFolderSaysSoAndRuns) {
  auto data = std::make_shared<test::TempDir>("logfile");
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // service starts. A regular file under that name blocks the folder even for root, which missing
  // permissions would not.
  std::ofstream(*data / "logs") << "a file where the folder should be";
  test::DaemonOptions options;
  options.program = test::orb_daemon_path();
  options.folders.data = data;
  auto daemon = DaemonProcess::start(std::move(options));
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_TRUE(daemon->wait_for_socket(20s)) << daemon->diagnostics();
  ASSERT_TRUE(wait_for_stdout(*daemon, "could not start the durable log store"))
      << daemon->diagnostics();
  EXPECT_NE(daemon->stdout_text().find("log file I/O error: "), std::string::npos)
      << daemon->stdout_text();
  // Asked after the failure was logged, so an answer shows that the service outlived it.
  auto client = daemon->connect();
  ASSERT_TRUE(client) << client.error();
  auto reply = client->request(R"({"cmd":"get_snapshot"})");
  EXPECT_TRUE(reply) << reply.error() << daemon->diagnostics();
}

}  // namespace
}  // namespace orb::cli
