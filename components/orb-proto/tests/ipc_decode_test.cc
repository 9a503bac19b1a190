// The decoders' failure texts: they reach users after "invalid request: " and
// "invalid module response: ", so each case pins the whole text.
#include "orb/proto/ipc_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "orb/proto/json_reader.h"
#include "test_values.h"

namespace orb::proto {
namespace {

const std::string A = "6f1c9a52-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

std::string request_failure(std::string_view line) {
  const auto decoded = ipc_request_from_json(line);
  return decoded ? "decoded" : decoded.error().display();
}

std::string envelope_failure(std::string_view line) {
  const auto decoded = daemon_message_from_json(line);
  return decoded ? "decoded" : decoded.error().display();
}

const std::string kAllCommands =
    "one of `get_snapshot`, `shutdown`, `debug_wedge`, `debug_ble_flags`, "
    "`debug_force_visibility_expiry`, `devices`, `pin_create`, `pin_join`, `pin_confirm_sas`, "
    "`auth_login`, `auth_register`, `auth_logout`, `auth_status`, `my_devices`, "
    "`my_device_remove`, `contacts_list`, `contacts_add`, `contacts_remove`, "
    "`contacts_set_trust`, `contacts_search`, `paired_list`, `paired_remove`, "
    "`paired_set_auto_accept`, `set_visibility`, `get_setting`, `set_setting`, "
    "`register_push_token`, `build_diag_report`, `set_app_foreground`, `module`";

const std::string kAllReplies =
    "one of `snapshot`, `devices`, `pin_created`, `pin_pairing`, `auth_result`, "
    "`auth_status_result`, `device_list`, `contact_list`, `paired_devices`, `setting_value`, "
    "`contact_search_result`, `debug_ble_flags`, `diag_report`, `module`, `ok`, `error`";

std::string nested(int depth) {
  return "{\"cmd\":\"module\",\"module\":\"x\",\"payload\":" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

TEST(IpcDecode, RequestFailureTexts) {
  const std::pair<std::string, std::string> cases[] = {
      // Accepted shapes.
      {R"({"cmd":"get_snapshot"})", "decoded"},
      {R"({"extra":1,"cmd":"get_snapshot","more":[1,2]})", "decoded"},
      {R"(["get_snapshot"])", "decoded"},
      {R"({"mode":"everyone","cmd":"set_visibility"})", "decoded"},
      {R"(["set_visibility","everyone"])", "decoded"},
      {"  {\"cmd\":\"shutdown\"} \t\r\n", "decoded"},
      {R"({"cmd":"build_diag_report"})", "decoded"},
      {nested(127), "decoded"},
      // Tag collection: with a position.
      {"{}", "missing field `cmd` at line 1 column 2"},
      {"[]", "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":"set_visibility","cmd":"set_visibility","mode":"none"})",
       "duplicate field `cmd` at line 1 column 30"},
      {R"({"cmd":"Get_Snapshot"})",
       "unknown variant `Get_Snapshot`, expected " + kAllCommands + " at line 1 column 21"},
      {R"({"cmd":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 8"},
      {"42", "invalid type: integer `42`, expected internally tagged enum IpcRequest at line 1 column 2"},
      {"null",
       "invalid type: null, expected internally tagged enum IpcRequest at line 1 column 4"},
      {R"("get_snapshot")",
       "invalid type: string \"get_snapshot\", expected internally tagged enum IpcRequest at line 1 "
       "column 14"},
      {R"({"Cmd":"get_snapshot"})", "missing field `cmd` at line 1 column 22"},
      // Command members: no position.
      {R"(["get_snapshot",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["set_visibility"])",
       "invalid length 0, expected struct variant IpcRequest::SetVisibility with 1 element"},
      {R"(["set_visibility","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"cmd":"pin_join"})", "missing field `pin`"},
      {R"({"cmd":"set_visibility","mode":"none","mode":"everyone"})", "duplicate field `mode`"},
      {R"({"cmd":"set_visibility","MODE":"none"})", "missing field `mode`"},
      {R"({"cmd":"auth_login"})", "missing field `email`"},
      {R"({"cmd":"auth_login","password":"x"})", "missing field `email`"},
      {R"({"cmd":"pin_confirm_sas","matches":"yes","device_id":5})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"cmd":"set_setting","key":"k","value":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"set_app_foreground","foreground":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"cmd":"get_setting","key":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"module","module":"share"})", "missing field `payload`"},
      {R"(["build_diag_report"])",
       "invalid length 0, expected struct variant IpcRequest::BuildDiagReport with 1 element"},
      {R"({"cmd":"contacts_add","user_id":5})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"cmd":"contacts_add","user_id":""})", "UUID parsing failed: invalid length: found 0"},
      {R"({"cmd":"my_device_remove","device_id":"abc"})",
       "UUID parsing failed: invalid length: found 3"},
      // Member failures come before the rest of the line is judged.
      {R"({"cmd":"pin_join"} {)", "missing field `pin`"},
      {R"({"cmd":"get_snapshot"} {"cmd":"shutdown"})", "trailing characters at line 1 column 24"},
      // The reader's syntax texts.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"cmd":"get_snapshot")", "EOF while parsing an object at line 1 column 21"},
      {R"(["get_snapshot")", "EOF while parsing a list at line 1 column 15"},
      {R"({"cmd":"get_snap)", "EOF while parsing a string at line 1 column 16"},
      {R"({"cmd" "x"})", "expected `:` at line 1 column 8"},
      {R"(["get_snapshot" 1])", "expected `,` or `]` at line 1 column 17"},
      {R"({"cmd":"get_snapshot" "x":1})", "expected `,` or `}` at line 1 column 23"},
      {R"({"cmd":"get_snapshot","x":tru})", "expected ident at line 1 column 30"},
      {R"({"cmd":"get_snapshot","x":})", "expected value at line 1 column 27"},
      {R"({"cmd":"get_snapshot","x":"\q"})", "invalid escape at line 1 column 29"},
      {R"({"cmd":"get_snapshot","x":01})", "invalid number at line 1 column 28"},
      {R"({"cmd":"get_snapshot","x":1e400})", "number out of range at line 1 column 31"},
      {"{\"cmd\":\"get_snapshot\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 29"},
      {"{\"cmd\":\"get_snapshot\",\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 29"},
      {R"({"cmd":"get_snapshot",1:2})", "key must be a string at line 1 column 23"},
      {R"({"cmd":"get_snapshot","x":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 33"},
      {R"({"cmd":"get_snapshot","x":[1,]})", "trailing comma at line 1 column 30"},
      {R"({"cmd":"get_snapshot","x":"\ud800x"})",
       "unexpected end of hex escape at line 1 column 34"},
      {nested(128), "recursion limit exceeded at line 1 column 166"},
  };
  for (const auto& [line, failure] : cases) {
    EXPECT_EQ(request_failure(line), failure) << line;
  }
}

