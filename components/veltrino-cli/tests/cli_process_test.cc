// The real veltrino-cli against a real orb-daemon in a network namespace of its own
// (the command line joins it), and against the scripted stand-in for the replies and
// events the service cannot produce yet: what each command prints, on which stream,
// and the status it ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orb/proto/daemon_message.h"
#include "orb/proto/paths.h"
#include "orb/proto/share_messages.h"
#include "support/daemon_process.h"
#include "support/diag_upload_opener.h"
#include "support/scripted_service.h"

namespace orb::cli {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

const std::filesystem::path kCli = VELTRINO_CLI_PATH;

// Rows may leave args empty when the command was run separately, because check uses them only to
// label failures.
struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out;  // contained in stdout ("" = stdout empty)
  std::string err;  // contained in stderr ("" = stderr empty)
};

// An empty expectation needs its own branch: find("") succeeds on any text, so it could not show
// that a stream stayed silent.
void check(const test::RunResult& run, const Expect& c) {
  std::string line;
  for (const auto& a : c.args)
    line += a + " ";
  EXPECT_EQ(run.status, test::ExitStatus::exited(c.status))
      << line << "\nout: " << run.stdout_text << "\nerr: " << run.stderr_text;
  if (c.out.empty())
    EXPECT_EQ(run.stdout_text, "") << line;
  else
    EXPECT_NE(run.stdout_text.find(c.out), std::string::npos)
        << line << "\nout: " << run.stdout_text;
  if (c.err.empty())
    EXPECT_EQ(run.stderr_text, "") << line;
  else
    EXPECT_NE(run.stderr_text.find(c.err), std::string::npos)
        << line << "\nerr: " << run.stderr_text;
}

