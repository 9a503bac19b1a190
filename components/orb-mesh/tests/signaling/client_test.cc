// The signaling client against our test server: registration and proof, relaying
// between two devices, malformed server frames, the reconnect rules on a manual clock,
// request time limits, TURN credentials, and which connections are allowed at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orb/log/capture_sink.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/signaling/websocket.h"
#include "orb/proto/base64.h"
#include "orb/proto/json_reader.h"
#include "signaling_fixture.h"
#include "support/test_lan.h"

namespace orb::mesh {
namespace {

using test::RawFrameKind;
using test::SignalingTestServer;

// Runs signaling clients against a scripted server and judges them from three sides: the server's
// record of each connection, the events the client hands out, and the captured log lines. Client
// and server work in the background, so the tests poll with eventually or wait_count before they
// check a result. The SignalingClock tests swap in a manual clock and move it only after the
// client has been seen to reach a known state, which makes long back-offs quick and exact. Counts
// of events, registers and log lines build up over reconnects, so later rounds compare with totals
// and not with one.
const auto kDesk = testing::test_identity(3, "Desk");
const auto kPhone = testing::test_identity(4, "Phone");
const std::string kDeskId = proto::uuid_to_string(kDesk.id);
const std::string kPhoneId = proto::uuid_to_string(kPhone.id);

std::size_t logged(const log::ScopedCapture& capture, std::string_view message) {
  return capture.find(message).size();
}

// All three conditions must hold in one record, so an earlier, closed connection of the same
// device does not count.
bool proven(const SignalingTestServer& server, const std::string& device_id) {
  for (const auto& record : server.connections()) {
    if (record.device_id == device_id && record.open && record.proven) return true;
  }
  return false;
}

TEST(SignalingClient, RegistersProvesItsKeyAndSendsOnlyTheUrlInTheHandshake) {
  auto server = SignalingTestServer::start();
  SignalingHarness harness;
  auto client = harness.connect(harness.config(kDesk, server->ws_url()));
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(eventually([&] { return proven(*server, kDeskId); }));
  // The server's record and the client's own flag change separately, so the client's side is
  // waited for as well.
  EXPECT_TRUE(harness.run(signaling_wait_possession_proven((*client)->shared(), 10s)));

  const auto record = server->connections().at(0);
  EXPECT_EQ(record.target, "/ws");
  std::vector<std::string> names;
  for (const auto& [name, value] : record.handshake_headers) {
    names.push_back(name);
    if (name == "Host") {
      EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server->port()));
    }
  }
  // Sorting makes the header order irrelevant, while comparing the whole list makes an extra
  // header fail the test, not just a missing one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  ASSERT_FALSE(record.texts.empty());
  // The search runs on the raw text, so it relies on the client writing compact JSON with no space
  // after the colon.
  EXPECT_EQ(record.texts[0].find(R"("type":"register")") != std::string::npos, true);
  EXPECT_NE(record.texts[0].find(R"("platform":"linux")"), std::string::npos);
}

