// The account client against the HTTP test server on loopback (and, for the refusal of
// plaintext, on a test LAN device, so a client that failed to refuse still reached
// nothing outside the test's namespaces).
#include "orb/account/account_client.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "orb/proto/base64.h"

#include "orb/log/capture_sink.h"
#include "support/loopback_port.h"
#include "support/namespace_io_thread.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"
#include "support/test_lan.h"

namespace orb::account {
namespace {

using test::AccountState;
using test::HttpRequest;
using test::HttpResponse;
using test::TestHttpServer;

// Serves as a user id in some tests and as a device id in others. It is lower case because
// formatted ids are compared with it character by character.
constexpr std::string_view kUserId = "6f1c9a52-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

// The test thread starts each coroutine on `io`, the blocking HTTP work runs on `pool`, and
// `server` answers from `state`. The tests and the server share `state`, so a test takes its mutex
// for direct access to the fields and lets it go before the next request.
class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto io_thread = test::NamespaceIoThread::start(test::kOwnNetworkNamespace);
    // A failed ASSERT leaves SetUp at once, so the dereference below is not reached, and the test
    // framework then skips the test body.
    ASSERT_TRUE(io_thread) << io_thread.error();
    io = std::move(*io_thread);
    // Only the address is given here; clients learn the port from server->url().
    auto started = TestHttpServer::start({"127.0.0.1"}, routes());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  // The routes share `state`, which lets a test change the answers while the server is running.
  test::HttpHandler routes() { return test::account_service_routes(state); }

  // An empty base_url means the test server's own, so a client whose base really is empty has to
  // be constructed directly.
  AccountClient client(std::string base_url = {}, AccountLimits limits = {}) {
    return AccountClient(base_url.empty() ? server->url() : base_url, pool, http::system_resolve,
                         limits);
  }

  // Runs one coroutine on the I/O thread and hands its result back to the test.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return io->run(std::move(body));
  }

  // A session the service knows: the tokens of one refresh.
  TokenResponse signed_in() {
    // Goes through a real refresh, so the access token is one the service issued. This leaves a
    // request in state->requests, which is why tests that sign in look at the last entry or select
    // by path.
    auto tokens = run(account_refresh_tokens(client(), state->add_session("user-1")));
    // EXPECT is used because ASSERT cannot return from a function with a value. The streamed text
    // is evaluated only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(tokens) << tokens.error().display();
    return tokens ? *tokens : TokenResponse{};
  }

  // Members are destroyed in reverse order: the pool first, then the server, the I/O thread and
  // this state last.
  std::shared_ptr<AccountState> state = std::make_shared<AccountState>();
  std::unique_ptr<test::NamespaceIoThread> io;
  std::unique_ptr<TestHttpServer> server;
  // Joined first: a job that has just finished may still be waking its task on `io`.
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
};

// A refresh token works once: the first call trades it for a new pair, and the second call with
// the same token gets a 401. Between the two, the exact request is checked.
TEST_F(AccountClientTest, RefreshSwapsTheTokensAndTheOldOneIsRejected) {
  const auto old_refresh = state->add_session("user-1");
  auto tokens = run(account_refresh_tokens(client(), old_refresh));
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_NE(tokens->refresh_token, old_refresh);
  {
    // The block ends the lock before the next request is made.
    std::lock_guard lock(state->mutex);
    ASSERT_EQ(state->requests.size(), 1u);
    const auto& sent = state->requests.front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/auth/refresh");
    // Compared as a whole string, so added whitespace or another member would fail the test too.
    EXPECT_EQ(sent.body, "{\"refresh_token\":\"" + old_refresh + "\"}");
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    // The refresh token travels in the body only; there is no access token to send at this point.
    EXPECT_FALSE(sent.headers.contains("authorization"));
  }

  auto again = run(account_refresh_tokens(client(), old_refresh));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AccountError::server(401, "invalid refresh token"));
  // A 401 counts as a rejection of the token. The table in the next test adds 403, and shows that
  // 400, 404 and the 5xx statuses used there do not.
  EXPECT_TRUE(again.error().is_rejection());
  EXPECT_EQ(again.error().display(), "server error (401): invalid refresh token");
  EXPECT_EQ(again.error().debug(), "Server { status: 401, message: \"invalid refresh token\" }");
}