// One service is shared by all tests of this fixture, so settings changed by one command are still
// in force for later ones.
class AgainstTheService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::DaemonOptions options;
    options.program = test::orb_daemon_path();
    auto started = DaemonProcess::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    // The service is moved to the heap so that it outlives this function and ends at a fixed
    // point, in TearDownTestSuite.
    daemon_ = new DaemonProcess(std::move(*started));
    // Commands run with automatic start turned off, so the socket has to exist before the first of
    // them.
    auto ready = daemon_->wait_for_socket(15s);
    ASSERT_TRUE(ready) << ready.error();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // The folders are those of the running service, which is how the command finds its socket. The
  // locale variables are given no value, so the language of the machine running the tests does not
  // change the expected texts.
  static test::RunResult run(std::vector<std::string> args, test::EnvChanges extra = {}) {
    test::EnvChanges env = {{"VELTRINO_DATA_DIR", daemon_->data_dir().string()},
                            {"XDG_RUNTIME_DIR", daemon_->runtime_dir().string()},
                            {"HOME", daemon_->folders().home->path().string()},
                            {"VELTRINO_NO_AUTOSPAWN", "1"},
                            {"LANG", std::nullopt},
                            {"LC_ALL", std::nullopt},
                            {"LC_MESSAGES", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    // The pid lets the command join the network namespace of the service, and 20 seconds bound the
    // run.
    auto result =
        test::NetnsChild::run({kCli, std::move(args), env, std::nullopt, daemon_->pid()}, 20s);
    EXPECT_TRUE(result) << result.error();
    // A run that could not be made has already failed the test; the empty result keeps the caller
    // from reading a value that is not there.
    return result ? *result : test::RunResult{};
  }
  static DaemonProcess* daemon_;
};

DaemonProcess* AgainstTheService::daemon_ = nullptr;

// The rows run in order against one service, so display_name is set before the row that reads it
// back. An empty list ends devices with status 2 but paired with 0. A device id that is not found
// ends send with 1, while a device name that matches nothing ends it with 2.
TEST_F(AgainstTheService, TodaysAnswersAndTheirExitCodes) {
  // Standard output is a file here, so every command prints JSON.
  const std::vector<Expect> cases = {
      {{"status"}, 0, R"({"type":"snapshot","snapshot":{)", ""},
      {{"devices"}, 2, "[]\n", ""},
      {{"whoami"}, 0, "{\"email\":null,\"signed_in\":false}\n", ""},
      {{"logout"}, 0, "{\"status\":\"ok\"}\n", ""},
      {{"pair"}, 1, "", R"({"error":"not connected to signaling server"})"},
      {{"pair", "123456"}, 1, "", R"({"error":"not connected to signaling server"})"},
      {{"contacts", "list"}, 1, "", R"({"error":"sign-in required"})"},
      {{"devices", "--linked"}, 1, "", R"({"error":"sign-in required"})"},
      {{"push", "register", "tok"}, 1, "", R"({"error":"sign-in required"})"},
      {{"config", "get", "nothing_here"}, 0, "{\"key\":\"nothing_here\",\"value\":null}\n", ""},
      {{"config", "set", "display_name", "Test Box"},
       0,
       R"({"key":"display_name","status":"ok","value":"Test Box"})",
       ""},
      {{"config", "get", "display_name"}, 0, R"({"key":"display_name","value":"Test Box"})", ""},
      {{"visibility", "none"},
       0,
       R"({"expires_in_secs":null,"status":"ok","visibility":"none"})",
       ""},
      {{"visibility", "sometimes"}, 1, "", "invalid visibility: sometimes"},
      {{"visibility", "none", "--temporary"}, 1, "", "--temporary only applies to `everyone`"},
      {{"visibility", "everyone", "--temporary"},
       1,
       "",
       "--temporary requires the 'everyone_is_temporary' setting"},
      {{"visibility", "everyone"}, 0, R"("visibility":"everyone")", ""},
      {{"paired"}, 0, "[]\n", ""},
      {{"paired", "remove", "Laptop"}, 2, "", R"({"error":"paired device not found: Laptop"})"},
      {{"cancel", "nope"}, 1, "", "invalid response from daemon: invalid transfer ID: "},
      {{"history"}, 0, "{\"transfers\":[]}\n", ""},
      {{"send", "--text", "hi", "--to", "6f1b2c3d-0000-4000-8000-000000000001"},
       1,
       "",
       R"({"error":"device 6f1b2c3d-0000-4000-8000-000000000001 not found"})"},
      {{"send", "/nonexistent/file", "--to", "6f1b2c3d-0000-4000-8000-000000000001"},
       1,
       "",
       "path not found: /nonexistent/file"},
      {{"send", "--to", "6f1b2c3d-0000-4000-8000-000000000001"},
       1,
       "",
       "either one or more file paths or --text must be provided"},
      {{"send", "--text", "hi", "--to", "Nobody"},
       2,
       "",
       R"({"error":"device not found: Nobody"})"},
      {{"diag"}, 1, "", test::diag_report_failure_without_test_key()},
      {{"config"}, 2, "", "Get a configuration value"},
  };
  for (const auto& c : cases)
    check(run(c.args), c);
  // Replies in the service's language once it is set.
  check(run({"config", "set", "language", "de"}), {{}, 0, "\"status\":\"ok\"", ""});
  // The table above has the same removal in English; only the text follows the language, and the
  // status stays 2.
  check(run({"paired", "remove", "Laptop"}),
        {{}, 2, "", "gekoppeltes Gerät nicht gefunden: Laptop"});
  // The setting lives in the shared service, so it is put back to English before other tests
  // compare messages.
  check(run({"config", "set", "language", "en"}), {{}, 0, "\"status\":\"ok\"", ""});
}

// The expected text is the system's message for ENXIO, the error Linux gives for opening /dev/tty
// in a process without a controlling terminal.
TEST_F(AgainstTheService, LoginWithoutATerminalCannotReadThePassword) {
  check(run({"login", "--email", "a@b"}),
        {{}, 1, "", "failed to read password: No such device or address"});
}

TEST(CommandLine, NoServiceAndNoStartIsOneErrorLineInTheLocaleLanguage) {
  // Two fresh folders, in which no service has made a socket.
  test::TempDir runtime("vcli-run"), data("vcli-data");
  ::chmod(runtime.path().c_str(), 0700);
  // German is expected although LC_ALL is C, so that value must not hide the language in LANG.
  // VELTRINO_NO_AUTOSPAWN is set but empty here, where the other runs give it 1.
  test::EnvChanges env = {{"VELTRINO_DATA_DIR", data.path().string()},
                          {"XDG_RUNTIME_DIR", runtime.path().string()},
                          {"VELTRINO_NO_AUTOSPAWN", ""},
                          {"LC_ALL", "C"},
                          {"LC_MESSAGES", std::nullopt},
                          {"LANG", "de_DE.UTF-8"}};
  auto result = test::NetnsChild::run({kCli, {"status"}, env, std::nullopt, std::nullopt}, 20s);
  ASSERT_TRUE(result) << result.error();
  // The expected text includes the closing newline and the whole JSON object, and stdout must stay
  // empty.
  check(
      *result,
      {{}, 1, "", "{\"error\":\"Der Veltrino-Dienst läuft nicht. Starte ihn mit: orb-daemon\"}\n"});
}

// Builds one progress event as a line. The id appears twice, in the event and in its progress
// record, and done fills both the transferred and the confirmed byte counts. The chunk and file
// counts are fixed.
std::string event_progress(const std::string& id, std::uint64_t done, std::uint64_t total) {
  return test::share_event_line(
      R"({"type":"transfer_progress","transfer_id":")" + id + R"(","progress":{"transfer_id":")" +
      id + R"(","state":"Transferring","bytes_transferred":)" + std::to_string(done) +
      R"(,"bytes_confirmed":)" + std::to_string(done) + R"(,"total_bytes":)" +
      std::to_string(total) +
      R"(,"chunks_acked":0,"total_chunks":1,"speed_bps":0,"eta_secs":null,"peer_device_id":null,"current_file_index":0,"total_files":1}})");
}

