// The signaling texts this device sends and the records it reads, as exact texts.
#include "orb/mesh/signaling/messages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "discovery_fixture.h"
#include "orb/crypto/labels.h"
#include "orb/mesh/signaling/client.h"
#include "orb/proto/base64.h"
#include "orb/proto/json_reader.h"

namespace orb::mesh {
namespace {

using proto::JsonValue;

// A text that does not parse is recorded as a failure and replaced by a default value, so the
// caller goes on. ASSERT_TRUE cannot be used here, since it returns without a value and works only
// in functions that return void.
JsonValue parsed(std::string_view text) {
  auto value = proto::parse_json_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JsonValue();
}

// The number 7 gives an id of sixteen 07 bytes, which kIdText spells out by hand. If one changes,
// the other has to change with it, and so does "Desk" in the expected register texts.
const auto kIdentity = testing::test_identity(7, "Desk");
const std::string kIdText = "07070707-0707-0707-0707-070707070707";

std::string key_text() { return proto::base64_standard(kIdentity.public_key()); }

// Whole texts are compared, so the order of the members counts: they stand alphabetically, from
// "app" to "visibility". Optional members are left out rather than sent as null, and "available"
// appears only when it is false.
TEST(SignalingRegister, MembersInKeyOrderWithOnlyThoseGiven) {
  const auto v4 = boost::asio::ip::make_address("198.18.0.11");
  const auto v6 = boost::asio::ip::make_address("fd00::11");
  // The key is three bytes so that its base64 is the short "AQID" in the expected text. The paired
  // id is the device's own, which lets the row reuse kIdText.
  const PairedKey paired{kIdentity.id, {1, 2, 3}};
  // Both fragments end in a comma, so they can only be followed by another member. They are kept
  // apart because "device_type" sorts between "device_id" and "display_name" in the second row.
  const std::string id = R"("device_id":")" + kIdText + R"(",)";
  const std::string name = R"("display_name":"Desk",)";
  const std::string base = id + name;
  const struct {
    const char* name;
    // Filled by position: paired keys, QUIC, token, available, visibility, device type, app, port.
    // Two of them are plain booleans, so swapping QUIC and available would still compile.
    SignalingRegisterInputs inputs;
    // "transfer_addrs" needs both a port and at least one address. The first row has an address
    // and no port, the last a port and no address, and neither text has the member. With port
    // 5000, fd00::11 becomes "[fd00::11]:5000", so that the port can be told from the address.
    std::vector<boost::asio::ip::address> addresses;
    std::string text;
  } cases[] = {
      {"no options: exactly seven members", {}, {v4},
       "{" + base + R"("paired":[],"platform":"linux","public_key":")" + key_text() +
           R"(","quic":false,"type":"register"})"},
      {"unavailable, token, visibility, type, app, QUIC",
       {{paired}, true, "tok", false, "everyone", "laptop", "cli", std::nullopt},
       {},
       R"({"app":"cli","available":false,)" + id + R"("device_type":"laptop",)" + name +
           R"("paired":[{"device_id":")" + kIdText +
           R"(","public_key":"AQID"}],"platform":"linux","public_key":")" + key_text() +
           R"(","quic":true,"token":"tok","type":"register","visibility":"everyone"})"},
      {"a port and both families, IPv6 bracketed",
       {{}, false, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, 5000},
       {v4, v6},
       "{" + base + R"("paired":[],"platform":"linux","public_key":")" + key_text() +
           R"(","quic":false,"transfer_addrs":["198.18.0.11:5000","[fd00::11]:5000"],"type":"register"})"},
      {"a port without addresses: no transfer_addrs",
       {{}, false, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, 5000},
       {},
       "{" + base + R"("paired":[],"platform":"linux","public_key":")" + key_text() +
           R"(","quic":false,"type":"register"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signaling_register_message(kIdentity, c.inputs, c.addresses), c.text);
  }
  // The device id's hyphenated lower-case form whatever it was read from.
  EXPECT_EQ(parsed(signaling_register_message(kIdentity, {}, {})).find("device_id")->as_string()->size(),
            36u);
  EXPECT_EQ(kSignalingPingText, R"({"type":"ping"})");
  EXPECT_EQ(kSignalingPingText.size(), 15u);
}

