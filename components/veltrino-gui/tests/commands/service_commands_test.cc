// The forwarding commands through the real dispatcher and request road against a
// scripted service on a real socket: the request line each call writes (or none), and
// the exact envelope the page receives.
#include "orb/gui/commands/service_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/recording_reply.h"
#include "support/scripted_service.h"

namespace orb::gui::commands {
namespace {

namespace asio = boost::asio;
using orb::test::Script;
using orb::test::ScriptStep;

// The canonical spelling, lower case with hyphens. It ends in letters, so rows that send it in
// upper case show whether the case is changed on the way.
const std::string kId = "6f1b2c3d-0000-4000-8000-0000000000ff";
const std::string kTid = "0a1b2c3d-4e5f-4061-8283-949596979899";
const std::string kOk = R"({"type":"ok"})";
// The message alone becomes the page's error for most commands; the PIN commands that refuse with
// objects pass the diagnosis on as well.
const std::string kError =
    R"({"type":"error","message":"no such device","record":null,"diagnosis":null})";
// A bare payload without its module wrapper; share() below adds that when a row uses it as a share
// reply.
const std::string kStarted = R"({"transfer_id":")" + kTid + R"(","type":"transfer_started"})";
const std::string kHistory = R"({"transfers":[],"type":"transfer_history_result"})";

// One call and all that is expected of it. The replies decide how many connections the service
// accepts, so a row with two entries leaves room for one resend.
struct Row {
  std::string command;
  std::string args;
  std::vector<std::string> replies;  // one reply line per connection; none: nothing may be sent
  std::string request;               // the request line expected ("" with no replies)
  std::string envelope;
};

// Runs a command end to end: call() starts a scripted service, registers the commands on a new
// dispatcher, dispatches once and runs the event loop until the answer is recorded. check() does
// that for a table of rows and compares the envelope and the first request line. The consent
// values collect in consent_ across calls, so a test that looks at them clears it between rows.
class ServiceCommands : public ::testing::Test {
 protected:
  // The envelope the page gets, and the request lines the service read.
  std::pair<std::string, std::vector<std::string>> call(const Row& row) {
    std::vector<Script> scripts;
    for (const auto& reply : row.replies) {
      // An empty reply stands for a lost answer: the service reads the request and closes the
      // connection without writing. Otherwise it reads one line and writes the given one.
      scripts.push_back(reply.empty() ? Script{ScriptStep::read_line(), ScriptStep::close()}
                                      : Script{ScriptStep::read_line(), ScriptStep::write(reply)});
    }
    auto service = folders_.serve(std::move(scripts));
    // The context first: the path's cached connection lives on it and goes before it.
    asio::io_context io;
    link::IpcRequestPath path(blocking_, folders_.paths());
    app::PendingSend pending{{}};
    // Tasks run at once on the calling thread, so no separate main loop is needed to drive the
    // dispatcher.
    app::CommandDispatcher dispatcher(pending, [](std::function<void()> task) { task(); });
    // The consent callback appends instead of overwriting, so a test can tell one change from two
    // and from none.
    register_service_commands(dispatcher, path, io.get_executor(), [this](bool on) { consent_.push_back(on); });
    auto record = std::make_shared<gui::test::ReplyRecord>();
    windows::CommandCall command = gui::test::recorded_call(row.command, "main", record, nlohmann::json::parse(row.args));
    EXPECT_TRUE(dispatcher.dispatch(command)) << row.command;
    // Returns when the loop has no work left, so the record and the service's requests are read
    // only after the command has finished.
    io.run();
    // Exactly one answer per call: a command that stayed silent or answered twice fails here,
    // whatever its envelope holds.
    EXPECT_EQ(record->sends, 1) << row.command;
    return {record->envelope.value_or(""), service->requests()};
  }

  void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      auto [envelope, requests] = call(row);
      EXPECT_EQ(envelope, row.envelope) << row.command << " " << row.args;
      // A row without replies is one that must be refused before the service is contacted, so even
      // a single request line fails it.
      if (row.replies.empty()) {
        EXPECT_TRUE(requests.empty()) << row.command << " " << row.args;
      } else {
        // Stops the table here, because front() on an empty list is undefined.
        ASSERT_FALSE(requests.empty()) << row.command << " " << row.args;
        // Only the first line is compared. Tests that care about a resend check the number of
        // requests themselves.
        EXPECT_EQ(requests.front(), row.request) << row.command << " " << row.args;
      }
    }
  }