// The send and receive flows against the stand-in service, with the share module's
// replies and events the real service does not send yet.
class AgainstAStandIn : public ::testing::Test {
 protected:
  // The XDG rules ask for a runtime folder that only its owner can enter.
  void SetUp() override { ::chmod(runtime_.path().c_str(), 0700); }
  std::filesystem::path socket() {
    proto::PathsEnvironment paths;
    paths.data_dir = data_.path().native();
    paths.xdg_runtime_dir = runtime_.path().native();
    return proto::paths_socket_path(paths);
  }
  test::RunResult run(std::vector<std::string> args) {
    test::EnvChanges env = {{"VELTRINO_DATA_DIR", data_.path().string()},
                            {"XDG_RUNTIME_DIR", runtime_.path().string()},
                            {"VELTRINO_NO_AUTOSPAWN", "1"},
                            {"LANG", std::nullopt},
                            {"LC_ALL", std::nullopt}};
    auto result =
        test::NetnsChild::run({kCli, std::move(args), env, std::nullopt, std::nullopt}, 20s);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : test::RunResult{};
  }
  // The test framework builds a new fixture for each test, so tests do not share these folders,
  // but the cases looped over inside one test do.
  test::TempDir runtime_{"vcli-run"};
  test::TempDir data_{"vcli-data"};
};

constexpr const char* kTransfer = "11111111-2222-4333-8444-555555555555";
constexpr const char* kDevice = "6f1b2c3d-0000-4000-8000-000000000001";
// The scripts send this as their first reply. The null value means no language is stored, and the
// texts expected in these tests are English.
const std::string kLanguage =
    test::response_line(R"({"type":"setting_value","key":"language","value":null})");
// Ties the send to kTransfer; events that carry another id belong to some other transfer.
const std::string kStarted = test::share_response_line(
    std::string(R"({"type":"transfer_started","transfer_id":")") + kTransfer + "\"}");

