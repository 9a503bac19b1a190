// Service events as the windows receive them: one row per kind of event, the service's
// line in, the front-end event's name and exact payload out.
#include "orb/gui/link/frontend_event.h"

#include <gtest/gtest.h>

#include "orb/proto/ipc_decode.h"

namespace orb::gui::link {
namespace {

using nlohmann::json;

// Serves both as input and as expected output in the rows below, so a device has to come through
// with no member lost, added or changed.
const std::string kDevice =
    R"({"id":"6f1b2c3d-0000-4000-8000-000000000001","display_name":"Desk","public_key":"AAAA","addresses":["198.18.0.2:4000"],"source":"local","own_device":false,"platform":null,"device_type":null,"paired":true})";
const std::string kOffer =
    R"({"file_name":"a.txt","file_size":5,"chunk_size":65536,"total_chunks":1,"sender_device_id":"6f1b2c3d-0000-4000-8000-000000000001","sender_name":"Desk","file_count":1})";
// Bare text without JSON quotes; the rows put the quotes around it.
const std::string kTransfer = "6f1b2c3d-0000-4000-8000-0000000000aa";

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed decode
// it returns a Resync in place of reading a missing value, so the row is reported as failed and
// the table goes on.
proto::IpcEvent event_of(const std::string& data) {
  auto message = proto::daemon_message_from_json(R"({"kind":"event","data":)" + data + "}");
  EXPECT_TRUE(message) << data << ": " << (message ? "" : message.error().display());
  if (!message) return proto::ipc_event::Resync{};
  return std::get<proto::IpcEvent>(message->data);
}

// Wraps a payload as an event of the share module, the module whose events the rows below expect
// to reach the windows.
std::string share(const std::string& payload) {
  return R"({"type":"module","module":"share","payload":)" + payload + "}";
}

// Envelope members such as "type" and "module" must be gone from the payload. The device_lost row
// also shows that an id sent in upper case comes out in lower case, and resync carries a JSON
// null.
TEST(FrontendEvent, EachServiceEventBecomesItsNamedEventWithItsExactPayload) {
  struct Case {
    std::string service;
    std::string name;
    std::string payload;
    // 0 stands for no popup, 1 for an offer and 2 for a text, following the order of the variant's
    // alternatives; reordering them means changing this column.
    int popup;  // PopupRequest index
  };
  const std::vector<Case> cases = {
      {R"({"type":"device_found","device":)" + kDevice + "}", "device-found", kDevice, 0},
      {R"({"type":"device_lost","device_id":"6F1B2C3D-0000-4000-8000-000000000001"})", "device-lost",
       R"("6f1b2c3d-0000-4000-8000-000000000001")", 0},
      {R"({"type":"suggest_contact","user_id":"6f1b2c3d-0000-4000-8000-000000000002","display_name":"Ann"})",
       "suggest-contact", R"({"user_id":"6f1b2c3d-0000-4000-8000-000000000002","display_name":"Ann"})", 0},
      {R"({"type":"pin_peer_joined","peer":)" + kDevice + R"(,"peer_user_id":null})", "pin-peer-joined",
       R"({"peer":)" + kDevice + R"(,"peer_user_id":null})", 0},
      {R"({"type":"pin_sas_ready","peer_device_id":"6f1b2c3d-0000-4000-8000-000000000001","words":["a","b","c"]})",
       "pin-sas-ready", R"({"peer_device_id":"6f1b2c3d-0000-4000-8000-000000000001","words":["a","b","c"]})", 0},
      {R"({"type":"pin_pairing_result","peer":)" + kDevice + R"(,"peer_user_id":null,"error":null,"diagnosis":null})",
       "pin-pairing-result", R"({"peer":)" + kDevice + R"(,"peer_user_id":null,"error":null,"diagnosis":null})", 0},
      {R"({"type":"resync"})", "resync", "null", 0},
      {R"({"type":"connectivity_changed","connectivity":"online"})", "connectivity-changed",
       R"({"connectivity":"online"})", 0},
      {share(R"({"type":"incoming_transfer","transfer_id":")" + kTransfer + R"(","offer":)" + kOffer + "}"),
       "incoming-transfer", R"({"transfer_id":")" + kTransfer + R"(","offer":)" + kOffer + "}", 1},
      {share(R"({"type":"transfer_auto_accepted","transfer_id":")" + kTransfer + R"(","offer":)" + kOffer + "}"),
       "transfer-auto-accepted", R"({"transfer_id":")" + kTransfer + R"(","offer":)" + kOffer + "}", 1},
      {share(R"({"type":"transfer_complete","transfer_id":")" + kTransfer + R"(","path":"/home/u/a.txt"})"),
       "transfer-complete", R"({"transfer_id":")" + kTransfer + R"(","path":"/home/u/a.txt"})", 0},
      {share(R"({"type":"transfer_rejected","transfer_id":")" + kTransfer + R"("})"), "transfer-rejected",
       R"({"transfer_id":")" + kTransfer + R"("})", 0},
      {share(R"({"type":"incoming_text","sender_name":"Desk","text":"hi"})"), "incoming-text",
       R"({"sender_name":"Desk","text":"hi"})", 2},
  };
  for (const auto& c : cases) {
    // The event is a temporary that is gone after this line, so the checks below use the result
    // alone.
    auto forwarded = frontend_event_for(event_of(c.service));
    ASSERT_TRUE(forwarded) << c.service;
    EXPECT_EQ(forwarded->name, c.name) << c.service;
    // Compared as parsed JSON, so spacing and the order of members do not count, but a missing or
    // additional member does.
    EXPECT_EQ(forwarded->payload, json::parse(c.payload)) << c.service << "\n" << forwarded->payload.dump();
    EXPECT_EQ(static_cast<int>(forwarded->popup.index()), c.popup) << c.service;
  }
}

// All four rows are valid service events, or event_of would report them, so it is
// frontend_event_for that turns them down: another module, an unknown type, an id that is no UUID,
// and a payload that is not an object.
TEST(FrontendEvent, OtherModulesAndUndecodableSharePayloadsBecomeNothing) {
  for (const std::string& service : {
           std::string(R"({"type":"module","module":"paste","payload":{"type":"history_changed"}})"),
           share(R"({"type":"no_such_event"})"),
           share(R"({"type":"transfer_rejected","transfer_id":"not-a-uuid"})"),
           share("42"),
       }) {
    EXPECT_FALSE(frontend_event_for(event_of(service))) << service;
  }
}

// Both kinds of offer have popup index 1 in the table above, so the index cannot tell them apart;
// the auto_accepted flag does, and it is checked here.
TEST(FrontendEvent, AnAutomaticAcceptAsksForTheAcceptedPopup) {
  auto forwarded = frontend_event_for(event_of(
      share(R"({"type":"transfer_auto_accepted","transfer_id":")" + kTransfer + R"(","offer":)" + kOffer + "}")));
  ASSERT_TRUE(forwarded);
  // Stops before std::get, which would throw if another kind of popup were held.
  ASSERT_TRUE(std::holds_alternative<OfferPopup>(forwarded->popup));
  EXPECT_TRUE(std::get<OfferPopup>(forwarded->popup).auto_accepted);
  EXPECT_EQ(std::get<OfferPopup>(forwarded->popup).offer.sender_name, "Desk");
}

}  // namespace
}  // namespace orb::gui::link