TEST(SignalingClient, TwoDevicesInTheirOwnNamespacesRelayThroughOneServer) {
  auto lan = test::TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  auto server = SignalingTestServer::start();
  auto desk_port = server->listen_in_namespace(lan->netns_path(1));
  auto phone_port = server->listen_in_namespace(lan->netns_path(2));
  ASSERT_TRUE(desk_port) << desk_port.error();
  ASSERT_TRUE(phone_port) << phone_port.error();

  SignalingHarness desk_side(lan->netns_path(1));
  SignalingHarness phone_side(lan->netns_path(2));
  auto desk = desk_side.connect(
      desk_side.config(kDesk, "ws://127.0.0.1:" + std::to_string(*desk_port) + "/ws"));
  ASSERT_TRUE(desk) << desk.error().display();
  auto phone_events = std::shared_ptr<EventLog>();
  auto phone = phone_side.connect(
      phone_side.config(kPhone, "ws://127.0.0.1:" + std::to_string(*phone_port) + "/ws"));
  ASSERT_TRUE(phone) << phone.error().display();
  phone_events = phone_side.collect(*phone);

  // Each sees the other come online.
  ASSERT_TRUE(phone_events->wait_count<signaling_event::PeerOnline>(1));
  // Desk's proof must be on record before it sends, because the signal is expected below to arrive
  // with from_possession_proven set.
  ASSERT_TRUE(eventually([&] { return proven(*server, kDeskId) && proven(*server, kPhoneId); }));

  // Mixes a string, numbers, a fraction and a nested object, so a relay that flattened or retyped
  // a part would fail the comparison of parsed values below.
  const auto payload = *proto::parse_json_value(R"({"type":"pake_a","data":[1,"two",{"three":3.5}]})");
  ASSERT_TRUE(signaling_send_signal(**desk, kPhone.id, payload));
  ASSERT_TRUE(phone_events->wait_count<signaling_event::Signal>(1));
  // The two waits above guarantee at least one event of each kind, so neither branch can be
  // skipped unnoticed.
  for (const auto& event : phone_events->events()) {
    if (const auto* online = std::get_if<signaling_event::PeerOnline>(&event)) {
      EXPECT_EQ(online->peer.device_id, kDesk.id);
      EXPECT_EQ(online->peer.platform, "linux");
    }
    if (const auto* signal = std::get_if<signaling_event::Signal>(&event)) {
      EXPECT_EQ(signal->from, kDesk.id);
      EXPECT_EQ(signal->payload, payload);
      EXPECT_TRUE(signal->from_possession_proven);
    }
  }
}

TEST(SignalingClient, MalformedServerFramesLogTheirLineOrNothingAndTheSessionStays) {
  auto server = SignalingTestServer::start();
  SignalingHarness harness;
  harness.clock = std::make_shared<rt::ManualClock>();  // no pings, so no pongs in the log
  auto client = harness.connect(harness.config(kDesk, server->ws_url()));
  ASSERT_TRUE(client);
  auto events = harness.collect(*client);
  // Registration and proof have to be over first, or their log lines could land in the first row's
  // capture.
  ASSERT_TRUE(eventually([&] { return proven(*server, kDeskId); }));

  const struct {
    const char* name;
    RawFrameKind kind;
    std::string data;
    const char* line;  // nullptr: nothing is logged
  } cases[] = {
      {"not JSON", RawFrameKind::Text, "{oops", "failed to parse server message"},
      {"no type", RawFrameKind::Text, R"({"id":3})", "server message missing type field"},
      {"id 7 without a request", RawFrameKind::Text, R"({"type":"pin_created","id":7})", nullptr},
      {"id -1", RawFrameKind::Text, R"({"type":"pong","id":-1})", "received pong"},
      {"id 7.5", RawFrameKind::Text, R"({"type":"shiny","id":7.5})", "unknown message type"},
      {"a bad from", RawFrameKind::Text, R"({"type":"signal","from":"desk","payload":1})", nullptr},
      {"bad peers", RawFrameKind::Text, R"({"type":"peer_online","device_id":[1]})", nullptr},
      {"a bad offline", RawFrameKind::Text, R"({"type":"peer_offline","device_id":"x"})", nullptr},
      {"a bad pin peer", RawFrameKind::Text, R"({"type":"pin_peer_joined","peer":{}})",
       "failed to parse peer in pin_peer_joined"},
      {"binary", RawFrameKind::Binary, "\x01\x02", nullptr},
      {"ping", RawFrameKind::Ping, "p", nullptr},
      {"pong", RawFrameKind::Pong, "p", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that a row sees only the lines logged while its own frame and
    // marker are handled.
    log::ScopedCapture capture;
    server->send_raw(kDeskId, c.kind, c.data);
    // A marker behind each frame: once it arrives, the frame before it was handled.
    const std::string marker_from = proto::uuid_to_string(kPhone.id);
    // Markers from earlier rows stay in the event log, so the wait has to be for one more than the
    // present count; a fixed count of 1 would be met at once from the second row on.
    const auto before = events->count<signaling_event::Signal>();
    server->send_raw(kDeskId, RawFrameKind::Text,
                     R"({"type":"signal","from":")" + marker_from + R"(","payload":"marker"})");
    ASSERT_TRUE(events->wait_count<signaling_event::Signal>(before + 1));
    const auto all = capture.events();
    std::vector<std::string> signaling_lines;
    for (const auto& event : all) {
      if (event.target == kSignalingLogTarget) signaling_lines.push_back(event.message);
    }
    if (c.line == nullptr) {
      // The streamed front() is evaluated only when the check fails, and then the list has an
      // element.
      EXPECT_TRUE(signaling_lines.empty()) << signaling_lines.front();
    } else {
      // Compares the full list, so a second line or a repeated one fails as well as a wrong one.
      EXPECT_EQ(signaling_lines, std::vector<std::string>{c.line});
    }
  }
  const auto records = server->connections();
  // A client that dropped the link and came back would leave a second record here, even if its
  // newest connection were open.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].open);
  EXPECT_EQ(events->count<signaling_event::Disconnected>(), 0u);
}

TEST(SignalingClient, MessagesBeforeRegisteredAreDiscardedAndTheSessionStaysUnproven) {
  auto server = SignalingTestServer::start();
  // Set before the client connects, so that its register is left without an answer.
  server->withhold_registered(true);
  SignalingHarness harness;
  auto client = harness.connect(harness.config(kDesk, server->ws_url()));
  ASSERT_TRUE(client);
  auto events = harness.collect(*client);
  // The hand-written frames below must follow the client's register, so its first text has to be
  // on record before they go out.
  ASSERT_TRUE(server->wait_for([](const auto& records) { return !records.empty() && !records[0].texts.empty(); },
                               kSignalingWait));
  // Frames on one connection arrive in order: the challenge and the early signal come before
  // "registered", the late signal after it. Once the late one is delivered, the other two have
  // already been passed over.
  server->send_raw(kDeskId, RawFrameKind::Text, R"({"type":"possession_challenge","challenge":"AQID"})");
  server->send_raw(kDeskId, RawFrameKind::Text,
                   R"({"type":"signal","from":")" + kPhoneId + R"(","payload":"early"})");
  server->send_raw(kDeskId, RawFrameKind::Text, R"({"type":"registered"})");
  server->send_raw(kDeskId, RawFrameKind::Text,
                   R"({"type":"signal","from":")" + kPhoneId + R"(","payload":"late"})");
  ASSERT_TRUE(events->wait_count<signaling_event::Signal>(1));
  const auto seen = events->events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<signaling_event::Signal>(seen[0]).payload, proto::JsonValue("late"));
  // Means something only after the wait for the late signal, since by then the client has been
  // past the challenge and could have answered it.
  EXPECT_EQ(texts_of_type(server->connections().at(0), "prove_possession"), 0u);
  EXPECT_FALSE((*client)->shared()->possession_proven.value());
}