  orb::test::ServiceFolders folders_{"vcmd"};
  // A member of the fixture, so it outlives the request path that each call builds on it.
  asio::thread_pool blocking_{1};
  std::vector<bool> consent_;
};

// Wraps data as a reply of the service itself; share() wraps a payload as a reply of the share
// module. The difference matters to the commands: the same payload is accepted under one wrapper
// and refused under the other.
std::string reply(const std::string& data) { return orb::test::response_line(data); }
std::string share(const std::string& payload) { return orb::test::share_response_line(payload); }

TEST_F(ServiceCommands, SendsWriteTheCanonicalIdSortedAndTakeOnlyTransferStarted) {
  // The share payload's members come out in name order, so device_id stands before file although
  // the page gives filePath first.
  const std::string send_file =
      R"({"cmd":"module","module":"share","payload":{"cmd":"send","device_id":")" + kId + R"(","file":"/tmp/a b"}})";
  const std::string started = R"({"ok":")" + kTid + R"("})";
  // The braced upper-case form, the lower-case urn:uuid: form and the 32 digits without hyphens
  // all produce the same request line as the canonical id. An empty file list is not refused but
  // sent as []. In the last row both arguments are bad: the 1 inside filePaths is reported, and
  // the malformed deviceId is never mentioned, because the paths are read first.
  check({
      {"send_file", R"({"filePath":"/tmp/a b","deviceId":")" + kId + R"("})", {share(kStarted)}, send_file, started},
      {"send_file", R"({"filePath":"/tmp/a b","deviceId":"{6F1B2C3D-0000-4000-8000-0000000000FF}"})",
       {share(kStarted)}, send_file, started},
      {"send_file", R"({"filePath":"/tmp/a b","deviceId":"urn:uuid:)" + kId + R"("})", {share(kStarted)}, send_file,
       started},
      {"send_file", R"({"filePath":"/tmp/a b","deviceId":"6f1b2c3d000040008000)" R"(0000000000ff"})",
       {share(kStarted)}, send_file, started},
      {"send_files", R"({"filePaths":[],"deviceId":")" + kId + R"("})", {share(kStarted)},
       R"({"cmd":"module","module":"share","payload":{"cmd":"send_files","device_id":")" + kId + R"(","files":[]}})",
       started},
      {"send_text", R"({"text":"hi \"there\"","deviceId":")" + kId + R"("})", {share(kStarted)},
       R"({"cmd":"module","module":"share","payload":{"cmd":"send_text","device_id":")" + kId +
           R"(","text":"hi \"there\""}})",
       started},
      // Arguments in their declared order; nothing sent.
      {"send_file", R"({"filePath":5})", {}, "",
       R"({"err":"invalid args `filePath` for command `send_file`: invalid type: integer `5`, expected a string"})"},
      {"send_file", R"({"filePath":"a"})", {}, "",
       R"({"err":"invalid args `deviceId` for command `send_file`: command send_file missing required key deviceId"})"},
      {"send_files", R"({"filePaths":["a",1],"deviceId":"bad"})", {}, "",
       R"({"err":"invalid args `filePaths` for command `send_files`: invalid type: integer `1`, expected a string"})"},
  });
}

TEST_F(ServiceCommands, WrongRepliesAndServiceFailuresGiveTheirTexts) {
  const std::string args = R"({"text":"x","deviceId":")" + kId + R"("})";
  // The third row carries a valid transfer_started, but from the clipboard module, and that is
  // refused like any wrong type. The last two rows show the resend: after one lost answer the
  // second reply is used, and after two lost answers the command gives up with the connection's
  // error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{reply(kOk)}, R"({"err":"unexpected response"})"},
      {{share(kHistory)}, R"({"err":"unexpected response"})"},
      {{reply(R"({"type":"module","module":"clipboard","payload":)" + kStarted + "}")}, R"({"err":"unexpected response"})"},
      {{reply(kError)}, R"({"err":"no such device"})"},
      {{"", ""}, R"({"err":"invalid response from daemon: daemon closed connection"})"},
      {{"", share(kStarted)}, R"({"ok":")" + kTid + R"("})"},
  };
  for (const auto& [replies, envelope] : rows) {
    // The request and envelope are left empty because call() does not read them; the comparisons
    // follow here.
    auto outcome = call({"send_text", args, replies, "", ""});
    EXPECT_EQ(outcome.first, envelope) << replies.front();
    // One request for one scripted reply and two for two. So a wrong but readable reply, or an
    // error from the service, is not sent again, while a lost answer is sent again once.
    EXPECT_EQ(outcome.second.size(), replies.size());
  }
}

