// The identity record read over Bluetooth LE: its exact bytes as written, and how a
// peer's record decodes or is refused.
#include "orb/mesh/discovery/ble/identity_payload.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace orb::mesh::ble {
namespace {

// Runs identity_payload_write and identity_payload_decode on small hand-written records and
// compares exact bytes, fields and error texts. The tests share one id and two base64 keys;
// decode_with wraps the member under test in a valid record, and bytes_of turns text into the
// vector the decoder takes. Two degrees of strictness run through the decode tests: an odd quic
// value or a key of the wrong length is read as absent, while broken JSON, a bad id or undecodable
// base64 refuses the whole record. Expected errors carry column numbers, so a change in the length
// of kId or in member order shifts them.
constexpr std::string_view kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// As long as kKey32 in text, 44 characters, because 31 = 10 * 3 + 1 bytes need two padding signs
// where 32 need one. The decoder therefore has to count decoded bytes, not characters.
constexpr std::string_view kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";

// The parse result is dereferenced unchecked, so kId must stay a valid UUID.
proto::Uuid test_id() { return *proto::uuid_parse(kId); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The bytes 0 to 31, which kKey32 encodes; the two must change together.
std::vector<std::uint8_t> key32() {
  std::vector<std::uint8_t> key(32);
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  return key;
}

// A record with a valid id and name and `member` (",\"pk\":…") after them.
tl::expected<IdentityPayload, DiscoveryError> decode_with(const std::string& member) {
  // An empty member gives the smallest valid record, just id and name.
  return identity_payload_decode(bytes_of(R"({"id":")" + std::string(kId) + R"(","name":"n")" + member + "}"));
}

TEST(IdentityPayloadWrite, CompactMembersInOrderWithOptionalOnesLeftOut) {
  // The four cases cover both states of pk and quic. A false quic is left out, not written as
  // another value. The last name holds a real quote and newline, while its expected raw string
  // holds the backslash escapes JSON requires.
  const struct {
    std::optional<std::string> pk;
    bool quic;
    std::string name;
    std::string expected;
  } cases[] = {
      {std::string(kKey32), true, "Desk",
       R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"Desk","pk":")" + std::string(kKey32) +
           R"(","quic":"1"})"},
      {std::string(kKey32), false, "Desk",
       R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"Desk","pk":")" + std::string(kKey32) +
           R"("})"},
      {std::nullopt, true, "Desk", R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"Desk","quic":"1"})"},
      {std::nullopt, false, "A \"q\"\n", R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"A \"q\"\n"})"},
  };
  for (const auto& c : cases) {
    const auto written = identity_payload_write(test_id(), c.name, c.pk, c.quic);
    EXPECT_EQ(std::string(written.begin(), written.end()), c.expected);
  }
}

TEST(IdentityPayloadWrite, ReadsBackToTheSameRecord) {
  const auto written = identity_payload_write(test_id(), "Laptop", std::string(kKey32), true);
  const auto decoded = identity_payload_decode(written);
  ASSERT_TRUE(decoded) << decoded.error().display();
  // The writer takes the key as base64 text and the decoder returns raw bytes, hence kKey32 going
  // in and key32() coming out.
  EXPECT_EQ(*decoded, (IdentityPayload{test_id(), "Laptop", key32(), true}));
}

// Values of another type, even an array or an object, count as false and leave the record
// readable. That is laxer than name and pk, where a number refuses the record.
TEST(IdentityPayloadDecode, QuicFlagIsTrueOnlyForTheStringOne) {
  const struct {
    std::string member;
    bool expected;
  } cases[] = {
      {R"(,"quic":"1")", true},   {R"(,"quic":true)", false}, {R"(,"quic":"01")", false},
      {R"(,"quic":1)", false},    {R"(,"quic":null)", false}, {R"(,"quic":["1"])", false},
      {R"(,"quic":{"a":1})", false}, {"", false},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_with(c.member);
    ASSERT_TRUE(decoded) << c.member << ": " << decoded.error().display();
    EXPECT_EQ(decoded->quic, c.expected) << c.member;
  }
}

// Valid base64 of the wrong length yields an empty key and a successful decode, the same result as
// a null or absent pk. Text that is not valid base64 is an error instead.
TEST(IdentityPayloadDecode, KeyIsKeptOnlyWhenItIsThirtyTwoBytes) {
  const struct {
    std::string member;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {R"(,"pk":")" + std::string(kKey32) + "\"", key32()},
      {R"(,"pk":")" + std::string(kKey31) + "\"", {}},
      {R"(,"pk":"")", {}},
      {R"(,"pk":null)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_with(c.member);
    ASSERT_TRUE(decoded) << c.member << ": " << decoded.error().display();
    EXPECT_EQ(decoded->public_key, c.expected) << c.member;
  }
}

