// The interactive mode on a pty against a scripted stand-in for the service, for the
// events the real one cannot produce on demand: each one arrives with the first reply
// and must open its pop-up; every other request is answered with a plain "ok" (which the
// UI takes as an unexpected reply and carries on).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "keyed_stand_in.h"
#include "restored_terminal.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/paths.h"
#include "orb/proto/share_messages.h"
#include "support/exit_status.h"
#include "support/pty_child.h"
#include "support/screen_model.h"
#include "support/scripted_service.h"
#include "support/temp_dir.h"
#include "tui_screen.h"

namespace orb {
namespace {

using namespace std::chrono_literals;
using test::ScriptStep;

const std::filesystem::path kCli = VELTRINO_CLI_PATH;

// One event and how its pop-up is recognised and closed. The text in shows must come on screen
// after the event and be gone after close_keys, so it has to be text that the pop-up alone draws.
// An empty then_sent skips the check for a sent request.
struct StandInCase {
  const char* name;
  std::string event;
  std::string shows;
  std::string close_keys;
  std::string then_sent = {};  // a request the closing keys send, if any
};

// Keeps the listening side and the UI on the same two temporary folders: socket() works out the
// path from them and options() hands them to the UI as its environment, so a folder changed in one
// must change in the other.
class StandIn : public testing::Test {
 protected:
  // The XDG base directory rules want a runtime directory open to its owner alone.
  void SetUp() override { ::chmod(runtime_.path().c_str(), 0700); }
  std::filesystem::path socket() {
    proto::PathsEnvironment paths;
    paths.data_dir = data_.path().native();
    paths.xdg_runtime_dir = runtime_.path().native();
    return proto::paths_socket_path(paths);
  }
  test::PtyOptions options() const {
    test::PtyOptions options;
    options.program = kCli;
    options.args = {"i"};
    // The data folder doubles as HOME, and the server address is on loopback, so the UI stays away
    // from the user's files and the network.
    options.env = tui::testing_support::tui_env(data_.path(), runtime_.path(), data_.path(), "http://127.0.0.1:9");
    return options;
  }
  test::TempDir runtime_{"vtui-run"};
  test::TempDir data_{"vtui-data"};
};

class InteractiveAgainstAStandIn : public StandIn, public testing::WithParamInterface<StandInCase> {};
// A suite apart from the one above, because GetParam has no value in a plain TEST_F.
class InteractiveWithAStandIn : public StandIn {};

TEST_P(InteractiveAgainstAStandIn, AnEventOpensItsPopUp) {
  const std::string ok = test::response_line(R"({"type":"ok"})");
  // The event shares a write with the first reply, so it cannot arrive before the UI has sent its
  // first request.
  test::Script script{ScriptStep::read_line(), ScriptStep::write(ok + GetParam().event)};
  // The script is fixed before the run, so it lays out far more read and reply pairs than the few
  // requests that are checked.
  for (int i = 0; i < 200; ++i) {
    script.push_back(ScriptStep::read_line());
    script.push_back(ScriptStep::write(ok));
  }
  // Listening starts before the UI is spawned, since the environment stops the UI from starting a
  // service of its own.
  auto service = test::ScriptedService::start(socket(), {script});
  ASSERT_TRUE(service) << service.error();

  auto child = test::PtyChild::spawn(options());
  ASSERT_TRUE(child) << child.error();
  test::ScreenModel model(100, 30);
  // The wait hands over all output since the start, so only the part past fed is new. With fed at
  // 300 and 450 bytes of output, the model gets the last 150; feeding it everything would draw the
  // first 300 twice.
  std::size_t fed = 0;
  const auto wait_for = [&](const std::function<bool(const test::ScreenModel&)>& done) {
    return child->wait_for_output(
               [&](std::string_view output) {
                 model.feed(output.substr(fed));
                 fed = output.size();
                 // A model error ends the wait at once instead of using up the ten seconds, and
                 // the check after the wait turns it into a failure.
                 return model.failed() || done(model);
               },
               10s) &&
           !model.failed();
  };
  const std::string shows = GetParam().shows;
  ASSERT_TRUE(wait_for([&](const test::ScreenModel& m) { return m.find(shows).has_value(); }))
      << model.text() << "\n[" << model.error() << "]";
  ASSERT_TRUE(child->type(GetParam().close_keys).has_value());
  // The model still holds the pop-up from the wait before, so its absence can come only from newly
  // drawn output and not from a blank screen.
  ASSERT_TRUE(wait_for([&](const test::ScreenModel& m) { return !m.find(shows).has_value(); }))
      << model.text();
  ASSERT_TRUE(child->type("q").has_value());
  EXPECT_EQ(child->wait_exit(), test::ExitStatus::exited(0));
  const auto requests = (*service)->requests();
  ASSERT_FALSE(requests.empty());
  // The scripted event rides on the reply to this request, so the language query has to be the
  // first one.
  EXPECT_NE(requests[0].find("\"language\""), std::string::npos) << requests[0];
  if (!GetParam().then_sent.empty()) {
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [&](const std::string& r) { return r.find(GetParam().then_sent) != std::string::npos; }))
        << GetParam().then_sent;
  }
}

