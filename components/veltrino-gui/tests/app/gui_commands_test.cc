// Every command the page may call, through the real program: `veltrino --minimized` on a
// test desktop of its own, beside a rule-mode stand-in for the service on its socket (no
// orb-daemon beside the program, so it starts none). Each row names the call, the request
// line the stand-in must read for it (or none) and the page's outcome, for each family of
// answers: the expected reply, a reply the command does not take, an error carrying a
// diagnosis, two closed connections and no service at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orb/proto/paths.h"
#include "support/desktop_rig.h"
#include "support/fm_launch.h"
#include "support/gui_process.h"
#include "support/lone_program.h"
#include "support/scripted_service.h"

namespace orb::gui {
namespace {

using orb::test::GuiProcess;
using orb::test::ServiceRule;
using orb::test::TestDesktop;
using namespace std::chrono_literals;

const std::string kId = "6f1b2c3d-0000-4000-8000-0000000000ff";
const std::string kTid = "0a1b2c3d-4e5f-4061-8283-949596979899";
const std::string kOk = R"({"type":"ok"})";

enum class Family { Expected, Wrong, Diagnosed, Closed, Gone };

struct Row {
  std::string command;
  std::string args;     // the call's arguments, JSON
  std::string request;  // the line the service reads; "" when the command sends none
  std::string reply;    // the expected reply's data
  std::string outcome;  // the page's outcome with that reply
  bool pin = false;     // rejects with an object {"message", "diagnosis"?}
};

std::string share_request(const std::string& payload) {
  return R"({"cmd":"module","module":"share","payload":)" + payload + "}";
}
std::string share_reply(const std::string& payload) {
  return R"({"type":"module","module":"share","payload":)" + payload + "}";
}

const std::string kStarted = R"({"transfer_id":")" + kTid + R"(","type":"transfer_started"})";
const std::string kSnapshot =
    R"({"type":"snapshot","snapshot":{"seq":4,"captured_at_ms":9,"health":{"uptime_secs":1,"memory_rss_bytes":null,"subsystems":[]},"connectivity":"online","visibility":"everyone","visibility_expires_in_secs":null,"everyone_is_temporary":false,"device_id":")" +
    kId +
    R"(","display_name":"me","auth":{"signed_in":false,"email":null,"user_id":null},"devices":[],"modules":[],"extra":"dropped"}})";
const std::string kSnapshotShown =
    R"({"ok":{"seq":4,"captured_at_ms":9,"health":{"uptime_secs":1,"memory_rss_bytes":null,"subsystems":[]},"connectivity":"online","visibility":"everyone","visibility_expires_in_secs":null,"everyone_is_temporary":false,"device_id":")" +
    kId +
    R"(","display_name":"me","network_ssid":null,"auth":{"signed_in":false,"email":null,"user_id":null},"devices":[],"paired_devices":[],"pending_sas":[],"modules":[]}})";