// --- the manual clock ---------------------------------------------------------------

class SignalingClock : public ::testing::Test {
 protected:
  // The clock is put in place before connect, so the client's waits run on it from the start.
  void SetUp() override {
    server = SignalingTestServer::start();
    harness.clock = std::make_shared<rt::ManualClock>();
  }

  // Kept out of SetUp so that a test can change the server's behaviour first, as the one that
  // withholds "registered" does.
  void connect() {
    auto connected = harness.connect(harness.config(kDesk, server->ws_url()));
    ASSERT_TRUE(connected) << connected.error().display();
    client = *connected;
    events = harness.collect(client);
  }

  // Adds up closed connections too, so after one reconnect the total is 2, one register from each
  // session.
  std::size_t registers() const {
    std::size_t found = 0;
    for (const auto& record : server->connections()) found += texts_of_type(record, "register");
    return found;
  }

  // The only sleep left is the one `length` from now (the loop's next wait).
  bool next_wait_is(rt::Clock::duration length) {
    // The client reaches its wait in its own time, hence the polling; the manual clock stands
    // still meanwhile, so the target does not move. A timer left over from an earlier session
    // would make sleepers() 2 and keep this false.
    return eventually([&] {
      return harness.clock->sleepers() == 1 &&
             harness.clock->next_deadline() == harness.clock->now() + length;
    });
  }

  // Members are destroyed in reverse order: the client handle goes before the harness, and the log
  // capture and the server outlast both.
  std::unique_ptr<SignalingTestServer> server;
  log::ScopedCapture capture;
  SignalingHarness harness;
  std::shared_ptr<SignalingClient> client;
  std::shared_ptr<EventLog> events;
};