TEST_F(ServiceCommands, WithNoServiceEveryFamilySaysItIsNotRunning) {
  // Most commands refuse with this plain string. join_pin puts the same text into an object,
  // without a diagnosis member, since no service was there to give one.
  const std::string not_running = R"({"err":"veltrino daemon is not running"})";
  // No service listens on the folders' socket.
  for (const auto& [command, args, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"get_snapshot", "{}", not_running},
           {"send_file", R"({"filePath":"a","deviceId":")" + kId + R"("})", not_running},
           {"cancel_transfer", R"({"transferId":")" + kTid + R"("})", not_running},
           {"get_setting", R"({"key":"language"})", not_running},
           {"join_pin", R"({"pin":"1"})", R"({"err":{"message":"veltrino daemon is not running"}})"}}) {
    // The context first: the path's cached connection lives on it and goes before it.
    asio::io_context io;
    link::IpcRequestPath path(blocking_, folders_.paths());
    app::PendingSend pending{{}};
    app::CommandDispatcher dispatcher(pending, [](std::function<void()> task) { task(); });
    // The consent callback is left empty, which works because no row here changes a setting.
    register_service_commands(dispatcher, path, io.get_executor(), {});
    auto record = std::make_shared<gui::test::ReplyRecord>();
    windows::CommandCall call = gui::test::recorded_call(command, "main", record, nlohmann::json::parse(args));
    ASSERT_TRUE(dispatcher.dispatch(call));
    io.run();
    // The envelope is optional, so a call that was never answered compares unequal instead of
    // matching some text.
    EXPECT_EQ(record->envelope, expected) << command;
  }
}

TEST_F(ServiceCommands, DecisionsTakeOkOrTransferStartedButCancelOnlyOk) {
  // In upper case on purpose: the requests below are expected with the lower-case kTid.
  const std::string id_args = R"({"transferId":"0A1B2C3D-4E5F-4061-8283-949596979899"})";
  const std::string accept_null =
      R"({"cmd":"module","module":"share","payload":{"cmd":"accept","save_path":null,"transfer_id":")" + kTid + R"("}})";
  // An empty savePath is kept as "" and not turned into null. accept and reject take either a
  // plain ok or a transfer_started and answer null for both; cancel refuses transfer_started. For
  // malformed ids a wrong character is reported before a wrong length: "xyz" fails at its x, while
  // "" has no character to blame and fails with length 0. The urn:uuid: prefix is recognised in
  // lower case only, so the upper-case one fails at its U.
  check({
      {"accept_transfer", id_args, {reply(kOk)}, accept_null, R"({"ok":null})"},
      {"accept_transfer", id_args, {share(kStarted)}, accept_null, R"({"ok":null})"},
      {"accept_transfer", R"({"transferId":")" + kTid + R"(","savePath":null})", {reply(kOk)}, accept_null,
       R"({"ok":null})"},
      {"accept_transfer", R"({"transferId":")" + kTid + R"(","savePath":""})", {reply(kOk)},
       R"({"cmd":"module","module":"share","payload":{"cmd":"accept","save_path":"","transfer_id":")" + kTid + R"("}})",
       R"({"ok":null})"},
      {"accept_transfer", R"({"transferId":")" + kTid + R"(","savePath":7})", {}, "",
       R"({"err":"invalid args `savePath` for command `accept_transfer`: invalid type: integer `7`, expected a string"})"},
      {"accept_transfer", id_args, {share(kHistory)}, accept_null, R"({"err":"unexpected response"})"},
      {"reject_transfer", id_args, {share(kStarted)},
       R"({"cmd":"module","module":"share","payload":{"cmd":"reject","transfer_id":")" + kTid + R"("}})",
       R"({"ok":null})"},
      {"cancel_transfer", id_args, {reply(kOk)},
       R"({"cmd":"module","module":"share","payload":{"cmd":"cancel_transfer","transfer_id":")" + kTid + R"("}})",
       R"({"ok":null})"},
      {"cancel_transfer", id_args, {share(kStarted)},
       R"({"cmd":"module","module":"share","payload":{"cmd":"cancel_transfer","transfer_id":")" + kTid + R"("}})",
       R"({"err":"unexpected response"})"},
      {"cancel_transfer", R"({"transferId":""})", {}, "", R"({"err":"invalid UUID: invalid length: found 0"})"},
      {"reject_transfer", R"({"transferId":"xyz"})", {}, "",
       R"({"err":"invalid UUID: invalid character: found `x` at 0"})"},
      {"accept_transfer", R"({"transferId":"URN:UUID:)" + kTid + R"("})", {}, "",
       R"({"err":"invalid UUID: invalid character: found `U` at 0"})"},
  });
}