TEST(IpcDecode, RequestValuesFollowTheMemberRules) {
  const auto note = ipc_request_from_json(R"({"cmd":"build_diag_report","note":null})");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(std::get<ipc_request::BuildDiagReport>(*note).note, std::nullopt);

  for (const std::string id :
       {"00000000000000000000000000000000", "{00000000-0000-0000-0000-000000000000}",
        "urn:uuid:00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"}) {
    const auto decoded = ipc_request_from_json(R"({"cmd":"paired_remove","device_id":")" + id + "\"}");
    ASSERT_TRUE(decoded.has_value()) << id;
    EXPECT_TRUE(std::get<ipc_request::PairedRemove>(*decoded).device_id.is_nil());
  }
  const auto upper = ipc_request_from_json(
      R"({"cmd":"paired_remove","device_id":"6F1C9A52-3B4D-4E8F-9A0B-1C2D3E4F5A6B"})");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(std::get<ipc_request::PairedRemove>(*upper).device_id, testing::kDeviceA);

  const auto payload = ipc_request_from_json(R"({"cmd":"module","module":"m","payload":{"b":1,"a":2,"a":3}})");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(json_value_to_string(std::get<ipc_request::Module>(*payload).payload), R"({"a":3,"b":1})");
}

// A request line costs a few times its length at most: members no command reads are
// stepped over however many there are, and what is held (the module payload above all)
// is capped by the line's length.
TEST(IpcDecode, LongLinesAreReadWithinTheirCost) {
  const auto repeated = [](std::string head, std::string item, std::string tail) {
    for (int index = 0; head.size() < (4 << 20); ++index) {
      if (index > 0) head += ',';
      head += item;
    }
    return head + tail;
  };
  struct Case {
    std::string name;
    std::string line;
    std::string failure;  // empty: decoded
  };
  const Case cases[] = {
      {"members nobody reads", repeated(R"({"cmd":"devices",)", R"("unknown":[1,"x",{}])", "}"),
       ""},
      {"an array nobody reads", repeated(R"({"cmd":"devices","items":[)", "0", "]}"), ""},
      {"a payload of file paths",
       repeated(R"({"cmd":"module","module":"share","payload":{"paths":[)",
                R"("/home/someone/Documents/holiday/photo-1234.jpg")", "]}}"),
       ""},
      {"a payload of small numbers",
       repeated(R"({"cmd":"module","module":"share","payload":[)", "0", "]}"),
       "buffered values exceed the size limit"},
      {"a known member given a long array before its command",
       repeated(R"({"pin":[)", "0", R"(],"cmd":"pin_join"})"),
       "buffered values exceed the size limit"},
  };
  for (const auto& c : cases) {
    const auto decoded = ipc_request_from_json(c.line);
    if (c.failure.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().display();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_TRUE(decoded.error().display().starts_with(c.failure + " at line 1 column "))
          << c.name << ": " << decoded.error().display();
    }
  }
  // A member that a command reads keeps its failure when it is short.
  EXPECT_EQ(request_failure(R"({"pin":[0,0],"cmd":"pin_join"})"),
            "invalid type: sequence, expected a string");
}