const std::string kDevice = R"({"id":")" + kId + R"(","display_name":"P","public_key":"k","addresses":[]})";

// The commands that talk to the service, each with its expected reply.
std::vector<Row> service_rows() {
  const std::string device = R"("deviceId":")" + kId + R"(")";
  const std::string transfer = R"({"transferId":")" + kTid + R"("})";
  return {
      {"get_snapshot", "{}", R"({"cmd":"get_snapshot"})", kSnapshot, kSnapshotShown},
      {"send_file", R"({"filePath":"/tmp/a b",)" + device + "}",
       share_request(R"({"cmd":"send","device_id":")" + kId + R"(","file":"/tmp/a b"})"), share_reply(kStarted),
       R"({"ok":")" + kTid + R"("})"},
      {"send_files", R"({"filePaths":["/x"],)" + device + "}",
       share_request(R"({"cmd":"send_files","device_id":")" + kId + R"(","files":["/x"]})"), share_reply(kStarted),
       R"({"ok":")" + kTid + R"("})"},
      {"send_text", R"({"text":"hi",)" + device + "}",
       share_request(R"({"cmd":"send_text","device_id":")" + kId + R"(","text":"hi"})"), share_reply(kStarted),
       R"({"ok":")" + kTid + R"("})"},
      {"accept_transfer", transfer,
       share_request(R"({"cmd":"accept","save_path":null,"transfer_id":")" + kTid + R"("})"), kOk, R"({"ok":null})"},
      {"reject_transfer", transfer, share_request(R"({"cmd":"reject","transfer_id":")" + kTid + R"("})"),
       share_reply(kStarted), R"({"ok":null})"},
      {"cancel_transfer", transfer, share_request(R"({"cmd":"cancel_transfer","transfer_id":")" + kTid + R"("})"),
       kOk, R"({"ok":null})"},
      {"get_transfer_history", "{}", share_request(R"({"cmd":"transfer_history"})"),
       share_reply(R"({"transfers":[],"type":"transfer_history_result"})"), R"({"ok":[]})"},
      {"get_transfer_failure", transfer,
       share_request(R"({"cmd":"get_transfer_failure","transfer_id":")" + kTid + R"("})"),
       share_reply(R"({"failure_json":"{\"code\":\"x\"}","type":"transfer_failure"})"),
       R"({"ok":"{\"code\":\"x\"}"})"},
      {"clear_transfer_history", "{}", share_request(R"({"cmd":"clear_transfer_history"})"), kOk, R"({"ok":null})"},
      {"set_setting", R"({"key":"language","value":"de"})", R"({"cmd":"set_setting","key":"language","value":"de"})",
       kOk, R"({"ok":null})"},
      {"get_setting", R"({"key":"language"})", R"({"cmd":"get_setting","key":"language"})",
       R"({"type":"setting_value","key":"language","value":"de"})", R"({"ok":"de"})"},
      {"set_visibility", R"({"mode":"everyone"})", R"({"cmd":"set_visibility","mode":"everyone"})", kOk,
       R"({"ok":null})"},
      {"get_paired_devices", "{}", R"({"cmd":"paired_list"})", R"({"type":"paired_devices","devices":[]})",
       R"({"ok":[]})"},
      {"set_pairing_auto_accept", "{" + device + R"(,"autoAccept":true})",
       R"({"cmd":"paired_set_auto_accept","device_id":")" + kId + R"(","auto_accept":true})", kOk, R"({"ok":null})"},
      {"remove_pairing", "{" + device + "}", R"({"cmd":"paired_remove","device_id":")" + kId + R"("})", kOk,
       R"({"ok":null})"},
      {"get_contacts", "{}", R"({"cmd":"contacts_list"})", R"({"type":"contact_list","contacts":[]})",
       R"({"ok":[]})"},
      {"add_contact", R"({"userId":")" + kId + R"("})", R"({"cmd":"contacts_add","user_id":")" + kId + R"("})", kOk,
       R"({"ok":null})"},
      {"remove_contact", R"({"userId":")" + kId + R"("})", R"({"cmd":"contacts_remove","user_id":")" + kId + R"("})",
       kOk, R"({"ok":null})"},
      {"set_contact_trust", R"({"userId":")" + kId + R"(","autoTrust":false})",
       R"({"cmd":"contacts_set_trust","user_id":")" + kId + R"(","auto_trust":false})", kOk, R"({"ok":null})"},
      {"get_my_devices", "{}", R"({"cmd":"my_devices"})", R"({"type":"device_list","devices":[]})", R"({"ok":[]})"},
      {"remove_my_device", "{" + device + "}", R"({"cmd":"my_device_remove","device_id":")" + kId + R"("})", kOk,
       R"({"ok":null})"},
      {"logout", "{}", R"({"cmd":"auth_logout"})", kOk, R"({"ok":null})"},
      {"auth_status", "{}", R"({"cmd":"auth_status"})",
       R"({"type":"auth_status_result","signed_in":false,"email":null,"user_id":null})",
       R"({"ok":{"email":null,"signed_in":false,"user_id":null}})"},
      {"register_account", R"({"email":"a@b","password":"s3cret"})",
       R"({"cmd":"auth_register","email":"a@b","password":"s3cret"})",
       R"({"type":"auth_result","user_id":")" + kId + R"(","email":"a@b"})",
       R"({"ok":{"email":"a@b","user_id":")" + kId + R"("}})"},
      {"login", R"({"email":"a@b","password":"pw-5e1d"})", R"({"cmd":"auth_login","email":"a@b","password":"pw-5e1d"})",
       R"({"type":"auth_result","user_id":")" + kId + R"(","email":"a@b"})",
       R"({"ok":{"email":"a@b","user_id":")" + kId + R"("}})"},
      {"search_contact", R"({"email":"c@d"})", R"({"cmd":"contacts_search","email":"c@d"})",
       R"({"type":"contact_search_result","user_id":")" + kId + R"(","email":"C@d"})",
       R"({"ok":{"email":"C@d","user_id":")" + kId + R"("}})"},
      {"generate_pin", "{}", R"({"cmd":"pin_create"})", R"({"type":"pin_created","pin":"123456"})",
       R"({"ok":"123456"})", true},
      {"join_pin", R"({"pin":"1234"})", R"({"cmd":"pin_join","pin":"1234"})",
       R"({"type":"pin_pairing","peer":)" + kDevice + R"(,"peer_user_id":null})",
       R"({"ok":{"peer":{"id":")" + kId +
           R"(","display_name":"P","public_key":"k","addresses":[],"source":"local","own_device":false,"platform":null,"device_type":null,"paired":false},"peer_user_id":null}})",
       true},
      {"confirm_pin_sas", "{" + device + R"(,"matches":true})",
       R"({"cmd":"pin_confirm_sas","device_id":")" + kId + R"(","matches":true})", kOk, R"({"ok":null})"},
      {"send_diag_report", R"({"note":"n"})", R"({"cmd":"build_diag_report","note":"n"})",
       R"({"type":"diag_report","report_id":"r1"})", R"({"ok":"r1"})"},
  };
}