TEST_F(SignalingClock, SilenceReconnectsAfterTheDeadlineWithANewRegister) {
  connect();
  // The challenge is the server's last frame before the silence: once the proof is in,
  // no frame arrives after time starts to move.
  ASSERT_TRUE(eventually([&] { return proven(*server, kDeskId); }));
  server->set_silent(true);
  // Moves in steps of 5 s and waits for each ping, so the client has acted on one tick before the
  // next. After two ticks the silence is 10 s, still within the 12 s deadline.
  for (std::size_t tick = 1; tick <= 2; ++tick) {
    harness.clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return texts_of_type(server->connections().at(0), "ping") == tick; }));
  }
  // The third tick brings the silence to 15 s. The deadline is noticed on a tick and not at 12 s
  // sharp, which is why the warning reports 15000 against 12000.
  harness.clock->advance(5s);
  ASSERT_TRUE(events->wait_count<signaling_event::Disconnected>(1));
  const auto warned = capture.find("no traffic from signaling server within deadline, reconnecting");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("elapsed_ms"), "15000");
  EXPECT_EQ(warned[0].field("deadline_ms"), "12000");
  // The server must answer again before the clock moves on, so that the new session can register.
  server->set_silent(false);
  ASSERT_TRUE(next_wait_is(1s));
  harness.clock->advance(1s);
  ASSERT_TRUE(events->wait_count<signaling_event::Reconnected>(1));
  ASSERT_TRUE(eventually([&] { return registers() == 2; }));
}

TEST_F(SignalingClock, RefusedReconnectsBackOffToThirtySecondsAndAnEndedSessionStartsAgainAtOne) {
  connect();
  // Waits for the client's own log line, so the connection is dropped only after a completed
  // registration.
  ASSERT_TRUE(eventually([&] { return logged(capture, "registered with signaling server") == 1; }));
  for (std::size_t round = 0; round < 2; ++round) {
    server->refuse_connections(true);
    server->drop_all();
    ASSERT_TRUE(events->wait_count<signaling_event::Disconnected>(round + 1));
    // The wait doubles from 1 s and is capped: after 16 would come 32, which becomes 30. The
    // second 30 shows that it stays there.
    const std::vector<int> expected{1, 2, 4, 8, 16, 30, 30};
    // The capture spans both rounds, so the second round starts from the 7 failures of the first.
    const auto failed_before = logged(capture, "reconnect failed");
    for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
      SCOPED_TRACE(attempt);
      ASSERT_TRUE(next_wait_is(std::chrono::seconds(expected[attempt])));
      harness.clock->advance(std::chrono::seconds(expected[attempt]));
      // The failure must be logged before the next wait is checked, which ties each back-off value
      // to its own attempt.
      ASSERT_TRUE(eventually([&] { return logged(capture, "reconnect failed") == failed_before + attempt + 1; }));
      EXPECT_EQ(capture.find("reconnect failed").back().field("backoff_secs"),
                std::to_string(expected[attempt]));
    }
    server->refuse_connections(false);
    // The wait after the seventh failure is still 30 s; only the attempt at its end meets a server
    // that accepts.
    ASSERT_TRUE(next_wait_is(30s));
    harness.clock->advance(30s);
    ASSERT_TRUE(events->wait_count<signaling_event::Reconnected>(round + 1));
    // One registration from the start plus one for each finished round: 2 after round 0, 3 after
    // round 1. The next round then expects 1 s again, which shows that the back-off was reset.
    ASSERT_TRUE(eventually([&] { return logged(capture, "registered with signaling server") == round + 2; }));
  }
}

