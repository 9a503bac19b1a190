/*
 * Decodes reply lines with the real IPC decoder and compares the debug text of each response,
 * character by character, with the expected form.
 */
#include "orb/gui/link/debug_form.h"

#include <gtest/gtest.h>

#include "orb/proto/ipc_decode.h"

namespace orb::gui::link {
namespace {

// The rows pin the notation: a variant without members is its bare name, an absent value is None,
// a present one is Some(...), strings are quoted with inner quotes escaped, and ids stand without
// quotes.
TEST(IpcResponseDebugForm, NamesTheVariantAndItsMembersInTheirJsonOrder) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ok"})", "Ok"},
      {R"({"type":"setting_value","key":"show_popup","value":null})", R"(SettingValue { key: "show_popup", value: None })"},
      {R"({"type":"setting_value","key":"k","value":"a\"b"})", R"(SettingValue { key: "k", value: Some("a\"b") })"},
      {R"({"type":"debug_ble_flags","discovery":true,"advertise":false})", "DebugBleFlags { discovery: true, advertise: false }"},
      {R"({"type":"contact_search_result","user_id":"6f1b2c3d-0000-4000-8000-000000000002","email":null})",
       "ContactSearchResult { user_id: Some(6f1b2c3d-0000-4000-8000-000000000002), email: None }"},
      {R"({"type":"devices","devices":[{"id":"6f1b2c3d-0000-4000-8000-000000000001","display_name":"Desk","public_key":"AA","addresses":["a"],"source":"local","own_device":false,"platform":null,"device_type":"phone","paired":false}]})",
       R"(Devices { devices: [IpcDevice { id: 6f1b2c3d-0000-4000-8000-000000000001, display_name: "Desk", public_key: "AA", addresses: ["a"], source: "local", own_device: false, platform: None, device_type: Some("phone"), paired: false }] })"},
  };
  for (const auto& c : cases) {
    // Rows hold just the response object; the envelope that the decoder expects is added here.
    auto message = proto::daemon_message_from_json(R"({"kind":"response","data":)" + c.reply + "}");
    ASSERT_TRUE(message) << c.reply;
    // std::get throws if the decoder produced something other than a response, which fails the
    // test.
    EXPECT_EQ(ipc_response_debug_form(std::get<proto::IpcResponse>(message->data)), c.expected);
  }
}

}  // namespace
}  // namespace orb::gui::link