TEST(IdentityPayloadDecode, IdIsReadInEveryUuidForm) {
  const char* forms[] = {
      "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
      "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
      "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
      "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
  };
  for (const char* form : forms) {
    const auto text = std::string(R"({"id":")") + form + R"(","name":"n"})";
    const auto decoded = identity_payload_decode(bytes_of(text));
    ASSERT_TRUE(decoded) << form << ": " << decoded.error().display();
    // Parsed ids are compared, so letter case, hyphens, braces and the urn prefix leave no trace.
    EXPECT_EQ(decoded->id, test_id()) << form;
  }
}

TEST(IdentityPayloadDecode, RefusesWithTheTextOfWhatIsWrong) {
  // This member is 43 characters, so with the opening brace it ends at column 44. A closing brace
  // comes at 45, where a missing name is reported; a value of 7 for name sits at 53.
  const std::string id = R"("id":")" + std::string(kId) + "\"";
  const struct {
    std::string text;
    // A repeated field is reported at the colon after its second name: a second id right after the
    // first occupies columns 46 to 49, giving 50.
    std::string expected;
  } cases[] = {
      {"{" + id + R"(,"name":"n"} x)", "invalid BLE identity JSON: trailing characters at line 1 column 58"},
      {"{" + id + R"(,"name":"n"} )", ""},
      {"{" + id + R"(,"name":"n","name":"m"})", "invalid BLE identity JSON: duplicate field `name` at line 1 column 63"},
      {"{" + id + "," + id + R"(,"name":"n"})", "invalid BLE identity JSON: duplicate field `id` at line 1 column 50"},
      {"{" + id + R"(,"name":"n","pk":null,"pk":null})", "invalid BLE identity JSON: duplicate field `pk` at line 1 column 71"},
      {"{" + id + R"(,"name":"n","quic":"1","quic":"1"})", "invalid BLE identity JSON: duplicate field `quic` at line 1 column 74"},
      {"{" + id + "}", "invalid BLE identity JSON: missing field `name` at line 1 column 45"},
      {R"({"name":"n"})", "invalid BLE identity JSON: missing field `id` at line 1 column 12"},
      {"{" + id + R"(,"name":7})", "invalid BLE identity JSON: invalid type: integer `7`, expected a string at line 1 column 53"},
      {"{" + id + R"(,"name":"n","pk":5})", "invalid BLE identity JSON: invalid type: integer `5`, expected a string at line 1 column 62"},
      {R"(["x"])", "invalid BLE identity JSON: invalid type: sequence, expected a map at line 1 column 0"},
      {"", "invalid BLE identity JSON: EOF while parsing a value at line 1 column 0"},
      {"{" + id + R"(,"name":"n","pk":"abc"})", "invalid base64 in BLE pk: invalid length 3"},
      {"{" + id + R"(,"name":"n","pk":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})", "invalid base64 in BLE pk: invalid length 43"},
      {R"({"id":"not-a-uuid","name":"n"})", "invalid BLE identity id: invalid character: found `n` at 0"},
      {R"({"id":"","name":"n"})", "invalid BLE identity id: invalid length: found 0"},
  };
  for (const auto& c : cases) {
    const auto decoded = identity_payload_decode(bytes_of(c.text));
    // No expected text marks a record that must decode: a space after the closing brace is
    // allowed, an x there is not. There is no error to inspect, so the loop moves on.
    if (c.expected.empty()) {
      EXPECT_TRUE(decoded) << c.text;
      continue;
    }
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind(), DiscoveryError::Kind::Parse);
    EXPECT_EQ(decoded.error().detail(), c.expected) << c.text;
  }
}

TEST(IdentityPayloadDecode, UnknownMembersAreSkipped) {
  // Unknown members stand both before and after the known ones, and the first is nested, so a
  // whole value has to be skipped, not one token.
  const auto text = R"({"v":[1,{"x":null}],"id":")" + std::string(kId) + R"(","name":"n","extra":"e"})";
  const auto decoded = identity_payload_decode(bytes_of(text));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->display_name, "n");
}

}  // namespace
}  // namespace orb::mesh::ble
