/*
 * Feeds JSON text to the account record decoders and compares the decoded values, or the exact
 * error text, with what is expected. The first two tests run the list readers on a JsonReader they
 * create themselves. The last is a table: decode_as picks a whole-body decoder by record name, and
 * outcome_of folds success or failure into one string, so a single loop can check every row.
 * Errors are compared in two forms: display() includes the line and column, while reason leaves
 * them out.
 */
#include "orb/proto/account_records.h"

#include <gtest/gtest.h>

namespace orb::proto {
namespace {

// Lower case with hyphens is the form uuid_to_string gives back, so outcomes can be compared with
// this text directly. The columns expected in the contact list cases count on its 36 characters; a
// value of another length would shift them.
const std::string A = "6f1c9a52-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

// Reads only the list and does not call finish(), so these cases say nothing about text left after
// the closing bracket. The count is always followed by the plural word, hence "1 contacts".
std::string contacts_outcome(const std::string& text) {
  JsonReader reader(text);
  auto list = contact_info_list_json_read(reader);
  if (!list) return list.error().display();
  return std::to_string(list->size()) + " contacts";
}

TEST(AccountRecords, ContactListsFromText) {
  const std::string contact = R"({"contact_user_id":")" + A + R"(","email":"a@b.c","auto_trust":true})";
  // Columns count the characters consumed when the fault is noticed. A missing member is noticed
  // at the object's closing brace: 21 characters up to the opening quote of the id, 36 for the id
  // and 14 more through the brace give 71. The trailing comma is noticed at the bracket after it:
  // 1 for the opening bracket, 92 for the contact, then the comma and the bracket give 95. A wrong
  // outer type is reported before anything is consumed, hence column 0. A bad id is reported once
  // its closing quote has been read.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "0 contacts"},
      {" [" + contact + "," + contact + R"(,[")" + A + R"(","x",false]])", "3 contacts"},
      {R"([{"contact_user_id":")" + A + R"(","email":"e","auto_trust":false,"extra":[1]}])",
       "1 contacts"},
      {R"([{"contact_user_id":")" + A + R"(","email":"e"}])",
       "missing field `auto_trust` at line 1 column 71"},
      {"[" + contact + ",]", "trailing comma at line 1 column 95"},
      {R"({"contacts":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([["x"]])",
       "UUID parsing failed: invalid character: found `x` at 0 at line 1 column 5"},
      {R"([[")" + A + R"(","e"]])",
       "invalid length 2, expected struct ContactInfo with 3 elements at line 1 column 45"},
  };
  // The input is streamed into the message because the rows have no names, and EXPECT_EQ lets the
  // later rows run after a mismatch.
  for (const auto& [text, outcome] : cases) EXPECT_EQ(contacts_outcome(text), outcome) << text;
}

TEST(AccountRecords, DeviceListKeepsOrderAndStopsAtTheFirstBadDevice) {
  // The name is pasted into the JSON without escaping, so it must not contain quotes, backslashes
  // or control characters.
  const auto device = [](const std::string& name) {
    return R"({"id":")" + A + R"(","display_name":")" + name +
           R"(","platform":"linux","public_key":"k","app":"veltrino"})";
  };
  const std::string good_text = "[" + device("one") + "," + device("two") + "]";
  JsonReader good(good_text);
  auto devices = account_device_list_json_read(good);
  // The two assertions end the test early, since the index below is valid only with a decoded list
  // of at least two devices.
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].display_name, "two");
  // Reading the list must consume its closing bracket and nothing more, so that the caller can go
  // on with the same reader or, as here, find the end of the input.
  EXPECT_TRUE(good.finish().has_value()) << "the reader stands after the list";

  // The bad device stands between two good ones, so the whole read has to fail; the first device
  // is not returned as a partial list. The bad one lacks four of the five members the others
  // carry, and the error names id.
  const std::string bad_text =
      "[" + device("one") + R"(,{"display_name":"x"},)" + device("three") + "]";
  JsonReader bad(bad_text);
  auto failed = account_device_list_json_read(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason, "missing field `id`");
}

// What a body decodes to as one record: "ok" and the values that tell records apart, or
// the decoder's reason.
template <class Record>
std::string outcome_of(const Decoded<Record>& decoded, std::string (*describe)(const Record&)) {
  // Only the reason is compared, so rows in the table need no column arithmetic when their text
  // changes.
  if (!decoded) return decoded.error().reason;
  return "ok " + describe(*decoded);
}