TEST_F(AccountClientTest, RefreshFailures) {
  // Rows with a status test the message taken from a failure body. Rows without one keep the
  // success status and replace only the body, so they test the record decoder. In the bare
  // `access_token` row the object is 20 characters long, and the missing field is reported at its
  // closing brace, column 20.
  const struct {
    std::optional<unsigned> status;
    std::string body;
    // Empty means the call must succeed, as for ["a","b"], where the fields are given by position.
    std::string display;
    // Whether the failure means that the token itself was turned down, as opposed to a fault of
    // the service or the request.
    bool rejection;
  } cases[] = {
      {500, R"({"message":"database down"})", "server error (500): database down", false},
      {500, "<html>oops</html>", "server error (500): unknown error", false},
      {403, R"({"error":"account locked"})", "server error (403): account locked", true},
      {502, R"({"message":null})", "server error (502): unknown error", false},
      {503, R"({"message":"a","error":"b"})", "server error (503): unknown error", false},
      {404, R"({"message":5})", "server error (404): unknown error", false},
      {400, R"(["in an array"])", "server error (400): in an array", false},
      {400, "", "server error (400): unknown error", false},
      {std::nullopt, "not json", "HTTP error: expected ident at line 1 column 2", false},
      {std::nullopt, R"({"access_token":"a"})",
       "HTTP error: missing field `refresh_token` at line 1 column 20", false},
      {std::nullopt, R"(["a","b"])", "", false},
      {std::nullopt, R"({"access_token":"a","refresh_token":"b"} x)",
       "HTTP error: trailing characters at line 1 column 42", false},
  };
  for (const auto& c : cases) {
    {
      // Both fields are set on each pass, so nothing forced by the previous row remains.
      std::lock_guard lock(state->mutex);
      state->forced_status = c.status;
      state->forced_body = c.body;
    }
    // The token can be any text, since the reply is forced.
    auto outcome = run(account_refresh_tokens(client(), "anything"));
    if (c.display.empty()) {
      EXPECT_TRUE(outcome) << c.body;
      continue;
    }
    ASSERT_FALSE(outcome) << c.body;
    EXPECT_EQ(outcome.error().display(), c.display) << c.body;
    EXPECT_EQ(outcome.error().is_rejection(), c.rejection) << c.body;
  }
}

// Three ways to get no reply, each of which must end as an Http error instead of an exception or a
// Server error.
TEST_F(AccountClientTest, AnUnreachableServerIsAnHttpError) {
  const auto port = test::closed_loopback_port();
  ASSERT_TRUE(port) << port.error();
  // A port nobody listens on, a text that is no URL, and an empty base, which leaves just
  // "/auth/refresh" as the whole address.
  const std::string bases[] = {"http://127.0.0.1:" + std::to_string(*port), "not a url", ""};
  for (const auto& base : bases) {
    // Constructed directly because the client() helper would replace the empty base with the
    // server's URL.
    AccountClient unreachable(base, pool);
    auto outcome = run(account_refresh_tokens(unreachable, "refresh"));
    ASSERT_FALSE(outcome) << base;
    EXPECT_EQ(outcome.error().kind, AccountError::Kind::Http) << base;
    // Only the prefix is compared, as the rest of the text depends on how the request failed.
    EXPECT_TRUE(outcome.error().display().starts_with("HTTP error: ")) << outcome.error().display();
    // A lost connection says nothing about the token, so it must not look like a reason to discard
    // it.
    EXPECT_FALSE(outcome.error().is_rejection());
  }
}

TEST_F(AccountClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  // Three slashes, so a trim that removed just one would be noticed.
  EXPECT_EQ(client(server->url() + "///").base_url(), server->url());
  auto tokens = run(account_refresh_tokens(client(server->url() + "//"), state->add_session("u")));
  ASSERT_TRUE(tokens) << tokens.error().display();
  std::lock_guard lock(state->mutex);
  // Without the trim, the two slashes of the base and the one of the path would give
  // "///auth/refresh".
  EXPECT_EQ(state->requests.back().target, "/auth/refresh");
}