// Checks a signature with OpenSSL directly, so the tests do not depend on the project's own
// signing code being consistent with itself. The key has to be the 32 raw bytes of an Ed25519
// public key.
bool ed25519_verifies(std::span<const std::uint8_t, 32> key, const std::vector<std::uint8_t>& message,
                      const std::vector<std::uint8_t>& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in with
  // one call because OpenSSL has no piecewise form for it. Success is exactly 1: a mismatch gives
  // 0 and other errors may be negative, which a plain truth test would take for success. The
  // result is kept first so that both objects are freed either way.
  const bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(context, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return ok;
}

// Both proofs are rebuilt from their parts and verified with the public key. Since the same key
// and challenge serve for both, the label alone keeps a possession proof and a net_observe header
// apart.
TEST(SignalingProofs, SignTheLabelFollowedByTheChallenge) {
  const std::vector<std::uint8_t> challenge{9, 8, 7, 6, 5};
  const auto proof = parsed(signaling_possession_proof(kIdentity.signing_key, challenge));
  EXPECT_EQ(*proof.find("type")->as_string(), "prove_possession");
  const auto& signature_text = *proof.find("signature")->as_string();
  // An Ed25519 signature has 64 bytes, which is 21 groups of three and one byte over. That makes
  // 22 groups of four characters, 88 with the padding.
  EXPECT_EQ(signature_text.size(), 88u);
  auto signature = proto::base64_standard_decode(signature_text);
  ASSERT_TRUE(signature);
  // The signed bytes are the label with the challenge directly behind it, with no separator or
  // length between them. Any change to that layout breaks verification at the server.
  std::vector<std::uint8_t> signed_bytes(crypto::labels::kSignalingPossession.begin(),
                                         crypto::labels::kSignalingPossession.end());
  signed_bytes.insert(signed_bytes.end(), challenge.begin(), challenge.end());
  EXPECT_TRUE(ed25519_verifies(kIdentity.public_key(), signed_bytes, *signature));

  const auto header = net_observe_header_value(kIdentity.id, kIdentity.signing_key, challenge);
  // The header is the 36-character id, a colon and the base64 signature, so the signature starts
  // at 37. The assertion is fatal because substr(37) throws on a text shorter than that.
  ASSERT_EQ(header.substr(0, 37), kIdText + ":");
  auto observed = proto::base64_standard_decode(header.substr(37));
  ASSERT_TRUE(observed);
  std::vector<std::uint8_t> observed_bytes(crypto::labels::kNetObserve.begin(),
                                           crypto::labels::kNetObserve.end());
  observed_bytes.insert(observed_bytes.end(), challenge.begin(), challenge.end());
  EXPECT_TRUE(ed25519_verifies(kIdentity.public_key(), observed_bytes, *observed));
  // The two labels never sign the same bytes.
  EXPECT_FALSE(ed25519_verifies(kIdentity.public_key(), signed_bytes, *observed));
}

// Upper case, no hyphens, braces and the urn:uuid: prefix are all accepted, and each comes back as
// the same text. The first rejected row is one digit short in its last group.
TEST(SignalingUuids, EveryStandardFormReadsAndWritesBackHyphenatedLowerCase) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"0a0b0c0d-0e0f-1011-1213-141516171819", true},
      {"0A0B0C0D-0E0F-1011-1213-141516171819", true},
      {"0a0b0c0d0e0f10111213141516171819", true},
      {"{0a0b0c0d-0e0f-1011-1213-141516171819}", true},
      {"urn:uuid:0a0b0c0d-0e0f-1011-1213-141516171819", true},
      {"0a0b0c0d-0e0f-1011-1213-14151617181", false},
      {"device-1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The id is wrapped in a message because the function under test reads a named member. An
    // empty string is a member that is present but holds no UUID, and gives no id.
    JsonValue::Object message{{"device_id", JsonValue(c.text)}};
    const auto id = signaling_uuid_member(JsonValue(message), "device_id");
    // Fatal, so a row with the wrong outcome ends the test here. The check below then runs just
    // for the accepted forms.
    ASSERT_EQ(id.has_value(), c.accepted);
    if (id) {
      EXPECT_EQ(proto::uuid_to_string(*id), "0a0b0c0d-0e0f-1011-1213-141516171819");
    }
  }
}