TEST_F(ServiceCommands, HistoryFailureAndClear) {
  const std::string history_request = R"({"cmd":"module","module":"share","payload":{"cmd":"transfer_history"}})";
  const std::string failure_request =
      R"({"cmd":"module","module":"share","payload":{"cmd":"get_transfer_failure","transfer_id":")" + kTid + R"("}})";
  const std::string clear_request =
      R"({"cmd":"module","module":"share","payload":{"cmd":"clear_transfer_history"}})";
  // The history answer is the bare list, taken out of its transfers member. A list with a record
  // that cannot be read is refused as a whole, with the same text as a wrong reply type.
  // failure_json is passed on as a string, so the page receives JSON text inside a JSON string, or
  // null when there is none. Here transferId must be a string, so null is refused, unlike
  // savePath. Clearing takes only the service's own ok: the same ok wrapped by the share module is
  // an unexpected response.
  check({
      {"get_transfer_history", "{}", {share(kHistory)}, history_request, R"({"ok":[]})"},
      {"get_transfer_history", "{}", {share(R"({"transfers":[{"id":"bad"}],"type":"transfer_history_result"})")},
       history_request, R"({"err":"unexpected response"})"},
      {"get_transfer_history", "{}", {share(kStarted)}, history_request, R"({"err":"unexpected response"})"},
      {"get_transfer_failure", R"({"transferId":")" + kTid + R"("})",
       {share(R"({"failure_json":"{\"code\":\"disk_full\"}","type":"transfer_failure"})")}, failure_request,
       R"({"ok":"{\"code\":\"disk_full\"}"})"},
      {"get_transfer_failure", R"({"transferId":")" + kTid + R"("})",
       {share(R"({"failure_json":null,"type":"transfer_failure"})")}, failure_request, R"({"ok":null})"},
      {"get_transfer_failure", R"({"transferId":null})", {}, "",
       R"({"err":"invalid args `transferId` for command `get_transfer_failure`: invalid type: null, expected a string"})"},
      {"get_transfer_failure", R"({"transferId":")" + kTid + R"("})", {share(kHistory)}, failure_request,
       R"({"err":"unexpected response"})"},
      {"clear_transfer_history", "{}", {reply(kOk)}, clear_request, R"({"ok":null})"},
      {"clear_transfer_history", "{}", {share(kStarted)}, clear_request, R"({"err":"unexpected response"})"},
      {"clear_transfer_history", "{}", {reply(R"({"type":"module","module":"share","payload":{"type":"ok"}})")},
       clear_request, R"({"err":"unexpected response"})"},
  });
}

TEST_F(ServiceCommands, PinCommandsRejectWithObjects) {
  // The params are given as z then a, so the expected envelope, which has a before z, shows that
  // the diagnosis is written again in name order.
  const std::string diagnosed =
      R"({"type":"error","message":"wrong pin","record":null,"diagnosis":{"title_key":"t","body_key":"b","params":{"z":"1","a":"2"},"actions":[],"blame":"bug","report":false}})";
  const std::string device = R"({"id":")" + kId + R"(","display_name":"P","public_key":"k","addresses":[]})";
  // generate_pin and join_pin refuse with an object. An error reported by the service has both
  // diagnosis and message, with diagnosis null when there is none; a wrong reply or a lost
  // connection has the message only. Bad arguments are still refused with a plain string.
  // confirm_pin_sas refuses with strings throughout, and it checks the id while reading arguments,
  // so a malformed one is reported as an invalid `deviceId` argument. The joined peer keeps its
  // declared member order and gains defaults such as "source":"local" and "paired":false.
  check({
      {"generate_pin", "{}", {reply(R"({"type":"pin_created","pin":"123456"})")}, R"({"cmd":"pin_create"})",
       R"({"ok":"123456"})"},
      {"generate_pin", "{}", {reply(diagnosed)}, R"({"cmd":"pin_create"})",
       R"({"err":{"diagnosis":{"actions":[],"blame":"bug","body_key":"b","params":{"a":"2","z":"1"},"report":false,"title_key":"t"},"message":"wrong pin"}})"},
      {"generate_pin", "{}", {reply(kError)}, R"({"cmd":"pin_create"})",
       R"({"err":{"diagnosis":null,"message":"no such device"}})"},
      {"generate_pin", "{}", {reply(kOk)}, R"({"cmd":"pin_create"})", R"({"err":{"message":"unexpected response"}})"},
      {"generate_pin", "{}", {"", ""}, R"({"cmd":"pin_create"})",
       R"({"err":{"message":"invalid response from daemon: daemon closed connection"}})"},
      {"join_pin", R"({"pin":"12 34"})", {reply(R"({"type":"pin_pairing","peer":)" + device + R"(,"peer_user_id":null})")},
       R"({"cmd":"pin_join","pin":"12 34"})",
       R"({"ok":{"peer":{"id":")" + kId +
           R"(","display_name":"P","public_key":"k","addresses":[],"source":"local","own_device":false,"platform":null,"device_type":null,"paired":false},"peer_user_id":null}})"},
      {"join_pin", R"({"pin":1234})", {}, "",
       R"({"err":"invalid args `pin` for command `join_pin`: invalid type: integer `1234`, expected a string"})"},
      {"confirm_pin_sas", R"({"deviceId":"{6F1B2C3D-0000-4000-8000-0000000000FF}","matches":true})", {reply(kOk)},
       R"({"cmd":"pin_confirm_sas","device_id":")" + kId + R"(","matches":true})", R"({"ok":null})"},
      {"confirm_pin_sas", R"({"deviceId":"xyz","matches":true})", {}, "",
       R"({"err":"invalid args `deviceId` for command `confirm_pin_sas`: UUID parsing failed: invalid character: found `x` at 0"})"},
      {"confirm_pin_sas", R"({"deviceId":")" + kId + R"(","matches":true})", {reply(kError)},
       R"({"cmd":"pin_confirm_sas","device_id":")" + kId + R"(","matches":true})", R"({"err":"no such device"})"},
  });
}