TEST(IpcDecode, UuidFailureDetails) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid length: found 0"},
      {"0123456789", "invalid length: found 10"},
      {A.substr(0, 35) + "g", "invalid character: found `g` at 35"},
      {"URN:UUID:" + A, "invalid character: found `U` at 0"},
      {A.substr(0, 23) + A.substr(24), "invalid group count: expected 5, found 4"},
      {"6f1c9a5-23b4d-4e8f-9a0b-1c2d3e4f5a6b", "invalid group length in group 0: expected 8, found 7"},
      {A.substr(0, 35), "invalid group length in group 4: expected 12, found 11"},
      {std::string(36, 'a'), "invalid group count: expected 5, found 1"},
      {"{" + A.substr(0, 20) + "}", "invalid group count: expected 5, found 4"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"caf\xc3\xa9", "invalid character: found `\xc3\xa9` at 3"},
  };
  for (const auto& [text, detail] : cases) {
    const auto parsed = uuid_parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), detail) << text;
  }
}

TEST(IpcDecode, EnvelopeFailureTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"response","data":{"type":"ok"}})", "decoded"},
      {R"({"data":{"type":"ok"},"kind":"response"})", "decoded"},
      {R"({"kind":"event","data":{"type":"resync"},"seq":5})", "decoded"},
      {R"({"kind":{"event":null},"data":{"type":"resync"}})", "decoded"},
      {R"(["event",{"type":"resync"}])", "decoded"},
      {R"({"kind":"response","data":["error","lost"]})", "decoded"},
      {R"({"kind":"event","data":{"type":"pin_pairing_result","peer":{"id":")" + A +
           R"(","display_name":"d","public_key":"k","addresses":[]},"error":"e"}})",
       "decoded"},
      {R"({"kind":{"event":1},"data":{"type":"resync"}})",
       "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"kind":"response"})", "missing field `data` at line 1 column 19"},
      {R"({"data":{"type":"ok"}})", "missing field `kind` at line 1 column 22"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"reply","data":{"type":"ok"}})",
       "unknown variant `reply`, expected `response` or `event` at line 1 column 15"},
      {R"({"kind":"response","kind":"response","data":{"type":"ok"}})",
       "duplicate field `kind` at line 1 column 26"},
      {R"({"kind":"response","data":{"type":"ok"},"data":{"type":"ok"}})",
       "duplicate field `data` at line 1 column 47"},
      {R"(["event"])", "invalid length 1, expected adjacently tagged enum DaemonMessage at line 1 column 9"},
      {"[]", "invalid length 0, expected adjacently tagged enum DaemonMessage at line 1 column 2"},
      {R"(["event",{"type":"resync"},1])", "trailing characters at line 1 column 28"},
      {R"("ok")",
       "invalid type: string \"ok\", expected adjacently tagged enum DaemonMessage at line 1 column 4"},
      {R"({"kind":"response","data":{"type":"Ok"}})",
       "unknown variant `Ok`, expected " + kAllReplies + " at line 1 column 38"},
      {R"({"kind":"response","data":{"type":"snapshot","snapshot":5}})",
       "invalid type: integer `5`, expected struct StateSnapshot at line 1 column 58"},
      {R"({"data":{"type":"snapshot","snapshot":5},"kind":"response"})",
       "invalid type: integer `5`, expected struct StateSnapshot at line 1 column 58"},
      {R"({"kind":"response","data":["error"]})",
       "invalid length 0, expected struct variant IpcResponse::Error with 3 elements at line 1 "
       "column 35"},
      {R"({"kind":"response","data":["ok",1]})",
       "invalid length 1, expected 0 elements in sequence at line 1 column 34"},
      {R"({"kind":"event","data":{"type":"device_found","device":{"id":")" + A +
           R"(","DISPLAY_NAME":"d","public_key":"k","addresses":[]}}})",
       "missing field `display_name` at line 1 column 152"},
      {R"({"kind":"event","data":{"type":"pin_sas_ready","peer_device_id":")" + A +
           R"(","words":null}})",
       "invalid type: null, expected a sequence at line 1 column 116"},
      {R"({"kind":"event","data":["pin_pairing_result",{"id":")" + A +
           R"(","display_name":"d","public_key":"k","addresses":[]},null]})",
       "invalid length 2, expected struct variant IpcEvent::PinPairingResult with 4 elements at "
       "line 1 column 147"},
  };
  for (const auto& [line, failure] : cases) {
    EXPECT_EQ(envelope_failure(line), failure) << line;
  }
}