// Each branch shows just enough members to tell a right decode from a wrong one, such as two
// tokens that would reveal a swap. A name that matches no branch falls through to ErrorBody at the
// end, so a new record needs its own branch before that return.
std::string decode_as(std::string_view record, const std::string& body) {
  if (record == "AuthResponse") {
    // The record type is spelled out because a lambda does not match a function pointer parameter
    // during template deduction. With the type fixed, the lambda converts implicitly, which works
    // only while it captures nothing.
    return outcome_of<AuthResponse>(auth_response_from_body(body), [](const AuthResponse& r) {
      return r.access_token + " " + r.refresh_token + " " + uuid_to_string(r.user_id);
    });
  }
  if (record == "TokenResponse") {
    return outcome_of<TokenResponse>(token_response_from_body(body), [](const TokenResponse& r) {
      return r.access_token + " " + r.refresh_token;
    });
  }
  if (record == "ServerDeviceInfo") {
    return outcome_of<ServerDeviceInfo>(
        server_device_info_from_body(body),
        [](const ServerDeviceInfo& r) { return r.display_name + " " + r.app; });
  }
  if (record == "DeviceListResponse") {
    return outcome_of<DeviceListResponse>(
        device_list_response_from_body(body),
        [](const DeviceListResponse& r) { return std::to_string(r.devices.size()); });
  }
  if (record == "DeviceOwnerBody") {
    return outcome_of<DeviceOwnerBody>(device_owner_body_from_body(body), [](const DeviceOwnerBody& r) {
      // The id is optional after decoding: null gives an empty value, shown as "none", whereas an
      // absent member is an error and never gets here.
      return r.user_id ? uuid_to_string(*r.user_id) : std::string("none");
    });
  }
  if (record == "ContactInfo") {
    return outcome_of<ContactInfo>(contact_info_from_body(body), [](const ContactInfo& r) {
      return r.email + (r.auto_trust ? " trusted" : " untrusted");
    });
  }
  if (record == "ContactListResponse") {
    return outcome_of<ContactListResponse>(
        contact_list_response_from_body(body),
        [](const ContactListResponse& r) { return std::to_string(r.contacts.size()); });
  }
  if (record == "SearchResult") {
    return outcome_of<SearchResult>(search_result_from_body(body), [](const SearchResult& r) {
      return uuid_to_string(r.user_id) + " " + r.email;
    });
  }
  if (record == "DiagUploadResponse") {
    return outcome_of<DiagUploadResponse>(diag_upload_response_from_body(body),
                                          [](const DiagUploadResponse& r) { return r.report_id; });
  }
  // The message is the same optional member whichever of its two names the body used, so the
  // outcome does not show which name was read.
  return outcome_of<ErrorBody>(error_body_from_body(body), [](const ErrorBody& r) {
    return r.message ? *r.message : std::string("none");
  });
}