TEST_F(ServiceCommands, TheSnapshotIsWrittenAgainAsItsFifteenMembers) {
  // Twelve of the fifteen members are sent, plus two unknown ones, extra and announce_failure,
  // which must vanish. The three left out come back with defaults: network_ssid as null,
  // paired_devices and pending_sas as empty lists. The device id arrives in upper case and leaves
  // in lower case. The module payload is free-form and is written in name order at both levels, so
  // z, a becomes a, z and y, b becomes b, y.
  const std::string sent =
      R"({"type":"snapshot","snapshot":{"seq":4,"captured_at_ms":9,"health":{"uptime_secs":1,"memory_rss_bytes":null,"subsystems":[]},"connectivity":"online","visibility":"everyone","visibility_expires_in_secs":null,"everyone_is_temporary":false,"device_id":"6F1B2C3D-0000-4000-8000-0000000000FF","display_name":"me","auth":{"signed_in":false,"email":null,"user_id":null},"devices":[],"modules":[{"module":"share","payload":{"z":1,"a":{"y":true,"b":null}}}],"extra":"dropped","announce_failure":"held"}})";
  auto [envelope, requests] = call({"get_snapshot", "{}", {reply(sent)}, "", ""});
  EXPECT_EQ(envelope,
            R"({"ok":{"seq":4,"captured_at_ms":9,"health":{"uptime_secs":1,"memory_rss_bytes":null,"subsystems":[]},"connectivity":"online","visibility":"everyone","visibility_expires_in_secs":null,"everyone_is_temporary":false,"device_id":")" +
                kId +
                R"(","display_name":"me","network_ssid":null,"auth":{"signed_in":false,"email":null,"user_id":null},"devices":[],"paired_devices":[],"pending_sas":[],"modules":[{"module":"share","payload":{"a":{"b":null,"y":true},"z":1}}]}})");
  EXPECT_EQ(requests, (std::vector<std::string>{R"({"cmd":"get_snapshot"})"}));

  // Without its seq the reply does not decode: sent twice, then the decode failure.
  const std::string no_seq =
      reply(R"({"type":"snapshot","snapshot":{"captured_at_ms":9}})");
  // Two replies are scripted because a reply that cannot be decoded is treated like a lost one and
  // the request goes out again.
  auto [failed, twice] = call({"get_snapshot", "{}", {no_seq, no_seq}, "", ""});
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the JSON parser's own wording open.
  EXPECT_EQ(failed.rfind(R"({"err":"invalid response from daemon: invalid JSON: )", 0), 0u) << failed;
  EXPECT_EQ(twice.size(), 2u);
}