TEST_F(InteractiveWithAStandIn, TheLanguageSettingPicksGerman) {
  const std::string ok = test::response_line(R"({"type":"ok"})");
  // Replies go by position and not by content, so this value reaches the language query only
  // because the UI asks that first.
  test::Script script{ScriptStep::read_line(),
                      ScriptStep::write(test::response_line(R"({"type":"setting_value","key":"language","value":"de"})"))};
  for (int i = 0; i < 200; ++i) {
    script.push_back(ScriptStep::read_line());
    script.push_back(ScriptStep::write(ok));
  }
  auto service = test::ScriptedService::start(socket(), {script});
  ASSERT_TRUE(service) << service.error();
  auto child = test::PtyChild::spawn(options());
  ASSERT_TRUE(child) << child.error();
  test::ScreenModel model(100, 30);
  ASSERT_TRUE(child->wait_for_output(
      [&](std::string_view output) {
        // Replays the whole output on a blank screen at each call, which needs no offset between
        // calls. The last replay stays in model for the checks below.
        model = test::ScreenModel(100, 30);
        model.feed(output);
        return model.failed() || model.find("1 Geräte").has_value();
      },
      10s))
      << model.text();
  EXPECT_FALSE(model.failed()) << model.error();
  // Looked up on the screen the wait ended on, without waiting again, so both German labels must
  // be there together.
  EXPECT_TRUE(model.find("5 Einstellungen").has_value()) << model.text();
  ASSERT_TRUE(child->type("q").has_value());
  EXPECT_EQ(child->wait_exit(), test::ExitStatus::exited(0));
}

TEST_F(InteractiveWithAStandIn, QuitWithARunningTransferAsksFirst) {
  const std::string ok = test::response_line(R"({"type":"ok"})");
  const std::string id = "6f1b2c3d-0000-4000-8000-000000000101";
  // 512 of 1024 bytes is the 50% awaited below, and the Transferring state makes this a transfer
  // that quitting would interrupt.
  const std::string progress = test::share_event_line(
      R"({"type":"transfer_progress","transfer_id":")" + id + R"(","progress":{"transfer_id":")" + id +
      R"(","state":"Transferring","bytes_transferred":512,"bytes_confirmed":512,"total_bytes":1024,)"
      R"("chunks_acked":0,"total_chunks":1,"speed_bps":0,"elapsed":{"secs":1,"nanos":0},"incoming":false,"peer_device_id":null,)"
      R"("current_file_index":0,"total_files":1}})");
  test::Script script{ScriptStep::read_line(), ScriptStep::write(ok + progress)};
  for (int i = 0; i < 200; ++i) {
    script.push_back(ScriptStep::read_line());
    script.push_back(ScriptStep::write(ok));
  }
  auto service = test::ScriptedService::start(socket(), {script});
  ASSERT_TRUE(service) << service.error();
  auto child = test::PtyChild::spawn(options());
  ASSERT_TRUE(child) << child.error();
  // Each call replays all output so far into a new model, so it judges the present screen.
  // Failures are reported here with the screen's text, and the result lets the caller stop the
  // test.
  const auto shows = [&](std::string_view text) {
    test::ScreenModel model(100, 30);
    const bool found = child->wait_for_output(
        [&](std::string_view output) {
          model = test::ScreenModel(100, 30);
          model.feed(output);
          return model.failed() || model.find(text).has_value();
        },
        10s);
    EXPECT_FALSE(model.failed()) << model.error();
    EXPECT_TRUE(found) << model.text();
    return found && !model.failed();
  };
  ASSERT_TRUE(child->type("2").has_value());
  // Seeing the percentage proves that the UI has taken in the progress event; a q sent earlier
  // could find no transfer to ask about.
  ASSERT_TRUE(shows("50%"));
  ASSERT_TRUE(child->type("q").has_value());
  ASSERT_TRUE(shows("1 transfer in progress. Quit anyway?"));
  ASSERT_TRUE(child->type("y").has_value());
  EXPECT_EQ(child->wait_exit(), test::ExitStatus::exited(0));
  tui::testing_support::expect_restored(*child);
}

