/*
 * Checks the JSON text written for a popup's payload, byte for byte, so the member order and the
 * absence of blanks are part of what is tested. The payloads are built from a transfer offer or
 * from a sender and a text, then passed to the writer, which returns either the text or an error.
 */
#include "orb/gui/popups/popup_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace orb::gui::popups {
namespace {

// An offer that varies only in name, size and sender; the fixed device id and file count reappear
// in the expected texts, while the chunk size is not written.
proto::TransferOffer offer(std::string file_name, std::uint64_t size, std::string sender) {
  proto::TransferOffer offer;
  offer.file_name = std::move(file_name);
  offer.file_size = size;
  offer.sender_name = std::move(sender);
  offer.sender_device_id = *proto::uuid_parse("9b2f6a1e-0c4d-4e8a-9f3b-5d6c7e8f9a0b");
  offer.file_count = 3;
  offer.chunk_size = 1024;
  return offer;
}

TEST(PopupPayloadWrite, ExactTextsForEveryKind) {
  // Given in capitals on purpose: the written id is in lower case.
  const auto transfer = *proto::uuid_parse("0A1B2C3D-4E5F-4061-8283-949596979899");
  struct Case {
    const char* name;
    PopupPayload payload;
    std::string text;
  };
  // The largest 64-bit size must come out with all its digits, which a detour through a double
  // would lose. A text popup has its sender in both sender_name and sender_device_id. Control
  // characters are escaped, while "ë" and "€" stay as plain UTF-8.
  const std::vector<Case> cases = {
      {"offer", offer_popup_payload(transfer, offer("a.txt", 12, "Bea"), false),
       R"({"mode":"file","transfer_id":"0a1b2c3d-4e5f-4061-8283-949596979899","sender_name":"Bea",)"
       R"("sender_device_id":"9b2f6a1e-0c4d-4e8a-9f3b-5d6c7e8f9a0b","file_name":"a.txt","file_size":12,)"
       R"("file_count":3,"received":false})"},
      {"accepted, largest size, empty texts", offer_popup_payload(transfer, offer("", UINT64_MAX, ""), true),
       R"({"mode":"file","transfer_id":"0a1b2c3d-4e5f-4061-8283-949596979899","sender_name":"",)"
       R"("sender_device_id":"9b2f6a1e-0c4d-4e8a-9f3b-5d6c7e8f9a0b","file_name":"",)"
       R"("file_size":18446744073709551615,"file_count":3,"received":true})"},
      {"text", text_popup_payload("Bea", "hi"),
       R"({"mode":"text","sender_name":"Bea","sender_device_id":"Bea","text":"hi"})"},
      {"escapes", text_popup_payload("Zoë \"Z\"", "a\\b\nc\td\x01 €"),
       "{\"mode\":\"text\",\"sender_name\":\"Zoë \\\"Z\\\"\",\"sender_device_id\":\"Zoë \\\"Z\\\"\","
       "\"text\":\"a\\\\b\\nc\\td\\u0001 €\"}"},
  };
  for (const auto& c : cases) {
    auto written = popup_payload_write(c.payload);
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(*written, c.text) << c.name;
  }
  // The escaped text reads back unchanged.
  auto written = popup_payload_write(text_popup_payload("x", "a\\b\n\"c\"\x1f"));
  EXPECT_EQ(nlohmann::json::parse(*written)["text"], "a\\b\n\"c\"\x1f");
}

TEST(PopupPayloadWrite, TextThatIsNotUtf8IsTheWritersError) {
  // The bytes 0xff and 0xfe never occur in UTF-8, and the writer reports that through its result.
  EXPECT_FALSE(popup_payload_write(text_popup_payload("x", "\xff\xfe")).has_value());
}

}  // namespace
}  // namespace orb::gui::popups