TEST_F(ServiceCommands, SettingsAndTheConsentSwitchChangingOnlyAfterOk) {
  // get_setting answers only the value, and the key in the reply is not compared: "x" comes back
  // for "language" and is accepted. The value stays a string, so "false" is not turned into a
  // boolean, and in the other direction set_setting refuses a real boolean. An error reply may
  // leave out record and diagnosis and still gives its message.
  check({
      {"get_setting", R"({"key":"language"})", {reply(R"({"type":"setting_value","key":"x","value":"false"})")},
       R"({"cmd":"get_setting","key":"language"})", R"({"ok":"false"})"},
      {"get_setting", R"({"key":"language"})", {reply(R"({"type":"setting_value","key":"x","value":null})")},
       R"({"cmd":"get_setting","key":"language"})", R"({"ok":null})"},
      {"get_setting", R"({"key":"language"})", {reply(kOk)}, R"({"cmd":"get_setting","key":"language"})",
       R"({"err":"unexpected response"})"},
      {"set_visibility", R"({"mode":""})", {reply(R"({"type":"error","message":"unknown visibility"})")},
       R"({"cmd":"set_visibility","mode":""})", R"({"err":"unknown visibility"})"},
      {"set_setting", R"({"key":"show_popup","value":false})", {}, "",
       R"({"err":"invalid args `value` for command `set_setting`: invalid type: boolean `false`, expected a string"})"},
  });
  // Neither reading a setting nor a set_setting refused for its arguments may touch the consent
  // switch.
  EXPECT_TRUE(consent_.empty());

  // The setting written, the service's reply, and the values the consent callback should receive:
  // one value, or an empty list when it must not be called.
  struct Consent {
    std::string key, value, reply;
    std::vector<bool> stored;
  };
  // Only the exact text "false" switches consent off; "False" and the empty string both count as
  // on. The key must match exactly too, so a capital A leaves the switch alone. With an error or a
  // reply other than ok the callback is not called, so the switch cannot run ahead of what the
  // service stored.
  const std::vector<Consent> rows = {
      {"auto_send_diagnostics", "false", kOk, {false}},
      {"auto_send_diagnostics", "False", kOk, {true}},
      {"auto_send_diagnostics", "", kOk, {true}},
      {"auto_send_diagnostics", "false", kError, {}},
      {"auto_send_diagnostics", "false", R"({"type":"setting_value","key":"a","value":null})", {}},
      {"Auto_send_diagnostics", "false", kOk, {}},
      {"language", "de", kOk, {}},
  };
  for (const auto& row : rows) {
    // The list gathers over the whole test, so without this a row would also see the values of the
    // rows before it.
    consent_.clear();
    const nlohmann::json args = {{"key", row.key}, {"value", row.value}};
    auto outcome = call({"set_setting", args.dump(), {reply(row.reply)}, "", ""});
    EXPECT_EQ(consent_, row.stored) << row.key << "=" << row.value << " " << row.reply;
    // The setting reaches the service as the page gave it, even where the switch reads it
    // differently: "False" is sent as "False". The line can be joined by hand because no key or
    // value here needs escaping.
    EXPECT_EQ(outcome.second.front(), R"({"cmd":"set_setting","key":")" + row.key + R"(","value":")" + row.value + R"("})");
  }
}