TEST_F(AccountClientTest, ContactsNeedTheIssuedAccessToken) {
  {
    std::lock_guard lock(state->mutex);
    // The first contact is an object and the second an array holding id, email and auto_trust in
    // that order. The decoder has to accept both forms in one list.
    state->contacts_json = std::string(R"([{"contact_user_id":")") + std::string(kUserId) +
                           R"(","email":"a@example.org","auto_trust":true},[")" +
                           std::string(kUserId) + R"(","b@example.org",false]])";
  }
  const auto tokens = signed_in();
  auto contacts = run(account_list_contacts(client(), tokens.access_token));
  ASSERT_TRUE(contacts) << contacts.error().display();
  ASSERT_EQ(contacts->size(), 2u);
  // The id is turned back into text, which checks that parsing and formatting agree.
  EXPECT_EQ(proto::uuid_to_string((*contacts)[0].contact_user_id), kUserId);
  EXPECT_EQ((*contacts)[0].email, "a@example.org");
  EXPECT_TRUE((*contacts)[0].auto_trust);
  EXPECT_FALSE((*contacts)[1].auto_trust);
  {
    std::lock_guard lock(state->mutex);
    const auto& sent = state->requests.back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/contacts");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer " + tokens.access_token);
    // A GET request carries no body at all, not an empty JSON object.
    EXPECT_EQ(sent.body, "");
  }

  // The refresh token belongs to the same session but is not an access token, so the service must
  // refuse it here.
  auto refused = run(account_list_contacts(client(), tokens.refresh_token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AccountError::server(401, "invalid access token"));

  {
    std::lock_guard lock(state->mutex);
    // "x" is not a UUID. The reply is still a success by status, so the failure comes from
    // decoding.
    state->contacts_json = R"([{"contact_user_id":"x","email":"e","auto_trust":true}])";
  }
  auto bad = run(account_list_contacts(client(), tokens.access_token));
  ASSERT_FALSE(bad);
  // Kind Http, not Server: the status was fine and only the body could not be used.
  EXPECT_EQ(bad.error().kind, AccountError::Kind::Http);
}

TEST_F(AccountClientTest, RegisteringTheDeviceSendsItsRecordAndIgnoresTheReplyBody) {
  // The quotes in the display name check the escaping on the way out and, through the device list,
  // on the way back.
  const DeviceRegistration registration{"share", std::string(kUserId), "Desk \"one\"", "linux",
                                        "S2V5"};
  const auto tokens = signed_in();
  // Forces a reply for this one path. With both arguments none it removes the forced reply, so
  // later requests reach the service's own handler again.
  auto set_answer = [&](std::optional<unsigned> status, std::optional<std::string> body) {
    std::lock_guard lock(state->mutex);
    if (!status && !body) {
      state->forced_routes.erase("/auth/devices");
    } else {
      state->forced_routes["/auth/devices"] = test::ForcedAnswer{status, body};
    }
  };
  // None of the three bodies is a useful record, and one is not JSON. All must pass, because a
  // call that expects nothing does not decode a success body.
  for (const auto& [status, body] : std::vector<std::pair<unsigned, std::string>>{
           {200, "{\"ignored\":[1,2]}"}, {204, ""}, {201, "not json at all"}}) {
    set_answer(status, body);
    // The service never issued this token; it passes here only because the reply is forced.
    auto registered = run(account_register_device(client(), "access-xyz", registration));
    EXPECT_TRUE(registered) << status << " " << registered.error().display();
  }
  set_answer(409, R"({"message":"device already registered"})");
  // The body of a failure is still read, so the service's message reaches the error even for a
  // call without a record.
  auto conflict = run(account_register_device(client(), "access-xyz", registration));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), AccountError::server(409, "device already registered"));

  // Through the service itself the device joins the user's list.
  set_answer(std::nullopt, std::nullopt);
  ASSERT_TRUE(run(account_register_device(client(), tokens.access_token, registration)));
  auto listed = run(account_list_devices(client(), tokens.access_token));
  ASSERT_TRUE(listed) << listed.error().display();
  // Just one device, although three registrations succeeded earlier: the forced replies did not
  // add anything to the service's list.
  ASSERT_EQ(listed->devices.size(), 1u);
  EXPECT_EQ(listed->devices[0].display_name, "Desk \"one\"");
  EXPECT_EQ(listed->devices[0].public_key, "S2V5");

  // Selected by method and path, so the refresh made by signed_in and the GET of the device list
  // are left out.
  const auto sent = state->requests_to("POST", "/auth/devices");
  ASSERT_FALSE(sent.empty());
  // The first entry is from the forced loop. Its members stand in byte order of their names: app,
  // device_id, display_name, platform, public_key.
  EXPECT_EQ(sent.front().body, std::string(R"({"app":"share","device_id":")") +
                                   std::string(kUserId) +
                                   R"(","display_name":"Desk \"one\"","platform":"linux","public_key":"S2V5"})");
  // The made-up token appears because this is the first registration, not the later one with the
  // issued token.
  EXPECT_EQ(sent.front().headers.at("authorization"), "Bearer access-xyz");
  EXPECT_EQ(sent.front().headers.at("content-type"), "application/json");
}