// Covers three ways for a started send to end: completion with 0, rejection with 3, and a
// connection that closes before any outcome with 1.
TEST_F(AgainstAStandIn, SendEndsWithItsTransfersOutcome) {
  using test::ScriptStep;
  auto id = std::string(kTransfer);
  auto other = std::string("99999999-2222-4333-8444-555555555555");
  struct Case {
    std::string name;
    std::string events;
    int status;
    std::string out;
    std::string err;
  };
  // In the first case another transfer completes before this one. Taking that event for its own
  // would make the command print /x instead of /saved/a.txt.
  const std::vector<Case> cases = {
      {"complete",
       event_progress(id, 0, 0) +
           test::share_event_line(R"({"type":"transfer_complete","transfer_id":")" + other +
                                  R"(","path":"/x"})") +
           test::share_event_line(R"({"type":"transfer_complete","transfer_id":")" + id +
                                  R"(","path":"/saved/a.txt"})"),
       0, R"({"message":"Transfer complete: /saved/a.txt","status":"complete"})", ""},
      {"rejected",
       test::share_event_line(R"({"type":"transfer_rejected","transfer_id":")" + id + "\"}"), 3, "",
       R"({"error":"Transfer rejected by recipient"})"},
      {"closed", "", 1, "",
       R"({"error":"invalid response from daemon: daemon closed connection"})"},
  };
  for (const auto& c : cases) {
    // The script answers the language request, then the send. The started reply and the events go
    // out in one write, so several lines can arrive together and must still be handled one by one.
    // The service object is destroyed at the end of each round, before the next one starts on the
    // same path.
    auto service = test::ScriptedService::start(
        socket(), {{ScriptStep::read_line(), ScriptStep::write(kLanguage), ScriptStep::read_line(),
                    ScriptStep::write(kStarted + c.events), ScriptStep::close()}});
    ASSERT_TRUE(service) << service.error();
    auto result = run({"send", "--text", "hi", "--to", kDevice});
    EXPECT_EQ(result.status, test::ExitStatus::exited(c.status)) << c.name << result.stderr_text;
    // An empty expectation matches any output here, unlike in check, so only the texts a case
    // names are tested.
    EXPECT_NE(result.stdout_text.find(c.out), std::string::npos) << c.name << result.stdout_text;
    EXPECT_NE(result.stderr_text.find(c.err), std::string::npos) << c.name << result.stderr_text;
    auto requests = (*service)->requests();
    // The first request is the language lookup and the second is the send, which is why index 1 is
    // parsed below.
    ASSERT_EQ(requests.size(), 2u) << c.name;
    // The staged text travels as an absolute path to a private file.
    auto request = nlohmann::json::parse(requests[1]);
    const std::string staged = request["payload"]["file"];
    EXPECT_EQ(std::filesystem::path(staged).filename(), ".veltrino-clipboard");
    struct stat folder {
    }, file{};
    // The command has ended by now, so this also shows that it leaves the staged file in place.
    // The test stops if stat fails, as the modes would mean nothing.
    ASSERT_EQ(::stat(std::filesystem::path(staged).parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(staged.c_str(), &file), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions: the folder and the
    // file are open to their owner only.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    // The staging folder lies outside the fixture's own bookkeeping, so the test removes it after
    // each case.
    std::filesystem::remove_all(std::filesystem::path(staged).parent_path());
  }
}

// Another transfer's events, of every kind, pass a waiting send by: neither its
// progress nor its end is this send's.
TEST_F(AgainstAStandIn, SendFollowsOnlyItsOwnTransfer) {
  using test::ScriptStep;
  const std::string id = kTransfer;
  const std::string other = "99999999-2222-4333-8444-555555555555";
  // The failure is built from the protocol types and turned into a line by the library, instead of
  // being written out as JSON.
  proto::share_event::TransferFailed failed;
  failed.transfer_id = *proto::uuid_parse(other);
  failed.record.code = proto::ErrorCode::TransferConnectionLost;
  const std::string failed_other =
      proto::daemon_event_line(proto::share_event_to_module_event(failed));
  // The id goes into both the event and the progress record. The text must be a valid UUID,
  // because the parse result is dereferenced unchecked.
  auto progress_line = [](const std::string& transfer, std::uint64_t done, std::uint64_t total) {
    proto::share_event::TransferProgressed event;
    event.transfer_id = *proto::uuid_parse(transfer);
    event.progress.transfer_id = event.transfer_id;
    event.progress.state.kind = proto::TransferState::Kind::Paused;
    event.progress.bytes_confirmed = done;
    event.progress.total_bytes = total;
    return proto::daemon_event_line(proto::share_event_to_module_event(event));
  };
  // The events of the other transfer come first, so mistaking one for this send's would show: its
  // rejection, for example, would end the command with 3 instead of 0.
  const std::string events =
      progress_line(other, 0, 7) + failed_other +
      test::share_event_line(R"({"type":"transfer_rejected","transfer_id":")" + other + "\"}") +
      progress_line(id, 5, 5) +
      test::share_event_line(R"({"type":"transfer_complete","transfer_id":")" + id +
                             R"(","path":"/sent/a.txt"})");
  // The connection stays open for five seconds after the last event, so the command has to end on
  // the completion itself and not on a closed connection.
  auto service = test::ScriptedService::start(
      socket(), {{ScriptStep::read_line(), ScriptStep::write(kLanguage), ScriptStep::read_line(),
                  ScriptStep::write(kStarted + events), ScriptStep::pause_for(5s)}});
  ASSERT_TRUE(service) << service.error();
  auto result = run({"send", "--text", "hi", "--to", kDevice});
  EXPECT_EQ(result.status, test::ExitStatus::exited(0)) << result.stdout_text << result.stderr_text;
  EXPECT_EQ(result.stdout_text.find(other), std::string::npos) << result.stdout_text;
  // The comma after the last 5 closes the number, so a total such as 57 would not match.
  EXPECT_NE(result.stdout_text.find(R"("bytes_confirmed":5,"total_bytes":5,)"), std::string::npos)
      << result.stdout_text;
  EXPECT_NE(result.stdout_text.find("Transfer complete: /sent/a.txt"), std::string::npos)
      << result.stdout_text;
}