TEST(IpcDecode, NestedRecordsFollowTheirRules) {
  // Defaults of a device, the failure model inside an error reply, and
  // integer tags inside a journal.
  const std::string line =
      R"({"kind":"response","data":{"type":"error","message":"m","record":{"id":")" + A +
      R"(","code":"connect.timeout","default_blame":{"bug":null},"at_ms":1,"chain":[],)"
      R"("context":["send",null,5],"journal":{"entries":[{"method":{"type":1,"addr":"a"},)"
      R"("outcome":["skipped","no relay"],"duration_ms":2}]}},"diagnosis":null}})";
  const auto decoded = daemon_message_from_json(line);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  const auto& error = std::get<ipc_response::Error>(std::get<IpcResponse>(decoded->data));
  ASSERT_TRUE(error.record.has_value());
  EXPECT_EQ(error.record->default_blame, Blame::Bug);
  EXPECT_EQ(error.record->context.direction, FailureDirection::Send);
  EXPECT_EQ(error.record->context.bytes_at_failure, 5u);
  const auto& entry = error.record->journal->entries.at(0);
  EXPECT_EQ(std::get<attempt_method::Quic>(entry.method).addr, "a");
  EXPECT_EQ(std::get<attempt_outcome::Skipped>(entry.outcome).relay_denied, std::nullopt);

  const std::pair<std::string, std::string> failures[] = {
      {R"("code":"CONNECT.TIMEOUT")", "unrecognized error code: CONNECT.TIMEOUT"},
      {R"("default_blame":"Bug")",
       "unknown variant `Bug`, expected one of `user_actionable`, `environment`, `bug`"},
      {R"("default_blame":{})", "invalid value: map, expected map with a single key"},
      {R"("default_blame":5)", "invalid type: integer `5`, expected string or map"},
      {R"("context":{"direction":"sent"})", "unknown variant `sent`, expected `send` or `receive`"},
      {R"("context":{"phase":"paused"})",
       "unknown variant `paused`, expected one of `handshake`, `awaiting_accept`, `transferring`"},
      {R"("journal":{"entries":[{"method":{"type":4}}]})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"("at_ms":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("at_ms":1.5)", "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& [member, failure] : failures) {
    std::string record = R"({"id":")" + A +
                         R"(","code":"unknown","default_blame":"bug","at_ms":1,"chain":[],"context":{})";
    const std::string name = member.substr(0, member.find(':'));
    const auto at = record.find(name);
    if (at == std::string::npos) {
      record.insert(record.size(), "," + member);
    } else {
      const auto end = record.find_first_of(",}", record.find(':', at) + 1);
      record.replace(at, end - at + (record[end] == '}' ? 1 : 0), member);
    }
    record += "}";
    const auto reply = ipc_response_from_value(JsonValue(JsonValue::Object{
        {"type", "error"}, {"message", "m"}, {"record", parse_json_value(record).value()}}));
    ASSERT_FALSE(reply.has_value()) << record;
    EXPECT_EQ(reply.error().display(), failure) << record;
  }
}