// Only a valid "device_id" is required. Any other member that is missing or has the wrong type
// falls back to its default: an empty name, no key, no addresses, false for own_device and quic,
// true for available. So "available":"no" still gives an available peer, because the string is not
// a boolean.
TEST(SignalingRecords, PeerOnlineDefaultsAndKeepsWhatDoesNotParse) {
  const std::string id = R"("device_id":")" + kIdText + R"(")";
  const struct {
    const char* name;
    std::string text;
    std::optional<SignalingPeer> peer;
  } cases[] = {
      {"only an id", "{" + id + "}", SignalingPeer{kIdentity.id, "", std::nullopt, {}, false,
                                                   std::nullopt, std::nullopt, false, true}},
      {"every member",
       "{" + id + R"(,"display_name":"Phone","public_key":"AQID","transfer_addrs":["1.2.3.4:5",7,"x"],)"
                  R"("own_device":true,"platform":"linux","device_type":"phone","quic":true,"available":false})",
       SignalingPeer{kIdentity.id, "Phone", std::vector<std::uint8_t>{1, 2, 3}, {"1.2.3.4:5", "x"}, true,
                     "linux", "phone", true, false}},
      {"a key that is no base64 is no key; wrong types count as missing",
       "{" + id + R"(,"public_key":"AQI","display_name":5,"quic":"yes","available":"no"})",
       SignalingPeer{kIdentity.id, "", std::nullopt, {}, false, std::nullopt, std::nullopt, false, true}},
      {"no id", R"({"display_name":"Phone"})", std::nullopt},
      {"an id that is no UUID", R"({"device_id":"phone"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signaling_parse_peer_online(parsed(c.text)), c.peer);
  }
}

// A pin peer is stricter than an online peer: without a usable key there is no peer at all. A key
// of the wrong type counts as missing, while a string that does not decode is reported with the
// decoder's own reason, here length 3 for "AQI".
TEST(SignalingRecords, PinPeerFaultsHaveTheirTexts) {
  const std::string id = R"("device_id":")" + kIdText + R"(")";
  const struct {
    const char* name;
    std::string text;
    std::string fault;  // empty: parses
    // "Unknown" stands in only for a name that is absent. A name sent as an empty string is kept
    // empty. Rows with a fault do not use this member.
    std::string display_name;
  } cases[] = {
      {"no name is Unknown", "{" + id + R"(,"public_key":"AQID"})", "", "Unknown"},
      {"an empty name stays empty", "{" + id + R"(,"public_key":"AQID","display_name":""})", "", ""},
      {"no id", R"({"public_key":"AQID"})", "server error: missing device_id in peer", ""},
      {"a key that is a number", "{" + id + R"(,"public_key":5})", "server error: missing public_key in peer", ""},
      {"a key that is no base64", "{" + id + R"(,"public_key":"AQI"})",
       "server error: invalid public_key base64: invalid length 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = signaling_parse_pin_peer(parsed(c.text));
    if (c.fault.empty()) {
      // Fatal, because the lines below look into the peer. The other branch needs the same care
      // before it asks for the error.
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->display_name, c.display_name);
      EXPECT_EQ(peer->public_key, (std::vector<std::uint8_t>{1, 2, 3}));
    } else {
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error().display(), c.fault);
    }
  }
}

TEST(SignalingOrigins, FromEverySchemeAndNone) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"wss://api.example.test/ws", "https://api.example.test"},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"https://api.example.test/a/b", "https://api.example.test"},
      {"http://10.0.0.1:80/", "http://10.0.0.1:80"},
      {"10.0.0.1:9000/ws", "https://10.0.0.1:9000"},
      {"WSS://api.example.test/ws", "https://WSS:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(http_origin_from_url(c.url), c.origin);
  }
}

}  // namespace
}  // namespace orb::mesh