// The owner lookups: an owner, null (no owner), 404 as a Server error the caller reads.
TEST_F(AccountClientTest, OwnerLookupsAnswerTheOwner) {
  const auto tokens = signed_in();
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  // Two fresh ids, of which only `desk` is given an owner, so a lookup of `cellar` has to fail.
  const auto desk = proto::uuid_new_v4();
  const auto cellar = proto::uuid_new_v4();
  {
    std::lock_guard lock(state->mutex);
    // The service state is keyed by the base64 text of the key, so the lookup succeeds only if the
    // client sends exactly that text.
    state->key_owners[proto::base64_standard(key)] = std::string(kUserId);
    state->device_owners[proto::uuid_to_string(desk)] = std::string(kUserId);
  }
  auto by_key = run(account_resolve_key_owner(client(), tokens.access_token, key));
  ASSERT_TRUE(by_key) << by_key.error().display();
  // value_or turns a missing owner into an id that fails the comparison, where dereferencing an
  // empty optional would be undefined.
  EXPECT_EQ(proto::uuid_to_string(by_key->user_id.value_or(proto::Uuid{})), kUserId);
  auto by_device = run(account_device_owner(client(), tokens.access_token, desk));
  ASSERT_TRUE(by_device) << by_device.error().display();
  EXPECT_EQ(proto::uuid_to_string(by_device->user_id.value_or(proto::Uuid{})), kUserId);
  auto nobody = run(account_device_owner(client(), tokens.access_token, cellar));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), AccountError::server(404, "no owner"));
  // The device has an owner, so this 401 can only come from the token.
  auto forged = run(account_device_owner(client(), "forged", desk));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), AccountError::server(401, "invalid access token"));
  {
    std::lock_guard lock(state->mutex);
    // The forced reply covers the path with any id and hides the owner that `desk` still has in
    // the state.
    state->forced_routes["/auth/devices/*"] = test::ForcedAnswer{200, R"({"user_id":null})"};
  }
  auto null_owner = run(account_device_owner(client(), tokens.access_token, desk));
  ASSERT_TRUE(null_owner);
  // A null owner is a decoded record without a user, not an error; this is the difference from the
  // 404 above.
  EXPECT_FALSE(null_owner->user_id);
}

// Each operation's method, path, body (members in ascending byte order) and bearer.
TEST_F(AccountClientTest, EveryOperationSendsItsRequest) {
  // Signing in has to come before the forced body is set; otherwise the refresh would return the
  // forced tokens "a" and "r".
  const auto tokens = signed_in();
  const auto bearer = "Bearer " + tokens.access_token;
  const auto id = *proto::uuid_parse(kUserId);
  std::array<std::uint8_t, 32> key{};
  // The top six bits of 0xfb are 111110, or 62, so the base64 text starts with '+', a character
  // that must arrive in the body unchanged.
  key[0] = 0xfb;
  key[31] = 0x01;
  const std::string key_text = proto::base64_standard(key);
  // Ten groups of three bytes give 40 characters, and the two bytes left over give three more and
  // one '='.
  ASSERT_EQ(key_text.size(), 44u);
  {
    // Every request succeeds with the body each record needs.
    std::lock_guard lock(state->mutex);
    // One object with the members of all the records used below. It works for every call because
    // the decoders pass over members they do not know.
    state->forced_body = R"({"access_token":"a","refresh_token":"r","user_id":")" +
                         std::string(kUserId) +
                         R"(","devices":[],"contacts":[],"report_id":"r1","email":"e"})";
  }
  const std::string uid(kUserId);
  // Each row makes one call and lists what the server must have received. The member order in the
  // bodies is the sorted one, whatever order the client code lists them in.
  const struct {
    std::string name;
    // Reduced to a bool so that calls with different result types fit in one table.
    std::function<bool()> call;
    std::string method;
    std::string target;
    // Empty means no body, and then the content-type header must be missing as well.
    std::string body;
    // False for the calls made without an access token: login, register, logout, refresh and the
    // diagnostic upload.
    bool with_bearer;
  } cases[] = {
      {"login", [&] { return bool(run(account_login(client(), "a@x.test", "pw \"1\"", id))); },
       "POST", "/auth/login",
       R"({"device_id":")" + uid + R"(","email":"a@x.test","password":"pw \"1\""})", false},
      {"register", [&] { return bool(run(account_register(client(), "a@x.test", "pw", id))); },
       "POST", "/auth/register",
       R"({"device_id":")" + uid + R"(","email":"a@x.test","password":"pw"})", false},
      {"logout", [&] { return bool(run(account_logout(client(), "rt"))); }, "POST", "/auth/logout",
       R"({"refresh_token":"rt"})", false},
      {"refresh", [&] { return bool(run(account_refresh_tokens(client(), "rt"))); }, "POST",
       "/auth/refresh", R"({"refresh_token":"rt"})", false},
      {"devices", [&] { return bool(run(account_list_devices(client(), tokens.access_token))); },
       "GET", "/auth/devices", "", true},
      {"device owner",
       [&] { return bool(run(account_device_owner(client(), tokens.access_token, id))); }, "GET",
       "/auth/devices/" + uid, "", true},
      {"device removal",
       [&] { return bool(run(account_remove_device(client(), tokens.access_token, id))); },
       "DELETE", "/auth/devices/" + uid, "", true},
      {"key owner",
       [&] { return bool(run(account_resolve_key_owner(client(), tokens.access_token, key))); },
       "POST", "/auth/devices/resolve-owner", R"({"public_key":")" + key_text + R"("})", true},
      {"contacts", [&] { return bool(run(account_list_contacts(client(), tokens.access_token))); },
       "GET", "/contacts", "", true},
      {"contact add",
       [&] { return bool(run(account_add_contact(client(), tokens.access_token, id))); }, "POST",
       "/contacts", R"({"contact_user_id":")" + uid + R"("})", true},
      {"contact removal",
       [&] { return bool(run(account_remove_contact(client(), tokens.access_token, id))); },
       "DELETE", "/contacts/" + uid, "", true},
      {"trust",
       [&] {
         return bool(run(account_set_contact_trust(client(), tokens.access_token, id, true)));
       },
       "PUT", "/contacts/" + uid, R"({"auto_trust":true})", true},
      {"untrust",
       [&] {
         return bool(run(account_set_contact_trust(client(), tokens.access_token, id, false)));
       },
       "PUT", "/contacts/" + uid, R"({"auto_trust":false})", true},
      {"search",
       [&] {
         // The address contains '+' and '@' so that the target shows the encoding.
         return bool(run(account_search_contact(client(), tokens.access_token, "c+d@x.test")));
       },
       "GET", "/contacts/search?email=c%2Bd%40x.test", "", true},
      {"push",
       [&] {
         return bool(run(account_register_push(client(), tokens.access_token, id, "T", "fcm")));
       },
       "POST", "/push/register",
       R"({"device_id":")" + uid + R"(","platform":"fcm","push_token":"T"})", true},
      {"diagnostic upload",
       [&] {
         // The bytes ff 00 split into the six-bit values 63, 48 and 0, which are '/', 'w' and 'A',
         // plus one '=' of padding. The envelope must appear as an object, without quotes around
         // it.
         return bool(run(account_upload_diag(client(), R"({"v":1,"b":[true]})", {0xff, 0x00})));
       },
       "POST", "/diag", R"({"blob_b64":"/wA=","envelope":{"v":1,"b":[true]}})", false},
  };
  for (const auto& c : cases) {
    // Names the row in the output of each check that fails below.
    SCOPED_TRACE(c.name);
    // The call is complete before the lock is taken, so the last entry in the list is its request.
    EXPECT_TRUE(c.call());
    std::lock_guard lock(state->mutex);
    const auto& sent = state->requests.back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.headers.contains("content-type"), !c.body.empty());
    if (c.with_bearer) {
      EXPECT_EQ(sent.headers.at("authorization"), bearer);
    } else {
      EXPECT_FALSE(sent.headers.contains("authorization"));
    }
  }
}

// form_urlencode needs no server, so this is a plain test without the fixture.
TEST(FormUrlencode, KeepsOnlyLettersDigitsAndFourMarks) {
  // '~' is escaped here although URL encoders often keep it. The row with two raw bytes shows that
  // each byte is escaped separately, and the last that empty input gives empty output.
  const std::pair<std::string, std::string> cases[] = {
      {"a@b.c", "a%40b.c"},
      {"c+d@x.test", "c%2Bd%40x.test"},
      {"two words", "two+words"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!/?&=%", "%7E%21%2F%3F%26%3D%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(form_urlencode(value), encoded) << value;
}

// Guards the rule that a removal does not depend on its success body: empty, JSON and plain text
// must all be accepted.
TEST_F(AccountClientTest, ARemovalSucceedsWhateverItsSuccessBody) {
  const auto tokens = signed_in();
  const auto id = *proto::uuid_parse(kUserId);
  const std::pair<unsigned, std::string> answers[] = {
      {204, ""}, {200, R"({"removed":true})"}, {200, "not json"}};
  for (const auto& [status, body] : answers) {
    {
      std::lock_guard lock(state->mutex);
      // The pattern stands for the contact id in the path, so the contact need not exist in the
      // service.
      state->forced_routes["/contacts/*"] = test::ForcedAnswer{status, body};
    }
    auto removed = run(account_remove_contact(client(), tokens.access_token, id));
    EXPECT_TRUE(removed) << status << " " << body;
  }
}

TEST_F(AccountClientTest, RecordRepliesAndFailureBodies) {
  const auto tokens = signed_in();
  // `outcome` is "ok" for a success and otherwise the full display() text, so one comparison
  // checks both kind and message.
  const struct {
    std::string name;
    unsigned status;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"an HTML failure", 500, "<html><body>Internal</body></html>",
       "server error (500): unknown error"},
      {"an error member", 400, R"({"error":"bad email"})", "server error (400): bad email"},
      {"a null message", 502, R"({"message":null})", "server error (502): unknown error"},
      {"a 401 is a failure like any other", 401, R"({"message":"expired"})",
       "server error (401): expired"},
      {"a success without user_id", 200, R"({"access_token":"a","refresh_token":"r"})",
       "HTTP error: missing field `user_id` at line 1 column 40"},
      {"a success",
       200,
       R"({"access_token":"a","refresh_token":"r","user_id":")" + std::string(kUserId) + "\"}",
       "ok"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(state->mutex);
      // Only the login path is forced; the session from signed_in stays valid for the last part of
      // the test.
      state->forced_routes["/auth/login"] = test::ForcedAnswer{c.status, c.body};
    }
    auto outcome = run(account_login(client(), "a@x.test", "pw", *proto::uuid_parse(kUserId)));
    // The error is read only in the failure branch, so a success is not asked for one.
    EXPECT_EQ(outcome ? "ok" : outcome.error().display(), c.outcome) << c.name;
  }
  // No refresh follows a 401 of the device list.
  {
    std::lock_guard lock(state->mutex);
    state->forced_routes["/auth/devices"] = test::ForcedAnswer{401, R"({"message":"expired"})"};
  }
  // Counted beforehand because signed_in has already made one refresh.
  const auto before = state->requests_to("POST", "/auth/refresh").size();
  auto devices = run(account_list_devices(client(), tokens.access_token));
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(), AccountError::server(401, "expired"));
  // An unchanged count proves that the client passed the 401 on and did not renew the tokens by
  // itself.
  EXPECT_EQ(state->requests_to("POST", "/auth/refresh").size(), before);
}

// With the limits shortened, a reply later than the request limit fails; the diagnostic
// upload has a limit of its own and waits.
TEST_F(AccountClientTest, ASlowReplyFailsExceptForTheDiagnosticUpload) {
  // Signs in with the default limits and before any delay is set, so this step cannot time out for
  // the reason under test.
  const auto tokens = signed_in();
  // In order: connect, ordinary request and diagnostic upload.
  const AccountLimits limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(300),
                             std::chrono::milliseconds(60'000)};
  {
    std::lock_guard lock(state->mutex);
    // The 1500 ms delay is five times the 300 ms request limit and far below the 60,000 ms of the
    // upload. Only the delay is set, so the service still produces its normal answer.
    state->forced_routes["/contacts"].delay = std::chrono::milliseconds(1500);
    state->forced_routes["/diag"].delay = std::chrono::milliseconds(1500);
  }
  auto contacts = run(account_list_contacts(client({}, limits), tokens.access_token));
  ASSERT_FALSE(contacts);
  // A timeout gives no status, hence kind Http.
  EXPECT_EQ(contacts.error().kind, AccountError::Kind::Http);
  auto uploaded = run(account_upload_diag(client({}, limits), "{}", {1, 2, 3}));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  // The answer comes from the service itself, which shows that the upload waited through the
  // delay.
  EXPECT_EQ(uploaded->report_id, "report-1");
}

// Runs through one user's whole session against the service's own logic with no forced replies, so
// each step depends on the ones before it.
TEST_F(AccountClientTest, TheServiceAnswersItsOwnUsers) {
  // The '+' in this address matters for the two searches below.
  const auto b = state->add_user("c+d@x.test", "secret");
  const auto device = *proto::uuid_parse(kUserId);
  auto registered = run(account_register(client(), "a@x.test", "pw", device));
  ASSERT_TRUE(registered) << registered.error().display();
  // The account exists, so the 401 is about the password alone.
  auto wrong = run(account_login(client(), "a@x.test", "nope", device));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "server error (401): invalid credentials");
  auto found = run(account_search_contact(client(), registered->access_token, "c+d@x.test"));
  ASSERT_TRUE(found) << found.error().display();
  // The found id is that of the added user, so the '+' survived encoding and decoding.
  EXPECT_EQ(proto::uuid_to_string(found->user_id), b);
  EXPECT_EQ(found->email, "c+d@x.test");
  // The space is sent as '+'. If the client sent a real '+' unescaped, this search and the one
  // above would look alike and both would match or both would fail.
  auto none = run(account_search_contact(client(), registered->access_token, "c d@x.test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 404);
  ASSERT_TRUE(run(account_add_contact(client(), registered->access_token, found->user_id)));
  // The contact must have been added first, and its changed flag is then read back from the list.
  ASSERT_TRUE(
      run(account_set_contact_trust(client(), registered->access_token, found->user_id, true)));
  auto contacts = run(account_list_contacts(client(), registered->access_token));
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_TRUE((*contacts)[0].auto_trust);
  ASSERT_TRUE(run(account_logout(client(), registered->refresh_token)));
  // Logging out ended the session, so a token that was still unused is now refused.
  auto spent = run(account_refresh_tokens(client(), registered->refresh_token));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().status, 401);
}

TEST_F(AccountClientTest, NoTokenAppearsInAnyLogLineOrErrorText) {
  // In place before the first request, so the log lines of the successful refresh are searched
  // too.
  log::ScopedCapture capture;
  const auto refresh = state->add_session("user-1");
  auto tokens = run(account_refresh_tokens(client(), refresh));
  ASSERT_TRUE(tokens);
  std::vector<std::string> texts;
  // Only failures have texts to collect. Both forms are kept, since either could end up in a log.
  auto keep = [&](const auto& outcome) {
    if (!outcome) {
      texts.push_back(outcome.error().display());
      texts.push_back(outcome.error().debug());
    }
  };
  keep(run(account_list_contacts(client(), tokens->access_token)));
  // The same token is sent as a bearer here and in the body on the next line, so both ways of
  // carrying it are covered.
  keep(run(account_list_contacts(client(), refresh)));  // rejected
  keep(run(account_refresh_tokens(client(), refresh)));  // rejected
  keep(run(account_register_device(client(), tokens->access_token, {})));
  // A closed port makes the transport write the error text while the request still holds live
  // tokens.
  AccountClient unreachable("http://127.0.0.1:" + std::to_string(*test::closed_loopback_port()),
                            pool);
  keep(run(account_refresh_tokens(unreachable, tokens->refresh_token)));
  keep(run(account_list_contacts(unreachable, tokens->access_token)));
  // Field values are searched along with the messages, because a token could be logged in either
  // place.
  for (const auto& event : capture.events()) {
    texts.push_back(event.message);
    for (const auto& [name, value] : event.fields) texts.push_back(value);
  }
  // Without this check an empty list would let the loops below pass without testing anything.
  ASSERT_FALSE(texts.empty());
  for (const auto& text : texts) {
    for (const auto& secret : {refresh, tokens->access_token, tokens->refresh_token}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// Plaintext off this machine is refused before anything connects. The server listens on
// a test LAN device and the client runs on that device too: a client that failed to
// refuse would reach the server, never a real network.
TEST(AccountClientPlaintext, OnlyLoopbackAddressesAreAllowed) {
  // A LAN with one device; its namespace path is used for the server, the I/O thread and the pool
  // alike.
  auto lan = test::TestLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  auto state = std::make_shared<AccountState>();
  // The order of the addresses fixes the meaning of url(0), the device's address, and url(1),
  // loopback.
  auto server = TestHttpServer::start({lan->ipv4_address(1), "127.0.0.1"},
                                      test::auth_refresh_route(state), lan->netns_path(1));
  ASSERT_TRUE(server) << server.error();
  auto io = test::NamespaceIoThread::start(lan->netns_path(1));
  ASSERT_TRUE(io) << io.error();
  // Declared after `io`, so joined before it goes.
  auto pool = test::thread_pool_in_namespace(lan->netns_path(1));
  // The blocking HTTP work happens on the pool's threads, so they have to be in the device's
  // namespace as well as the I/O thread.
  ASSERT_TRUE(pool) << pool.error();
  const auto port = std::to_string((*server)->port());
  // The text names the refused address and not the host of the URL, so one string fits every
  // refused row.
  const std::string refusal_of_device =
      "HTTP error: unencrypted connection to " + lan->ipv4_address(1) +
      " refused: ws:// and http:// are allowed only to loopback addresses";

  // A name whose addresses the test chooses.
  auto resolving_to = [](std::vector<std::string> addresses) -> http::Resolver {
    // The host name is ignored. The address list is copied into the resolver, which therefore does
    // not depend on this call's argument, and each address gets the port the client asked for.
    return [addresses](const std::string&, std::uint16_t port) {
      std::vector<http::Endpoint> endpoints;
      for (const auto& address : addresses) {
        endpoints.emplace_back(boost::asio::ip::make_address(address), port);
      }
      return tl::expected<std::vector<http::Endpoint>, std::string>(endpoints);
    };
  };
  // A name that resolves to loopback and to the device is refused as a whole: one address off this
  // machine is enough, even when a loopback address comes first.
  const struct {
    std::string url;
    http::Resolver resolver;
    std::string outcome;
  } cases[] = {
      {(*server)->url(0), http::system_resolve, refusal_of_device},
      {"http://server.test:" + port, resolving_to({"127.0.0.1", lan->ipv4_address(1)}),
       refusal_of_device},
      {"http://server.test:" + port, resolving_to({lan->ipv4_address(1)}), refusal_of_device},
      {"http://server.test:" + port, resolving_to({"127.0.0.1"}), "server error (401): invalid refresh token"},
      {(*server)->url(1), http::system_resolve, "server error (401): invalid refresh token"},
  };
  for (const auto& c : cases) {
    // Read under the lock, which is released at the end of the lambda and so is not held during
    // the request.
    const std::size_t before = [&] {
      std::lock_guard lock(state->mutex);
      return state->requests.size();
    }();
    AccountClient client(c.url, *pool, c.resolver);
    auto outcome = (*io)->run(account_refresh_tokens(client, "refresh-secret"));
    // Every row fails, including the allowed ones: "refresh-secret" is unknown to the service, and
    // its 401 is the proof that the request arrived.
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error().display(), c.outcome) << c.url;
    std::lock_guard lock(state->mutex);
    const bool refused = c.outcome == refusal_of_device;
    // A refused request must leave the count unchanged, while an allowed one adds exactly one.
    EXPECT_EQ(state->requests.size(), before + (refused ? 0 : 1)) << c.url;
    if (!refused) {
      // The remote address includes a port that varies, so only the start is compared; rfind with
      // position 0 matches nowhere else.
      EXPECT_EQ(state->requests.back().remote_address.rfind("127.0.0.1:", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace orb::account