// The share module, reduced to its decoding step: a request it cannot read is answered
// with the decoder's reason.
IpcResponse share_module_double(const JsonValue& payload) {
  auto request = share_request_from_value(payload);
  if (!request) return ipc_error_response("invalid share request: " + request.error().display());
  return share_response_to_module_response(share_response::TransferStarted{testing::kTransfer});
}

std::string written(const IpcResponse& response) {
  std::string out;
  ipc_response_to_json(out, response);
  return out;
}

TEST(IpcDecode, ShareRequestsTheModuleCannotReadAreAnsweredWithTheReason) {
  const auto missing_file = parse_json_value(R"({"cmd":"send","device_id":")" + A + "\"}").value();
  EXPECT_EQ(written(share_module_double(missing_file)),
            R"({"type":"error","message":"invalid share request: missing field `file`","record":null,"diagnosis":null})");

  const auto bogus = parse_json_value(R"({"cmd":"bogus"})").value();
  EXPECT_EQ(std::get<ipc_response::Error>(share_module_double(bogus)).message,
            "invalid share request: unknown variant `bogus`, expected one of `send`, `send_files`, "
            "`send_text`, `accept`, `reject`, `cancel_transfer`, `transfer_history`, "
            "`clear_transfer_history`, `get_transfer_failure`");
}

TEST(IpcDecode, ShareRequestMemberRules) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"accept","transfer_id":")" + A + "\"}", "decoded"},
      {R"({"cmd":"accept","transfer_id":")" + A + R"(","save_path":null})", "decoded"},
      {R"({"cmd":"transfer_history","limit":5})", "decoded"},
      {R"({"cmd":"send_files","device_id":")" + A + R"(","files":[]})", "decoded"},
      {R"(["accept",")" + A + "\"]",
       "invalid length 1, expected struct variant ShareRequest::Accept with 2 elements"},
      {R"(["transfer_history",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["reject",")" + A + R"(",1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"device_id":")" + A + "\"}", "missing field `cmd`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ShareRequest"},
      {R"({"cmd":"send_files","device_id":")" + A + R"(","files":"a"})",
       "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& [payload, failure] : cases) {
    const auto decoded = share_request_from_value(parse_json_value(payload).value());
    EXPECT_EQ(decoded ? "decoded" : decoded.error().display(), failure) << payload;
  }
}

}  // namespace
}  // namespace orb::proto