TEST(AccountRecords, EveryReplyRecordDecodesByTheSameRules) {
  // Shared by the single device row and by two device list rows; in the second of those it comes
  // before a device without app, so the list must fail on a later element.
  const std::string device = R"({"id":")" + A +
                             R"(","display_name":"Desk","platform":"linux","public_key":"k","app":"share"})";
  const struct {
    // Must be spelled exactly as in decode_as.
    std::string_view record;
    // Array bodies fill the members by position, in the order shown by the rows that succeed, so
    // every position has to be present. That is why an empty object is a valid ErrorBody while an
    // empty array is not.
    std::string body;
    // Too few and too many array elements fail differently. For TokenResponse, which has two
    // members, one element gives "invalid length 1", while with three the record is already full
    // after the second and the leftover is reported as "trailing characters". Text after a
    // complete object gets that same reason, though trailing whitespace is accepted.
    std::string outcome;
  } cases[] = {
      // Object and array forms, unknown members skipped whatever they hold.
      {"AuthResponse", R"({"access_token":"a","refresh_token":"r","user_id":")" + A + R"("})",
       "ok a r " + A},
      {"AuthResponse",
       R"({"extra":{"x":[1,{"y":null}]},"user_id":")" + A + R"(","refresh_token":"r","access_token":"a"})",
       "ok a r " + A},
      {"AuthResponse", R"(["a","r",")" + A + R"("])", "ok a r " + A},
      {"AuthResponse", R"({"access_token":"a","refresh_token":"r"})", "missing field `user_id`"},
      {"AuthResponse", R"(["a","r"])", "invalid length 2, expected struct AuthResponse with 3 elements"},
      {"AuthResponse", R"({"access_token":"a","refresh_token":"r","user_id":7})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      // The four UUID forms give one id.
      {"SearchResult", R"({"user_id":"6f1c9a523b4d4e8f9a0b1c2d3e4f5a6b","email":"e"})", "ok " + A + " e"},
      {"SearchResult", R"({"user_id":"{)" + A + R"(}","email":"e"})", "ok " + A + " e"},
      {"SearchResult", R"({"user_id":"urn:uuid:)" + A + R"(","email":"e"})", "ok " + A + " e"},
      {"SearchResult", R"({"user_id":"6F1C9A52-3B4D-4E8F-9A0B-1C2D3E4F5A6B","email":"e"})",
       "ok " + A + " e"},
      {"SearchResult", R"([")" + A + R"("])", "invalid length 1, expected struct SearchResult with 2 elements"},
      {"TokenResponse", R"(["a","r"])", "ok a r"},
      {"TokenResponse", R"(["a"])", "invalid length 1, expected struct TokenResponse with 2 elements"},
      {"TokenResponse", R"(["a","r","x"])", "trailing characters"},
      {"TokenResponse", R"({"access_token":"a"})", "missing field `refresh_token`"},
      {"TokenResponse", R"({"access_token":"a","refresh_token":"r","refresh_token":"s"})",
       "duplicate field `refresh_token`"},
      {"TokenResponse", R"({"access_token":null,"refresh_token":"r"})",
       "invalid type: null, expected a string"},
      {"TokenResponse", R"("a")", "invalid type: string \"a\", expected struct TokenResponse"},
      {"ServerDeviceInfo", device, "ok Desk share"},
      {"ServerDeviceInfo", R"([")" + A + R"(","Desk","linux","k"])",
       "invalid length 4, expected struct ServerDeviceInfo with 5 elements"},
      {"DeviceListResponse", R"({"devices":[]})", "ok 0"},
      {"DeviceListResponse", R"({"devices":[)" + device + "," + device + "]}", "ok 2"},
      {"DeviceListResponse", R"([[]])", "ok 0"},
      {"DeviceListResponse", "[]", "invalid length 0, expected struct DeviceListResponse with 1 element"},
      {"DeviceListResponse", "{}", "missing field `devices`"},
      {"DeviceListResponse",
       R"({"devices":[)" + device + R"(,{"id":")" + A +
           R"(","display_name":"D","platform":"linux","public_key":"k"}]})",
       "missing field `app`"},
      // The owner must be named; null is no owner.
      {"DeviceOwnerBody", R"({"user_id":")" + A + R"("})", "ok " + A},
      {"DeviceOwnerBody", R"({"user_id":null})", "ok none"},
      {"DeviceOwnerBody", R"([null])", "ok none"},
      {"DeviceOwnerBody", "{}", "missing field `user_id`"},
      {"DeviceOwnerBody", R"({"user_id":"nobody"})",
       "UUID parsing failed: invalid character: found `n` at 0"},
      {"ContactInfo", R"({"contact_user_id":")" + A + R"(","email":"e","auto_trust":true})", "ok e trusted"},
      {"ContactInfo", R"({"contact_user_id":")" + A + R"(","email":"e","auto_trust":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"ContactInfo", R"({"contact_user_id":")" + A + R"(","email":"e","auto_trust":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"ContactListResponse", R"({"contacts":[]})", "ok 0"},
      {"ContactListResponse", R"({"contacts":[[")" + A + R"(","e",false]]})", "ok 1"},
      {"ContactListResponse", R"({"contacts":{}})", "invalid type: map, expected a sequence"},
      {"DiagUploadResponse", "{\"report_id\":\"r-1\"} \t\r\n", "ok r-1"},
      {"DiagUploadResponse", R"({"report_id":"r-1"}x)", "trailing characters"},
      {"DiagUploadResponse", R"(["r-1"])", "ok r-1"},
      {"DiagUploadResponse", R"(["r-1","r-2"])", "trailing characters"},
      {"DiagUploadResponse", "", "EOF while parsing a value"},
      {"DiagUploadResponse", "null", "invalid type: null, expected struct DiagUploadResponse"},
      // Either name fills the one member; both is a duplicate; null or absent is none.
      {"ErrorBody", R"({"message":"m"})", "ok m"},
      {"ErrorBody", R"({"error":"e"})", "ok e"},
      {"ErrorBody", R"({"message":null})", "ok none"},
      {"ErrorBody", "{}", "ok none"},
      {"ErrorBody", R"({"detail":"d","code":[1]})", "ok none"},
      {"ErrorBody", R"({"message":"m","error":"e"})", "duplicate field `message`"},
      {"ErrorBody", R"({"message":5})", "invalid type: integer `5`, expected a string"},
      {"ErrorBody", R"(["m"])", "ok m"},
      {"ErrorBody", "[]", "invalid length 0, expected struct ErrorBody with 1 element"},
      {"ErrorBody", "<html>oops</html>", "expected value"},
  };
  for (const auto& c : cases) {
    // Both the record and the body are printed, as several records share similar bodies and
    // reasons.
    EXPECT_EQ(decode_as(c.record, c.body), c.outcome) << c.record << " " << c.body;
  }
}

}  // namespace
}  // namespace orb::proto