// The commands that never reach the service: the same outcome in every family. quit_app
// ends the program and has a test of its own.
std::vector<Row> local_rows() {
  // No file manager is on the program's PATH or holds an entry in its HOME.
  auto missing = [](const std::string& command, const std::string& key) {
    return "{\"err\":\"invalid args `" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key + "\"}";
  };
  return {
      {"take_pending_send_files", "{}", "", "", R"({"ok":[]})"},
      {"update_status", "{}", "", "", R"({"ok":null})"},
      {"show_test_popup", "{}", "", "", missing("show_test_popup", "senderName")},
      {"set_popup_placement", "{}", "", "", missing("set_popup_placement", "placement")},
      {"set_popup_placement", R"({"placement":{"anchor":"TOP_LEFT","offset_x":1,"offset_y":1}})", "", "",
       R"({"err":"invalid args `placement` for command `set_popup_placement`: unknown variant `TOP_LEFT`, expected one of `top_left`, `top_center`, `top_right`, `bottom_left`, `bottom_right`"})"},
      {"popup_payload", "{}", "", "", missing("popup_payload", "id")},
      {"fm_integration_status", "{}", "", "", R"({"ok":{"primary":null,"managers":[]}})"},
      {"fm_integration_install", "{}", "", "", missing("fm_integration_install", "kind")},
      {"fm_integration_install_package", R"({"kind":"thunar"})", "", "",
       R"({"err":"this file manager is not supported here"})"},
      {"fm_integration_remove", R"({"kind":"Explorer"})", "", "",
       R"({"err":"invalid args `kind` for command `fm_integration_remove`: unknown variant `Explorer`, expected one of `nautilus`, `dolphin`, `thunar`, `finder`, `explorer`"})"},
      {"fm_integration_relabel", "{}", "", "", missing("fm_integration_relabel", "language")},
      {"update_install", "{}", "", "", R"({"err":"no update is ready"})"},
      {"get_autostart", "{}", "", "", R"({"ok":false})"},
      {"set_autostart", R"({"enabled":"yes"})", "", "",
       R"({"err":"invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"})"},
      {"reveal_in_folder", "{}", "", "",
       R"({"err":"invalid args `path` for command `reveal_in_folder`: command reveal_in_folder missing required key path"})"},
      {"open_path", R"({"path":null})", "", "",
       R"({"err":"invalid args `path` for command `open_path`: invalid type: null, expected a string"})"},
      // An ArrayBuffer argument arrives as a bytes payload, which no command reads.
      {"send_text", "new Uint8Array([1, 2]).buffer", "", "",
       R"({"err":"invalid args `text` for command `send_text`: command send_text expected a value for key text but the IPC call used a bytes payload"})"},
  };
}