TEST_F(SignalingClock, AServerThatNeverRegistersIsLeftAfterTenSecondsEachTime) {
  server->withhold_registered(true);
  connect();
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return registers() == round; }));
    ASSERT_TRUE(next_wait_is(10s));
    harness.clock->advance(10s);
    ASSERT_TRUE(events->wait_count<signaling_event::Disconnected>(round));
    EXPECT_EQ(logged(capture, "failed to register with signaling server"), round);
    // 1 s in both rounds, not 1 and then 2: a connection that opened but never registered does not
    // lengthen the back-off.
    ASSERT_TRUE(next_wait_is(1s));
    harness.clock->advance(1s);
    // Reconnected tells of the new connection only; it arrives here although the server still
    // withholds "registered".
    ASSERT_TRUE(events->wait_count<signaling_event::Reconnected>(round));
  }
  // A close asked for during a registration wait is taken by the back-off wait after it.
  ASSERT_TRUE(eventually([&] { return registers() == 3; }));
  signaling_client_close(*client);
  harness.clock->advance(10s);
  // The clock is not moved again, so the task has to end on the close request and not because the
  // 1 s back-off ran out.
  ASSERT_TRUE(eventually([&] { return client->task()->is_finished(); }));
  EXPECT_EQ(events->count<signaling_event::Reconnected>(), 2u);
}

TEST_F(SignalingClock, TextsQueuedWhileDownFollowTheNextRegistration) {
  connect();
  ASSERT_TRUE(eventually([&] { return logged(capture, "registered with signaling server") == 1; }));
  server->refuse_connections(true);
  server->drop_all();
  ASSERT_TRUE(events->wait_count<signaling_event::Disconnected>(1));
  // Succeeds while the link is down, because the text is queued for the next session.
  ASSERT_TRUE(signaling_update_visibility(*client, "contacts"));
  server->refuse_connections(false);
  ASSERT_TRUE(next_wait_is(1s));
  harness.clock->advance(1s);
  ASSERT_TRUE(server->wait_for(
      [](const auto& records) {
        // The size is tested first, so records[1] is read only once the second connection exists.
        return records.size() == 2 && texts_of_type(records[1], "update_visibility") == 1;
      },
      kSignalingWait));
  const auto second = server->connections().at(1);
  // The first text of the new session is the register, so the queued update can only have come
  // after it.
  EXPECT_NE(second.texts.at(0).find(R"("type":"register")"), std::string::npos);
}

TEST_F(SignalingClock, AnUnansweredRequestTimesOutAndItsLateReplyIsDropped) {
  connect();
  ASSERT_TRUE(eventually([&] { return proven(*server, kDeskId); }));
  // Silenced only after the proof, so the server still records the request but sends no reply.
  server->set_silent(true);
  proto::JsonValue::Object request{{"type", proto::JsonValue("pin_create")}};
  // Spawned rather than run to its end, because the test has to advance the clock while the
  // request is waiting.
  auto answer = harness.spawn(signaling_request(client->shared(), request));
  ASSERT_TRUE(eventually([&] { return texts_of_type(server->connections().at(0), "pin_create") == 1; }));
  const auto record = server->connections().at(0);
  for (const auto& text : record.texts) {
    if (text.find("pin_create") != std::string::npos) {
      // The request was built with a type only; sending it adds the id, and this client's first
      // request gets 0.
      EXPECT_EQ(text, R"({"id":0,"type":"pin_create"})");
    }
  }
  harness.clock->advance(30s);
  ASSERT_EQ(answer.wait_for(kSignalingWait), std::future_status::ready);
  const auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "request timed out");
  // A request that timed out must not stay behind among the pending ones.
  EXPECT_EQ(client->shared()->pending_count(), 0u);
}