TEST_F(InteractiveWithAStandIn, PairingWordsComeOverAnOpenPromptAndLeaveItAsItWas) {
  const std::string peer = "6f1b2c3d-0000-4000-8000-000000000007";
  // Set by the test and cleared in the reply callback, which may run on another thread, hence
  // atomic.
  std::atomic<bool> words_pending{false};
  // The snapshot must agree with the pushed event: it lists the words while they are pending and
  // drops them once confirmed, whenever the UI asks.
  const auto snapshot_line = [&] {
    proto::StateSnapshot snapshot;
    snapshot.display_name = "stand-in";
    snapshot.connectivity = "online";
    snapshot.visibility = "everyone";
    if (words_pending) snapshot.pending_sas = {{*proto::uuid_parse(peer), {"apple", "river", "stone", "cloud"}}};
    return proto::daemon_response_line(proto::IpcResponse{proto::ipc_response::Snapshot{snapshot}});
  };
  // Answers by what a request contains, so the UI may ask for snapshots in any order and number,
  // which a fixed script could not serve.
  tui::testing_support::KeyedStandIn service(socket(), [&](const std::string& line) {
    if (line.find("\"get_snapshot\"") != std::string::npos) return snapshot_line();
    if (line.find("\"pin_confirm_sas\"") != std::string::npos) words_pending = false;
    return test::response_line(R"({"type":"ok"})");
  });
  ASSERT_TRUE(service.ok());
  auto child = test::PtyChild::spawn(options());
  ASSERT_TRUE(child) << child.error();
  const auto shows = [&](const std::function<bool(const test::ScreenModel&)>& done) {
    test::ScreenModel model(100, 30);
    const bool found = child->wait_for_output(
        [&](std::string_view output) {
          model = test::ScreenModel(100, 30);
          model.feed(output);
          return model.failed() || done(model);
        },
        10s);
    EXPECT_FALSE(model.failed()) << model.error();
    EXPECT_TRUE(found) << model.text();
    return found && !model.failed();
  };
  // The text is taken and captured by value because the returned predicate outlives this call.
  const auto has = [](std::string text) { return [text](const test::ScreenModel& m) { return m.find(text).has_value(); }; };
  // The name comes from the snapshot, so this also waits until the UI has applied one.
  ASSERT_TRUE(shows(has("stand-in")));
  ASSERT_TRUE(child->type("5\r").has_value());
  ASSERT_TRUE(shows(has("┌ Device name ")));
  ASSERT_TRUE(child->type(" half typed").has_value());
  // The prompt opens filled with the current name, so the typed keys land after it.
  ASSERT_TRUE(shows(has("stand-in half typed")));
  // Set before the push, so that a snapshot requested in answer to the event already has the
  // words.
  words_pending = true;
  ASSERT_TRUE(service.push(proto::daemon_event_line(
      proto::ipc_event::PinSasReady{*proto::uuid_parse(peer), {"apple", "river", "stone", "cloud"}})));
  ASSERT_TRUE(shows(has("apple river stone cloud")));
  ASSERT_TRUE(child->type("y").has_value());
  // Both conditions must hold on one screen: the words are gone and the draft is back unchanged.
  ASSERT_TRUE(shows([](const test::ScreenModel& m) {
    return !m.find("apple river stone cloud").has_value() && m.find("stand-in half typed").has_value();
  }));
  const auto requests = service.requests();
  // A single request has to carry the command, the peer and the positive answer; finding them
  // spread over several would prove nothing.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
    return r.find("\"pin_confirm_sas\"") != std::string::npos && r.find(peer) != std::string::npos &&
           r.find("\"matches\":true") != std::string::npos;
  }));
  // Esc alone (Esc then q in one read would be Alt+q).
  ASSERT_TRUE(child->type("\x1b").has_value());
  ASSERT_TRUE(shows([](const test::ScreenModel& m) { return !m.find("┌ Device name ").has_value(); }));
  ASSERT_TRUE(child->type("q").has_value());
  EXPECT_EQ(child->wait_exit(), test::ExitStatus::exited(0));
}

// Built from the protocol's own types instead of literal JSON. The title key pairs with the pop-up
// title expected in the transfer_failed case, so the two change together.
std::string failed_event_line() {
  proto::share_event::TransferFailed failed;
  failed.transfer_id = *proto::uuid_parse("6f1b2c3d-0000-4000-8000-000000000101");
  failed.record.code = proto::ErrorCode::TransferConnectionLost;
  failed.diagnosis.title_key = "error.transfer.connection_lost.network_changed.title";
  failed.diagnosis.body_key = "error.transfer.connection_lost.network_changed.body";
  return proto::daemon_event_line(proto::share_event_to_module_event(failed));
}

// Case names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. The incoming_transfer case also expects a reject with the same transfer id as its
// offer.
INSTANTIATE_TEST_SUITE_P(
    Cases, InteractiveAgainstAStandIn,
    testing::Values(
        StandInCase{"transfer_failed", failed_event_line(), "┌ The network changed ", "\r"},
        StandInCase{"incoming_text",
                    test::share_event_line(R"({"type":"incoming_text","sender_name":"Ada","text":"hello from Ada"})"),
                    "hello from Ada", "\x1b"},
        StandInCase{"suggest_contact",
                    test::event_line(R"({"type":"suggest_contact","user_id":"6f1b2c3d-0000-4000-8000-000000000009","display_name":"Grace"})"),
                    "Add contact?", "n"},
        StandInCase{"incoming_transfer",
                    test::share_event_line(
                        R"({"type":"incoming_transfer","transfer_id":"6f1b2c3d-0000-4000-8000-000000000101",)"
                        R"("offer":{"file_name":"report.pdf","file_size":2048,"chunk_size":1024,"total_chunks":2,)"
                        R"("sender_device_id":"6f1b2c3d-0000-4000-8000-000000000002","sender_name":"Linus","file_count":1}})"),
                    "report.pdf", "r", R"("cmd":"reject","transfer_id":"6f1b2c3d-0000-4000-8000-000000000101")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb
