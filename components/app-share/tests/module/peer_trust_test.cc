// Trust of a proven peer key and the contact suggestion after an accept, over a real
// runtime and identity.db, with an account service that answers what each case says
// and counts what it was asked; and the same through the started module, a real sender
// and the account test server's owner routes.
#include "orb/share/module/peer_trust.h"

#include <gtest/gtest.h>

#include "incoming_rig.h"
#include "orb/identity/pinned_keys.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/discovery/discovered_device.h"
#include "orb/proto/ipc_event.h"
#include "share_runtime_fixture.h"
#include "peer_values.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"

namespace orb::share {
namespace {

using peer_values::key_of;

// Its lookups never suspend: each notes what it was asked and returns `answer` as it stands at
// that moment, so a test scripts the next call by assigning the fields between calls. A fresh one
// is signed out and knows no owner.
class ScriptedAccount final : public ShareAccount {
 public:
  std::optional<std::string> token;
  // Three outcomes fit here: an owner, a success that holds no owner (this default), and an error.
  // The last two are different values, and the tests expect different log texts for them.
  OwnerLookup answer = std::optional<proto::Uuid>{};
  // Counted apart from the lookups, so a test can show that not even the token was asked for.
  int token_asks = 0;
  std::vector<std::string> requests;  // "key" or "device {id}", each with the token

  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    ++token_asks;
    co_return token;
  }
  boost::asio::awaitable<OwnerLookup> resolve_owner(std::string access_token,
                                                    mesh::PeerKey) override {
    requests.push_back("key " + access_token);
    co_return answer;
  }
  boost::asio::awaitable<OwnerLookup> device_owner(std::string access_token,
                                                   proto::Uuid device_id) override {
    requests.push_back("device " + proto::uuid_to_string(device_id) + " " + access_token);
    co_return answer;
  }
};

// Ids that differ in their last byte. The 0x40 in byte 6 sets the UUID version digit to 4: with
// the other bytes zero, owner_of(3) reads 0e000000-0000-4000-0000-000000000003.
proto::Uuid owner_of(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[0] = 0x0e;
  id.bytes[6] = 0x40;
  id.bytes[15] = n;
  return id;
}

class PeerTrustTest : public runtime::testing::RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  // Calls within one test share `account`, so its counts and requests add up from one resolve to
  // the next.
  std::optional<proto::Uuid> resolve(const mesh::PeerKey& key) {
    return run(resolve_peer_trust(runtime, account, key));
  }
  // Writes to the identity store directly, past the trust code. The owner is plain text, which
  // lets a case pin something that is no UUID. A failed ASSERT leaves this helper, not the test
  // that called it.
  void pin(const mesh::PeerKey& key, const std::string& owner) {
    ASSERT_TRUE(runtime->with_identity_store([&](identity::IdentityStore& store) {
      return identity::identity_store_pin_key(store, key, owner, std::nullopt);
    }));
  }
  // Two layers come back from the store: whether the read worked, and whether a pin was found. A
  // failed read is recorded as a test failure before it is returned as "no pin", so it can't pass
  // for a missing one.
  std::optional<std::string> pinned(const mesh::PeerKey& key) {
    auto found = runtime->with_identity_store([&](identity::IdentityStore& store) {
      return identity::identity_store_get_pinned_key(store, key);
    });
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  ScriptedAccount account;
};

// The account has no token here. Zero token asks show that the pin is read before the sign-in
// state matters.
TEST_F(PeerTrustTest, APinnedKeyAnswersAtOnceWithoutAskingAlsoSignedOut) {
  pin(key_of(1), proto::uuid_to_string(owner_of(1)));
  log::ScopedCapture capture;
  EXPECT_EQ(resolve(key_of(1)), owner_of(1));
  EXPECT_EQ(account.token_asks, 0);
  EXPECT_TRUE(account.requests.empty());
  const auto lines = capture.find("trust: proven key resolved via local pin");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("owner"), proto::uuid_to_string(owner_of(1)));
}

TEST_F(PeerTrustTest, ANewKeyWhileSignedOutHasNoOwnerAndAsksNothing) {
  log::ScopedCapture capture;
  EXPECT_EQ(resolve(key_of(2)), std::nullopt);
  EXPECT_TRUE(account.requests.empty());
  // rfind from position 0 can match at the very start alone, so it returns 0 exactly when the
  // message begins with "trust:". A key that could not be looked up must leave no such line.
  for (const auto& event : capture.events())
    EXPECT_NE(event.message.rfind("trust:", 0), 0u) << event.message;
  EXPECT_EQ(pinned(key_of(2)), std::nullopt);
}

// Walks the first-use path in order: no pin, a token, one lookup, the answer written as the pin.
// The second half changes the scripted owner to show that later calls stop at the pin.
TEST_F(PeerTrustTest, TheFirstOwnerTheServiceNamesIsPinnedAndAnswersFromThenOn) {
  account.token = "tok";
  account.answer = std::optional<proto::Uuid>{owner_of(3)};
  EXPECT_EQ(resolve(key_of(3)), owner_of(3));
  EXPECT_EQ(account.requests, std::vector<std::string>{"key tok"});
  EXPECT_EQ(pinned(key_of(3)), proto::uuid_to_string(owner_of(3)));

  // The service would now name another owner; the pin decides.
  account.answer = std::optional<proto::Uuid>{owner_of(4)};
  EXPECT_EQ(resolve(key_of(3)), owner_of(3));
  // Still the one request from the first resolve: had the pin been passed over, this would be 2.
  EXPECT_EQ(account.requests.size(), 1u);
}

TEST_F(PeerTrustTest, NoOwnerFromTheServiceLeavesTheKeyUnpinnedAndAsksAgainNextTime) {
  // Both kinds of answer end without an owner and under the same log message; the "result" field
  // is what tells them apart.
  const struct {
    const char* name;
    OwnerLookup answer;
    std::string logged;
  } cases[] = {
      {"404 or a null user_id", std::optional<proto::Uuid>{}, "no owner"},
      {"an error", tl::unexpected(account::AccountError::server(500, "down")),
       "server error (500): down"},
  };
  // Each case gets a key of its own, 10 and then 11, so a pin wrongly left by the first could not
  // answer for the second.
  std::uint8_t fill = 10;
  for (const auto& c : cases) {
    // A new account clears the request list, which makes the count of 2 below belong to this case
    // alone: one request for each of its two resolves.
    account = ScriptedAccount{};
    account.token = "tok";
    account.answer = c.answer;
    const auto key = key_of(fill++);
    log::ScopedCapture capture;
    EXPECT_EQ(resolve(key), std::nullopt) << c.name;
    EXPECT_EQ(pinned(key), std::nullopt) << c.name;
    // Read before the second resolve, which takes the same path while the capture is still open.
    const auto lines = capture.find("trust: proven key did not resolve to an owner");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].field("result"), c.logged) << c.name;
    EXPECT_EQ(resolve(key), std::nullopt) << c.name;
    EXPECT_EQ(account.requests.size(), 2u) << c.name;
  }
}

// The stored text does not parse as an owner, so the service is asked and its answer is returned.
// Pinning that answer then fails because the key already has a pin, and the caller gets the owner
// all the same.
TEST_F(PeerTrustTest, APinThatNamesNoUuidIsIgnoredButNeverReplaced) {
  pin(key_of(5), "");
  account.token = "tok";
  account.answer = std::optional<proto::Uuid>{owner_of(5)};
  log::ScopedCapture capture;
  EXPECT_EQ(resolve(key_of(5)), owner_of(5));
  EXPECT_EQ(capture.find("trust: pinned owner is not a valid UUID, ignoring pin").size(), 1u);
  EXPECT_EQ(capture.find("trust: failed to pin proven key (TOFU)").size(), 1u);
  EXPECT_EQ(account.requests, std::vector<std::string>{"key tok"});
  EXPECT_EQ(pinned(key_of(5)), "");
}

class ContactSuggestionTest : public PeerTrustTest {
 protected:
  // Subscribes before the call so that an event sent during it is received. run_void returns once
  // the coroutine has ended, so try_recv can drain what is there without waiting. Events of other
  // kinds are dropped.
  std::vector<proto::ipc_event::SuggestContact> suggest(const proto::Uuid& device) {
    auto events = runtime->events.subscribe();
    run_void(share_suggest_contact(runtime, account, device, "Ana's phone"));
    std::vector<proto::ipc_event::SuggestContact> seen;
    for (auto event = events.try_recv(); event; event = events.try_recv()) {
      if (const auto* suggestion = std::get_if<proto::ipc_event::SuggestContact>(&*event))
        seen.push_back(*suggestion);
    }
    return seen;
  }
  // The coroutine takes the runtime and the user as parameters because these are copied into its
  // frame; captures would stay in the temporary lambda object. This sets the user id of the
  // runtime's session, which is separate from the token the scripted account hands out.
  void sign_in_as(const proto::Uuid& user) {
    run_void([](std::shared_ptr<runtime::Runtime> runtime,
                proto::Uuid user) -> boost::asio::awaitable<void> {
      auto session = co_await runtime->session.lock();
      *session = identity::AuthTokens{"a", "r", "me@example.invalid", user};
    }(runtime, user));
  }
  // The entry is stored with the value false, and the case below expects no suggestion for it, so
  // being in the map is enough to count as a contact.
  void add_contact(const proto::Uuid& user) {
    run_void([](std::shared_ptr<runtime::Runtime> runtime,
                proto::Uuid user) -> boost::asio::awaitable<void> {
      auto contacts = co_await runtime->contacts_cache.write();
      (*contacts)[user] = false;
    }(runtime, user));
  }
};

// The steps build on one another: the token stays set, owner 1 stays me and owner 2 stays a
// contact. By the last step each reason to stay silent is in place, and owner 3 matches none of
// them.
TEST_F(ContactSuggestionTest, OnlyAnOwnerWhoIsNeitherMeNorAContactIsSuggested) {
  const proto::Uuid device = owner_of(0x70);

  // Not signed in: nothing is asked.
  EXPECT_TRUE(suggest(device).empty());
  EXPECT_TRUE(account.requests.empty());

  account.token = "tok";
  EXPECT_TRUE(suggest(device).empty());  // the device has no known owner
  // Exactly one entry, since the signed-out call before it added nothing. The text shows that the
  // owner was looked up by device id, not by key.
  EXPECT_EQ(account.requests,
            std::vector<std::string>{"device " + proto::uuid_to_string(device) + " tok"});

  account.answer = tl::unexpected(account::AccountError::server(500, "down"));
  EXPECT_TRUE(suggest(device).empty());

  account.answer = std::optional<proto::Uuid>{owner_of(1)};
  sign_in_as(owner_of(1));
  EXPECT_TRUE(suggest(device).empty());  // my own device

  account.answer = std::optional<proto::Uuid>{owner_of(2)};
  add_contact(owner_of(2));
  EXPECT_TRUE(suggest(device).empty());  // already a contact

  account.answer = std::optional<proto::Uuid>{owner_of(3)};
  const auto suggested = suggest(device);
  ASSERT_EQ(suggested.size(), 1u);
  EXPECT_EQ(suggested[0].user_id, owner_of(3));
  EXPECT_EQ(suggested[0].display_name, "Ana's phone");
}

constexpr const char* kResolveOwnerRoute = "/auth/devices/resolve-owner";

// {"public_key": the key in standard padded base64}, as the service is asked.
std::string resolve_owner_body(const PeerKey& key) {
  return R"({"public_key":")" + mesh::base64_standard(key) + R"("})";
}

// Takes the fixture as it is: a started module with nobody signed in.
class ModuleAccountTest : public testing::ShareRuntimeFixture {};

TEST_F(ModuleAccountTest, SignedOutTheModulesAccountHasNoTokenSoANewKeyHasNoOwner) {
  EXPECT_EQ(run(module->account().access_token()), std::nullopt);
  EXPECT_EQ(run(resolve_peer_trust(runtime, module->account(), key_of(9))), std::nullopt);
}

// The running module's routing host resolves trust through the module's account, which
// asks the account test server; an accept suggests the sender's owner as a contact.
class ServiceTrustTest : public testing::IncomingRig {
 protected:
  // The order matters. The server must be listening before its address is put in server_base_url,
  // and that must be set before the base SetUp brings up the runtime. The event subscription and
  // the session need that runtime, so they come last.
  void SetUp() override {
    auto started = test::TestHttpServer::start(
        {"127.0.0.1"},
        test::account_service_routes(account));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server_base_url = server->url();
    IncomingRig::SetUp();
    // Events are collected from here on; what the start itself published is not among them.
    ipc_events.emplace(runtime->events.subscribe());
    auto session = run(runtime->session.lock());
    *session = identity::AuthTokens{"access-old", account->add_session("me"), "me@example.org",
                                    owner_of(0x01)};
  }

  // As the account server tests end: the server first, then the runtime, then every
  // attempt the runtime's signaling retry left sleeping on the manual clock.
  void TearDown() override {
    server.reset();
    module.reset();
    stop_runtime();
    drain_sleepers();
    IncomingRig::TearDown();
  }

  // A sender of its own, whose offer of `name` the module routes; its incoming id once
  // the offer waits for the user. (The same key offering the files of a transfer it was
  // accepted for continues that transfer without asking.)
  std::string offer_from(std::uint8_t seed, std::string_view name = "notes.txt") {
    // The seed fixes the sender's identity, so two calls with the same seed are two offers from
    // one key. If no event arrives, the failure is recorded and the returned id is empty.
    const std::filesystem::path source = data_dir.path() / "outbox" / name;
    std::filesystem::create_directories(source.parent_path());
    write_file(source, "some notes");
    // The handle is kept so that settle_senders can wait for this send to finish before the test
    // ends.
    senders.push_back(send_file(source, seed));
    auto offered = wait_event("incoming_transfer");
    EXPECT_TRUE(offered) << "no incoming_transfer event";
    return offered ? id_text(*offered) : "";
  }

  std::optional<std::string> pinned(const PeerKey& key) {
    auto found = runtime->with_identity_store([&](identity::IdentityStore& store) {
      return identity::identity_store_get_pinned_key(store, key);
    });
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }

  // The owner lookups the server saw, as "METHOD target body".
  std::vector<std::string> owner_requests() {
    // The same mutex is held wherever the tests script the account state, because the server's
    // routes work on that state too.
    std::lock_guard lock(account->mutex);
    std::vector<std::string> seen;
    for (const auto& request : account->requests) {
      // Keeps both owner routes, by key and by device id, and leaves out whatever else the runtime
      // asks the account server.
      if (request.target.starts_with("/auth/devices/"))
        seen.push_back(request.method + " " + request.target + " " + request.body);
    }
    return seen;
  }

  // try_recv takes an event out of the receiver, so what is found is gathered in `suggested`. Each
  // call therefore returns all suggestions so far, and calling it again loses nothing.
  std::vector<proto::ipc_event::SuggestContact> suggestions() {
    for (auto event = ipc_events->try_recv(); event; event = ipc_events->try_recv()) {
      if (const auto* suggestion = std::get_if<proto::ipc_event::SuggestContact>(&*event))
        suggested.push_back(*suggestion);
    }
    return suggested;
  }

  // Every sender ended: the pending offers turned away.
  void settle_senders(const std::vector<std::string>& pending) {
    // `pending` has to name the offers still waiting for an answer. An accepted one does not
    // belong there, but its sender is waited for in the loop below like the others.
    for (const auto& id : pending)
      request(R"({"cmd":"reject","transfer_id":")" + id + "\"}");
    for (auto& sender : senders)
      EXPECT_TRUE(pump_until([&] { return sender.is_finished(); }));
  }

  // Created with the fixture, since SetUp passes it to the server's routes. Sharing it lets a test
  // script answers and read requests while the server runs.
  std::shared_ptr<test::AccountState> account = std::make_shared<test::AccountState>();
  std::unique_ptr<test::TestHttpServer> server;
  // Optional because there is nothing to subscribe to until SetUp has a runtime.
  std::optional<rt::BroadcastReceiver<proto::IpcEvent>> ipc_events;
  std::vector<proto::ipc_event::SuggestContact> suggested;
  std::vector<rt::TaskHandle<testing::SendResult>> senders;
};

TEST_F(ServiceTrustTest, AFirstUsePinsTheKeyAndAnAcceptSuggestsTheOwner) {
  const auto sender = testing::identity_from(31);
  const PeerKey key = testing::public_of(*sender);
  const std::string key_text = mesh::base64_standard(key);
  const std::string friend_id = proto::uuid_to_string(owner_of(0x0f));
  {
    // Two tables for two lookups: the key's owner is asked for when the offer arrives, the
    // device's owner after the accept. Both name the same friend, who is neither the signed-in
    // user nor a contact.
    std::lock_guard lock(account->mutex);
    account->key_owners[key_text] = friend_id;
    account->device_owners[proto::uuid_to_string(sender->id)] = friend_id;
  }

  // The owner is no contact of ours, so the offer waits; the key is pinned to it.
  const std::string first = offer_from(31);
  EXPECT_EQ(pinned(key), friend_id);
  EXPECT_EQ(owner_requests(), std::vector<std::string>{"POST /auth/devices/resolve-owner " +
                                                       resolve_owner_body(key)});

  // Accepted: the sending device's owner is looked up and suggested, once.
  const auto accepted =
      request(R"({"cmd":"accept","transfer_id":")" + first + R"(","save_path":null})");
  EXPECT_TRUE(std::holds_alternative<proto::ipc_response::Module>(accepted));
  // The context is pumped until the suggestion shows up, as the reply to the accept does not
  // promise that the lookup has finished.
  EXPECT_TRUE(pump_until([&] { return !suggestions().empty(); }));
  ASSERT_EQ(suggestions().size(), 1u);
  EXPECT_EQ(suggestions()[0].user_id, owner_of(0x0f));
  EXPECT_EQ(suggestions()[0].display_name, "Laptop");
  // The trailing space is the separator before an empty body.
  EXPECT_EQ(owner_requests().back(),
            "GET /auth/devices/" + proto::uuid_to_string(sender->id) + " ");

  // The next offer from the key answers from the pin: the service is not asked again.
  const std::string second = offer_from(31, "more-notes.txt");
  // Two in all: the POST for the key at the first offer and the GET for the device at the accept.
  // The second offer adds none.
  EXPECT_EQ(owner_requests().size(), 2u);
  settle_senders({second});
}

// The same file name can be offered twice here because nothing was accepted: both offers wait for
// the user under ids of their own. Two equal requests show that an unanswered key is not
// remembered.
TEST_F(ServiceTrustTest, AKeyTheServiceDoesNotKnowStaysUnpinnedAndIsAskedForAgain) {
  const PeerKey key = testing::public_of(*testing::identity_from(32));
  const std::string first = offer_from(32);
  EXPECT_EQ(pinned(key), std::nullopt);
  const std::string second = offer_from(32);
  EXPECT_EQ(pinned(key), std::nullopt);
  const std::string asked = "POST /auth/devices/resolve-owner " + resolve_owner_body(key);
  EXPECT_EQ(owner_requests(), (std::vector<std::string>{asked, asked}));
  EXPECT_TRUE(suggestions().empty());
  settle_senders({first, second});
}

TEST_F(ServiceTrustTest, AKeyWhoseOwnerIsNullStaysUnpinned) {
  {
    std::lock_guard lock(account->mutex);
    // A 200 whose user_id is null counts as "no owner", not as an error and not as something to
    // pin. The offer still reaches the user.
    account->forced_routes[kResolveOwnerRoute] = test::ForcedAnswer{200, R"({"user_id":null})"};
  }
  const PeerKey key = testing::public_of(*testing::identity_from(33));
  const std::string first = offer_from(33);
  EXPECT_EQ(pinned(key), std::nullopt);
  EXPECT_EQ(owner_requests(),
            std::vector<std::string>{"POST /auth/devices/resolve-owner " + resolve_owner_body(key)});
  settle_senders({first});
}

}  // namespace
}  // namespace orb::share