TEST_F(AgainstAStandIn, ASendThatOutlastsItsTimeoutEndsWithTimedOut) {
  using test::ScriptStep;
  // The send is started and then nothing follows. The pause of 10 seconds outlasts the timeout of
  // 1, so the timeout strikes before the connection can close, and it stays below the 20 seconds
  // allowed for the run.
  auto service = test::ScriptedService::start(
      socket(), {{ScriptStep::read_line(), ScriptStep::write(kLanguage), ScriptStep::read_line(),
                  ScriptStep::write(kStarted), ScriptStep::pause_for(10s)}});
  ASSERT_TRUE(service);
  auto result = run({"send", "--text", "hi", "--to", kDevice, "--timeout", "1"});
  check(result, {{}, 1, "", R"({"error":"operation timed out"})"});
}

// The sender chooses the file name, so only its last part may be used: a/b/c.txt becomes c.txt.
// The names .. and x/. end in a part that names a folder, and the accept request then carries a
// null save_path.
TEST_F(AgainstAStandIn, ReceiveAcceptsIntoTheSaveFolderAndNeverIntoItsParent) {
  using test::ScriptStep;
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  auto offer = [](const std::string& name) {
    return test::share_event_line(
        std::string(R"({"type":"incoming_transfer","transfer_id":")") + kTransfer +
        R"(","offer":{"file_name":")" + name +
        R"(","file_size":5,"chunk_size":1,"total_chunks":1,"sender_device_id":")" + kDevice +
        R"(","sender_name":"Peer","file_count":1}})");
  };
  // The expected value is written as JSON would show it: a quoted file name, or null for no path.
  for (const auto& [name, expected] :
       std::vector<std::pair<std::string, std::string>>{{"report.pdf", "\"report.pdf\""},
                                                        {"a/b/c.txt", "\"c.txt\""},
                                                        {"..", "null"},
                                                        {"x/.", "null"}}) {
    // The offer follows the language reply without a request, as an event the command is waiting
    // for. The next line read is its accept, which gets an ok before the transfer completes.
    auto service = test::ScriptedService::start(
        socket(),
        {{ScriptStep::read_line(), ScriptStep::write(kLanguage), ScriptStep::write(offer(name)),
          ScriptStep::read_line(), ScriptStep::write(test::response_line(R"({"type":"ok"})")),
          ScriptStep::write(
              test::share_event_line(std::string(R"({"type":"transfer_complete","transfer_id":")") +
                                     kTransfer + R"(","path":"/d/f"})"))}});
    ASSERT_TRUE(service);
    auto result = run({"receive", "--accept-all", "--save-dir", "rel"});
    EXPECT_EQ(result.status, test::ExitStatus::exited(0)) << name << result.stderr_text;
    auto requests = (*service)->requests();
    ASSERT_EQ(requests.size(), 2u) << name;
    auto accept = nlohmann::json::parse(requests[1])["payload"];
    EXPECT_EQ(accept["cmd"], "accept");
    if (expected == "null") {
      EXPECT_TRUE(accept["save_path"].is_null()) << name << accept.dump();
    } else {
      const std::string path = accept["save_path"];
      // The save folder was given as rel. A relative path would be resolved against the working
      // folder of the service, so the command has to make it absolute before sending it.
      EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
      EXPECT_EQ("\"" + std::filesystem::path(path).filename().string() + "\"", expected) << path;
    }
  }
}

}  // namespace
}  // namespace orb::cli