// The rejection `text` as a command of the row's kind answers it.
std::string rejection(const Row& row, const std::string& text, const std::string& diagnosis = "") {
  if (!row.pin) return nlohmann::json({{"err", text}}).dump();
  nlohmann::json object = {{"message", text}};
  if (!diagnosis.empty()) object["diagnosis"] = nlohmann::json::parse(diagnosis);
  return nlohmann::json({{"err", object}}).dump();
}

const std::string kDiagnosis =
    R"({"title_key":"t","body_key":"b","params":{},"actions":[],"blame":"bug","report":false})";

class GuiCommands : public test::LoneProgram {
 protected:
  void SetUp() override { start_desktop(); }

  // The stand-in: each row's request answered as `family` says, then what the program
  // asks by itself (the bridge's settings) answered so that it never holds the line.
  void serve(Family family) {
    std::vector<ServiceRule> rules;
    for (const auto& row : service_rows()) {
      switch (family) {
        case Family::Expected:
          rules.push_back({row.request, orb::test::response_line(row.reply)});
          break;
        case Family::Wrong:
          rules.push_back({row.request, orb::test::response_line(
                                            row.command == "get_setting"
                                                ? kOk
                                                : R"({"type":"setting_value","key":"k","value":null})")});
          break;
        case Family::Diagnosed:
          rules.push_back({row.request, orb::test::response_line(R"({"type":"error","message":"it failed","record":null,"diagnosis":)" +
                                                                 kDiagnosis + "}")});
          break;
        case Family::Closed:
          rules.push_back({row.request, "", 0ms, true});
          break;
        case Family::Gone:
          break;
      }
    }
    rules.push_back({R"("cmd":"get_setting")",
                     orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")});
    rules.push_back({R"("cmd":")", orb::test::response_line(kOk)});
    LoneProgram::serve(std::move(rules));
  }

  void start_ready() {
    // The file managers the program finds are those on its PATH: an empty folder, and
    // the folder handler is none of theirs, so the status row is the same whatever the
    // machine has installed.
    orb::test::own_folder_handler(desktop_->data_home(), desktop_->config_home());
    const auto bin = desktop_->folder() / "empty-bin";
    std::filesystem::create_directories(bin);
    start_program({{"PATH", bin.string()}});
    ASSERT_TRUE(gui_->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;"))
        << gui_->child().stderr_text();
    if (service_) {
      ASSERT_TRUE(TestDesktop::wait_until([&] {
        return gui_->child().stderr_text().find("event bridge connected to daemon") != std::string::npos;
      })) << gui_->child().stderr_text();
    }
  }

  // What the program asks by itself beside the row's call: the page's snapshot polling,
  // the bridge's settings and the focus reports.
  static bool background(const Row& row, const std::string& line) {
    if (line == R"({"cmd":"get_snapshot"})") return row.command != "get_snapshot";
    if (line.find(R"("cmd":"get_setting")") != std::string::npos) return line != row.request;
    return line.find(R"("cmd":"set_app_foreground")") != std::string::npos;
  }

  // A page call's outcome as {"ok": value} or {"err": rejection}, and the request lines
  // the stand-in read meanwhile.
  std::pair<nlohmann::json, std::vector<std::string>> call(const Row& row) {
    const std::size_t before = service_ ? service_->requests().size() : 0;
    auto outcome = gui_->eval("main", "try { return {ok: await window.__VELTRINO__.invoke('" + row.command + "', " +
                                          row.args + ")}; } catch (e) { return {err: e}; }");
    std::vector<std::string> lines;
    if (service_) {
      const auto all = service_->requests();
      for (auto line = all.begin() + static_cast<std::ptrdiff_t>(before); line != all.end(); ++line) {
        if (!background(row, *line)) lines.push_back(*line);
      }
    }
    return {outcome.value_or(nullptr), lines};
  }

  void check(Family family) {
    for (const auto& row : service_rows()) {
      std::string expected;
      // How often the request may reach the service: once, or twice when it is resent.
      std::size_t least = 1, most = 1;
      switch (family) {
        case Family::Expected:
          expected = row.outcome;
          break;
        case Family::Wrong:
          expected = rejection(row, "unexpected response");
          break;
        case Family::Diagnosed:
          expected = rejection(row, "it failed", kDiagnosis);
          break;
        case Family::Closed:
          expected = rejection(row, "invalid response from daemon: daemon closed connection");
          // Resent on a new connection. The connection the last call left behind is
          // already closed, so its first write may not reach the service.
          most = 2;
          break;
        case Family::Gone:
          expected = rejection(row, "veltrino daemon is not running");
          least = most = 0;
          break;
      }
      // The page polls the snapshot by itself; one of its polls may fall in.
      if (row.command == "get_snapshot" && family != Family::Gone) ++most;
      const auto [outcome, lines] = call(row);
      EXPECT_EQ(outcome, nlohmann::json::parse(expected)) << row.command << " " << row.args;
      EXPECT_GE(lines.size(), least) << row.command;
      EXPECT_LE(lines.size(), most) << row.command;
      for (const auto& line : lines) EXPECT_EQ(line, row.request) << row.command;
    }
    for (const auto& row : local_rows()) {
      const auto [outcome, lines] = call(row);
      EXPECT_EQ(outcome, nlohmann::json::parse(row.outcome)) << row.command << " " << row.args;
      EXPECT_TRUE(lines.empty()) << row.command << ": " << lines.front();
    }
    // No password reaches the program's log, whatever the service answered.
    for (const std::string password : {"s3cret", "pw-5e1d"}) {
      EXPECT_EQ(gui_->child().stderr_text().find(password), std::string::npos) << password;
    }
  }

};

TEST_F(GuiCommands, EveryCommandWithTheRepliesItTakes) {
  serve(Family::Expected);
  start_ready();
  check(Family::Expected);
}

TEST_F(GuiCommands, EveryCommandWithAReplyItDoesNotTake) {
  serve(Family::Wrong);
  start_ready();
  check(Family::Wrong);
}

TEST_F(GuiCommands, EveryCommandWithAnErrorThatCarriesADiagnosis) {
  serve(Family::Diagnosed);
  start_ready();
  check(Family::Diagnosed);
}

TEST_F(GuiCommands, EveryCommandWhenTheServiceClosesTwice) {
  serve(Family::Closed);
  start_ready();
  check(Family::Closed);
}

TEST_F(GuiCommands, EveryCommandWithNoServiceAndNoneStarted) {
  start_ready();
  check(Family::Gone);
  EXPECT_FALSE(std::filesystem::exists(socket_path())) << "a service was started";
}

}  // namespace
}  // namespace orb::gui