TEST_F(ServiceCommands, PairedDevicesContactsAndOwnDevices) {
  const std::string uid = R"({"userId":")" + kId + R"("})";
  // These requests keep a fixed member order instead of name order: device_id comes before
  // auto_accept, and user_id before auto_trust. Arguments are all read before an id is parsed, so
  // a bad id goes unmentioned while another argument is missing or has the wrong type; once both
  // are readable, "bad" fails by length 3, since its letters are all hex digits. The e-mail is
  // sent as typed, "A@b", and the page gets the service's spelling, "a@b". Absent platform and
  // device_type are answered as null.
  check({
      {"get_paired_devices", "{}",
       {reply(R"({"type":"paired_devices","devices":[{"auto_accept":true,"paired_at":5,"display_name":"Desk","public_key":"k","device_id":")" +
              kId + R"("}]})")},
       R"({"cmd":"paired_list"})",
       R"({"ok":[{"device_id":")" + kId +
           R"(","public_key":"k","display_name":"Desk","platform":null,"device_type":null,"paired_at":5,"auto_accept":true}]})"},
      {"get_paired_devices", "{}", {reply(kOk)}, R"({"cmd":"paired_list"})", R"({"err":"unexpected response"})"},
      {"set_pairing_auto_accept", R"({"deviceId":")" + kId + R"(","autoAccept":true})", {reply(kOk)},
       R"({"cmd":"paired_set_auto_accept","device_id":")" + kId + R"(","auto_accept":true})", R"({"ok":null})"},
      // Both arguments are read before the id is parsed.
      {"set_pairing_auto_accept", R"({"deviceId":"bad"})", {}, "",
       R"({"err":"invalid args `autoAccept` for command `set_pairing_auto_accept`: command set_pairing_auto_accept missing required key autoAccept"})"},
      {"set_pairing_auto_accept", R"({"deviceId":"bad","autoAccept":false})", {}, "",
       R"({"err":"invalid UUID: invalid length: found 3"})"},
      {"remove_pairing", R"({"deviceId":")" + kId + R"("})", {reply(kError)},
       R"({"cmd":"paired_remove","device_id":")" + kId + R"("})", R"({"err":"no such device"})"},
      {"get_contacts", "{}",
       {reply(R"({"type":"contact_list","contacts":[{"user_id":")" + kId + R"(","email":"a@b","auto_trust":false}]})")},
       R"({"cmd":"contacts_list"})",
       R"({"ok":[{"user_id":")" + kId + R"(","email":"a@b","auto_trust":false}]})"},
      {"add_contact", uid, {reply(kOk)}, R"({"cmd":"contacts_add","user_id":")" + kId + R"("})", R"({"ok":null})"},
      {"remove_contact", uid, {reply(kOk)}, R"({"cmd":"contacts_remove","user_id":")" + kId + R"("})",
       R"({"ok":null})"},
      {"set_contact_trust", R"({"userId":"x","autoTrust":"yes"})", {}, "",
       R"({"err":"invalid args `autoTrust` for command `set_contact_trust`: invalid type: string \"yes\", expected a boolean"})"},
      {"set_contact_trust", R"({"userId":")" + kId + R"(","autoTrust":false})", {reply(kOk)},
       R"({"cmd":"contacts_set_trust","user_id":")" + kId + R"(","auto_trust":false})", R"({"ok":null})"},
      {"get_my_devices", "{}",
       {reply(R"({"type":"device_list","devices":[{"id":")" + kId + R"(","display_name":"L","platform":"linux","app":"v"}]})")},
       R"({"cmd":"my_devices"})",
       R"({"ok":[{"id":")" + kId + R"(","display_name":"L","platform":"linux","app":"v"}]})"},
      {"remove_my_device", R"({"deviceId":")" + kId + R"("})", {reply(kOk)},
       R"({"cmd":"my_device_remove","device_id":")" + kId + R"("})", R"({"ok":null})"},
      {"logout", "{}", {reply(kOk)}, R"({"cmd":"auth_logout"})", R"({"ok":null})"},
      {"auth_status", "{}", {reply(R"({"type":"auth_status_result","signed_in":false,"email":null,"user_id":null})")},
       R"({"cmd":"auth_status"})", R"({"ok":{"email":null,"signed_in":false,"user_id":null}})"},
      {"auth_status", "{}",
       {reply(R"({"type":"auth_status_result","signed_in":true,"email":"a@b","user_id":"6F1B2C3D-0000-4000-8000-0000000000FF"})")},
       R"({"cmd":"auth_status"})", R"({"ok":{"email":"a@b","signed_in":true,"user_id":")" + kId + R"("}})"},
      {"auth_status", "{}", {reply(kOk)}, R"({"cmd":"auth_status"})", R"({"err":"unexpected response"})"},
      {"login", R"({"email":"A@b","password":"pw \" x"})",
       {reply(R"({"type":"auth_result","user_id":")" + kId + R"(","email":"a@b"})")},
       R"({"cmd":"auth_login","email":"A@b","password":"pw \" x"})",
       R"({"ok":{"email":"a@b","user_id":")" + kId + R"("}})"},
      {"login", R"({"email":"A@b","password":"pw"})", {reply(kError)}, R"({"cmd":"auth_login","email":"A@b","password":"pw"})",
       R"({"err":"no such device"})"},
      {"login", R"({"password":"pw"})", {}, "",
       R"({"err":"invalid args `email` for command `login`: command login missing required key email"})"},
      {"search_contact", R"({"email":""})",
       {reply(R"({"type":"contact_search_result","user_id":null,"email":null})")},
       R"({"cmd":"contacts_search","email":""})", R"({"ok":{"email":null,"user_id":null}})"},
      {"search_contact", R"({"email":"c@d"})",
       {reply(R"({"type":"contact_search_result","user_id":")" + kId + R"(","email":"C@d"})")},
       R"({"cmd":"contacts_search","email":"c@d"})", R"({"ok":{"email":"C@d","user_id":")" + kId + R"("}})"},
      {"search_contact", R"({"email":"c@d"})", {share(kStarted)}, R"({"cmd":"contacts_search","email":"c@d"})",
       R"({"err":"unexpected response"})"},
      {"register_account", R"({"email":"A@b"})", {}, "",
       R"({"err":"invalid args `password` for command `register_account`: command register_account missing required key password"})"},
      {"register_account", R"({"email":"A@b","password":"s3cret"})",
       {reply(R"({"type":"auth_result","user_id":")" + kId + R"(","email":"a@b"})")},
       R"({"cmd":"auth_register","email":"A@b","password":"s3cret"})",
       R"({"ok":{"email":"a@b","user_id":")" + kId + R"("}})"},
      {"logout", "{}", {reply(R"({"type":"contact_list","contacts":[]})")}, R"({"cmd":"auth_logout"})",
       R"({"err":"unexpected response"})"},
  });
}