namespace orb::cli {
namespace {

// Replies the real service cannot give on demand, and the exit status each ends with.
TEST_F(AgainstAStandIn, ExitCodesOfReplyKinds) {
  using test::ScriptStep;
  // Serves as the success reply to a change and also as a reply of the wrong kind: whoami and
  // history refuse it with status 1, while status prints it as it came and ends with 0.
  const std::string ok = test::response_line(R"({"type":"ok"})");
  const std::string error = test::response_line(
      R"({"type":"error","message":"refused by the service","record":null,"diagnosis":null})");
  // The same empty result ends contacts add with 1, as there is nobody to add, but contacts search
  // with 0 and found set to false.
  const std::string no_user =
      test::response_line(R"({"type":"contact_search_result","user_id":null,"email":null})");
  const std::string contacts = test::response_line(
      R"({"type":"contact_list","contacts":[{"user_id":"6f1b2c3d-0000-4000-8000-000000000007","email":"Ann@Example.org","auto_trust":false}]})");
  // The name laptop equals the first device apart from case and is also the start of the second;
  // the full match wins, and the request names the id ending in 1. The shorter lap fits both and
  // is refused as ambiguous with status 2.
  const std::string paired = test::response_line(
      R"({"type":"paired_devices","devices":[{"device_id":"6f1b2c3d-0000-4000-8000-000000000001","public_key":"","display_name":"Laptop","platform":null,"device_type":null,"paired_at":0,"auto_accept":false},{"device_id":"6f1b2c3d-0000-4000-8000-000000000002","public_key":"","display_name":"Laptop 2","platform":null,"device_type":null,"paired_at":0,"auto_accept":false}]})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> replies;  // after the language reply, one per request
    int status;
    std::string out;
    std::string err;
    std::string last_request;  // contained in the last request read, if given
  };
  // contacts add trims the address before sending it, while contacts search sends it with its
  // blanks. The setting value TRUE in capitals does not count as turned on, so --temporary is
  // still refused.
  const std::vector<Case> cases = {
      {{"whoami"}, {error}, 1, "", R"({"error":"refused by the service"})", ""},
      {{"whoami"},
       {ok},
       1,
       "",
       R"({"error":"invalid response from daemon: unexpected response"})",
       ""},
      {{"status"}, {ok}, 0, "{\"type\":\"ok\"}\n", "", ""},
      {{"devices", "--linked"},
       {test::response_line(R"({"type":"device_list","devices":[]})")},
       0,
       "[]\n",
       "",
       ""},
      {{"contacts", "add", " ann@example.org "},
       {no_user},
       1,
       "",
       R"({"error":"No user found with that email."})",
       R"("email":"ann@example.org")"},
      {{"contacts", "search", " ann@example.org "},
       {no_user},
       0,
       R"({"email":null,"found":false})",
       "",
       R"("email":" ann@example.org ")"},
      {{"contacts", "trust", " ANN@example.org", "--off"},
       {contacts, ok},
       0,
       R"({"status":"ok"})",
       "",
       R"("auto_trust":false)"},
      {{"contacts", "remove", "bob@example.org"},
       {contacts},
       1,
       "",
       "bob@example.org is not one of your contacts.",
       ""},
      {{"paired", "remove", "laptop"}, {paired, ok}, 0, R"({"status":"ok"})", "", "000000000001"},
      {{"paired", "auto-accept", "lap", "on"},
       {paired},
       2,
       "",
       "ambiguous paired device name 'lap' matches: Laptop, Laptop 2 — use a more specific name",
       ""},
      {{"cancel", "11111111-2222-4333-8444-555555555555"},
       {ok},
       0,
       R"({"status":"ok"})",
       "",
       "cancel_transfer"},
      {{"reject", "11111111-2222-4333-8444-555555555555"},
       {error},
       1,
       "",
       "refused by the service",
       R"("cmd":"reject")"},
      {{"diag"},
       {test::response_line(R"({"type":"diag_report","report_id":"r-1"})")},
       0,
       R"({"report_id":"r-1"})",
       "",
       R"("note":null)"},
      {{"history", "--clear"}, {ok}, 0, R"({"status":"ok"})", "", "clear_transfer_history"},
      {{"history"},
       {test::share_response_line(R"({"type":"transfer_history_result","transfers":[]})")},
       0,
       "{\"transfers\":[]}\n",
       "",
       ""},
      {{"history"}, {ok}, 1, "", "unexpected response", ""},
      {{"visibility", "everyone", "--temporary"},
       {test::response_line(
           R"({"type":"setting_value","key":"everyone_is_temporary","value":"TRUE"})")},
       1,
       "",
       "--temporary requires the 'everyone_is_temporary' setting",
       ""},
      {{"send", "--text", "x", "--to", "11111111-2222-4333-8444-555555555555"},
       {ok},
       1,
       "",
       R"({"error":"unexpected response from daemon"})",
       ""},
      {{"send", "--text", "x", "--to", "Lap"},
       {test::response_line(R"({"type":"ok"})")},
       1,
       "",
       R"({"error":"failed to list devices"})",
       R"("cmd":"devices")"},
  };
  for (const auto& c : cases) {
    test::Script script{ScriptStep::read_line(), ScriptStep::write(kLanguage)};
    // Each reply waits for a request, so a row with two replies describes a lookup followed by the
    // change that uses its result.
    for (const auto& reply : c.replies) {
      script.push_back(ScriptStep::read_line());
      script.push_back(ScriptStep::write(reply));
    }
    auto service = test::ScriptedService::start(socket(), {script});
    ASSERT_TRUE(service) << service.error();
    auto result = run(c.args);
    check(result, {c.args, c.status, c.out, c.err});
    auto requests = (*service)->requests();
    // The last request is the one that carries the change or query under test; rows without an
    // expectation skip this.
    if (!c.last_request.empty()) {
      ASSERT_FALSE(requests.empty());
      EXPECT_NE(requests.back().find(c.last_request), std::string::npos) << requests.back();
    }
    // args[1] is read only for contacts rows, which all have a second word; whoami has none. The
    // two requests are the language and the contact list, and a third would be the removal itself.
    if (std::string_view(c.args[0]) == "contacts" && c.args[1] == "remove") {
      EXPECT_EQ(requests.size(), 2u) << "the change went out although the lookup failed";
    }
  }
}

}  // namespace
}  // namespace orb::cli