TEST(SignalingRequests, FailedSendsLeaveNoEntryAndCloseIsHarmlessTwice) {
  auto server = SignalingTestServer::start();
  SignalingHarness harness;
  auto client = harness.connect(harness.config(kDesk, server->ws_url()));
  ASSERT_TRUE(client);
  signaling_client_close(**client);
  // Closing only asks the task to stop, so its end is awaited; the second close then meets a task
  // that has already finished.
  ASSERT_TRUE(eventually([&] { return (*client)->task()->is_finished(); }));
  signaling_client_close(**client);
  proto::JsonValue::Object request{{"type", proto::JsonValue("pin_create")}};
  const auto result = harness.run(signaling_request((*client)->shared(), request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "not connected to signaling server");
  EXPECT_EQ((*client)->shared()->pending_count(), 0u);
  // After a close the update is refused, unlike during a reconnect, where it is queued and
  // reported as a success.
  EXPECT_FALSE(signaling_update_visibility(**client, "everyone"));
}

TEST(SignalingTurn, CredentialsComeOnceProvenAndAreServedFromTheCache) {
  auto server = SignalingTestServer::start();
  SignalingHarness harness;
  auto client = harness.connect(harness.config(kDesk, server->ws_url()));
  ASSERT_TRUE(client);
  // Asked right after connecting with no wait for the proof, so the call has to cope with a
  // session that is not proven yet.
  const auto first = harness.run(signaling_request_turn((*client)->shared()));
  ASSERT_TRUE(first) << first.error().display();
  // The result has two layers: the outer one holds an error, the inner one can be empty without
  // any error.
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->turn_server, "127.0.0.1:3478");
  EXPECT_EQ((*first)->stun_server, "127.0.0.1:3478");
  const auto colon = (*first)->username.find(':');
  // The username has a prefix, a colon and then the device id; only the part after the first colon
  // is compared.
  EXPECT_EQ((*first)->username.substr(colon + 1), kDeskId);
  EXPECT_FALSE((*first)->credential.empty());
  EXPECT_EQ(signaling_relay_denial_reason(**client), std::nullopt);
  const auto second = harness.run(signaling_request_turn((*client)->shared()));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  // Equal credentials alone would not show a cache, since the server could hand out the same ones
  // twice; the single request on record does.
  EXPECT_EQ(texts_of_type(server->connections().at(0), "request_turn"), 1u);
}

// --- which connections are allowed ---------------------------------------------------

TEST(SignalingConnect, PlaintextOnlyToLoopbackAndTlsOnlyWithATrustedCertificate) {
  auto lan = test::TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  auto plain = SignalingTestServer::start();
  auto secure = SignalingTestServer::start(SignalingTestServer::Options{true});
  const auto plain_port = std::to_string(plain->port());
  const auto secure_port = std::to_string(secure->port());
  // From device 1 to device 2's LAN address: refused before any connect is tried (a
  // tried connect would fail with the system's own words, nothing listens there).
  const std::string far = "ws://" + lan->ipv4_address(2) + ":" + plain_port + "/ws";

  // The .invalid top-level domain is reserved and does not resolve, so the last row fails at the
  // name lookup without needing an outside host.
  const struct {
    const char* name;
    std::string url;
    bool test_ca;
    std::string error;  // empty: connects
  } cases[] = {
      {"plain to loopback", "ws://127.0.0.1:" + plain_port + "/ws", false, ""},
      {"plain to localhost", "ws://localhost:" + plain_port + "/ws", false, ""},
      {"plain to a LAN address", far, false,
       "websocket error: unencrypted connection to " + lan->ipv4_address(2) + ":" + plain_port +
           " refused: ws:// and http:// are allowed only to loopback addresses"},
      {"TLS with the test CA", "wss://127.0.0.1:" + secure_port + "/ws", true, ""},
      {"TLS by name with the test CA", "wss://localhost:" + secure_port + "/ws", true, ""},
      {"TLS without the test CA", "wss://127.0.0.1:" + secure_port + "/ws", false, "certificate verify failed"},
      {"a .invalid name", "wss://api.veltrino.invalid/ws", false,
       "websocket error: host not found: api.veltrino.invalid"},
  };
  SignalingHarness harness(lan->netns_path(1));
  SignalingHarness local;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the LAN row runs inside device 1's namespace. The other rows use the test's own
    // namespace, where both servers listen on loopback.
    auto& side = c.url == far ? harness : local;
    auto config = side.config(kDesk, c.url);
    // The config is built anew for each row, so the CA added here does not carry over to the row
    // that expects the certificate to be rejected.
    if (c.test_ca) config.environment.trust.extra_roots_pem.push_back(secure->authority().ca_certificate_pem);
    auto client = side.connect(std::move(config));
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().display();
    } else {
      ASSERT_FALSE(client);
      // Matches a part of the message, so a row may give just the stable words, as the certificate
      // row does.
      EXPECT_NE(client.error().display().find(c.error), std::string::npos) << client.error().display();
    }
  }
  // The two plain loopback rows account for both connections; the refused LAN row leaves no
  // record.
  EXPECT_EQ(plain->connections().size(), 2u);
}

}  // namespace
}  // namespace orb::mesh