TEST_F(ServiceCommands, ADiagnosticReportCarriesTheNoteAsSentAndAnswersItsId) {
  // The report id contains quotation marks, so the rows also show that it is escaped again when it
  // is put into the envelope.
  const std::string report = reply(R"({"type":"diag_report","report_id":"r-\"7\""})");
  // A missing note and a null note both send null, while an empty note stays "". Spaces at the
  // ends and the line break inside " two\nlines " are kept. A number or a list is refused before
  // anything is sent.
  check({
      {"send_diag_report", "{}", {report}, R"({"cmd":"build_diag_report","note":null})", R"({"ok":"r-\"7\""})"},
      {"send_diag_report", R"({"note":null})", {report}, R"({"cmd":"build_diag_report","note":null})",
       R"({"ok":"r-\"7\""})"},
      {"send_diag_report", R"({"note":""})", {report}, R"({"cmd":"build_diag_report","note":""})",
       R"({"ok":"r-\"7\""})"},
      {"send_diag_report", R"({"note":" two\nlines "})", {report},
       R"({"cmd":"build_diag_report","note":" two\nlines "})", R"({"ok":"r-\"7\""})"},
      {"send_diag_report", R"({"note":5})", {}, "",
       R"({"err":"invalid args `note` for command `send_diag_report`: invalid type: integer `5`, expected a string"})"},
      {"send_diag_report", R"({"note":["a"]})", {}, "",
       R"({"err":"invalid args `note` for command `send_diag_report`: invalid type: sequence, expected a string"})"},
      {"send_diag_report", "{}", {reply(kOk)}, R"({"cmd":"build_diag_report","note":null})",
       R"({"err":"unexpected response"})"},
      {"send_diag_report", "{}", {reply(kError)}, R"({"cmd":"build_diag_report","note":null})",
       R"({"err":"no such device"})"},
      // The first answer is lost after the service took the request: the one resend makes
      // it build a second report, whose id the page gets.
      {"send_diag_report", "{}", {"", reply(R"({"type":"diag_report","report_id":"second"})")},
       R"({"cmd":"build_diag_report","note":null})", R"({"ok":"second"})"},
  });
}

}  // namespace
}  // namespace orb::gui::commands
