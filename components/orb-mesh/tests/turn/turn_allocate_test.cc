// The allocation's error paths against the scripted responder on loopback: what a relay
// answers that coturn cannot be made to say, over UDP and over TLS.
#include "orb/mesh/turn/turn_allocate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "orb/rt/clock.h"
#include "orb/stun/turn_messages.h"
#include "support/namespace_io_thread.h"
#include "support/scripted_turn_server.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;
using test::ScriptedReply;
using test::ScriptedSend;
using test::ScriptedStep;
using test::ScriptedTurnServer;

// Port 0 lets the kernel choose a free port, so the real address is known only once the socket is
// bound.
const stun::SocketAddress kLoopback{asio::ip::make_address("127.0.0.1"), 0};
const stun::SocketAddress kRelayedV4{asio::ip::make_address("198.19.0.10"), 50000};
const stun::SocketAddress kRelayedV6{asio::ip::make_address("fd19::10"), 50000};

// The answer is built when the request arrives, because it must match that request and the relayed
// address is XORed with values from it. The captures are copies, since the step runs after this
// function has returned. Without a lifetime the attribute is left out, which tests the client's
// default.
ScriptedStep granted(std::optional<std::uint32_t> lifetime, stun::SocketAddress relayed) {
  return test::scripted_once([lifetime, relayed](const Bytes& request) {
    std::vector<Bytes> attributes{
        test::scripted_xor_address(stun::kAttrXorRelayedAddress, request, relayed)};
    if (lifetime) attributes.push_back(test::scripted_lifetime(*lifetime));
    return test::scripted_answer(request, stun::kAllocateSuccess, attributes);
  });
}

// Sends a fixed list of attributes under any message type, so that a script can leave out or
// garble what a real relay would include.
ScriptedStep answer(std::uint16_t type, std::vector<Bytes> attributes) {
  return test::scripted_once([type, attributes](const Bytes& request) {
    return test::scripted_answer(request, type, attributes);
  });
}

// The request's id in a message whose magic cookie is gone.
ScriptedStep not_stun() {
  return test::scripted_once([](const Bytes& request) {
    // 0x0113 is the Allocate error response. Bytes 4 to 7 hold the cookie and the id follows from
    // byte 8, so clearing the four bytes leaves the id matching the request while the message
    // stops being valid STUN.
    Bytes bytes = test::scripted_answer(request, 0x0113);
    std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
    return bytes;
  });
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What an allocation came to, read on the io thread that owns its carrier.
struct Outcome {
  // When this is set, the other fields keep their defaults and mean nothing.
  std::optional<RelayError> error;
  std::uint32_t lifetime = 0;
  stun::SocketAddress relayed;
  Bytes left_in_stream;
};

struct Loopback {
  std::unique_ptr<test::NamespaceIoThread> io;

  // A failure is thrown because gtest's ASSERT macros return from the function and cannot be used
  // in a constructor. The namespace path is the process's own, so the io thread shares the
  // loopback the responder listens on.
  Loopback() {
    auto started = test::NamespaceIoThread::start("/proc/self/ns/net");
    if (!started) throw std::runtime_error(started.error());
    io = std::move(*started);
  }

  Outcome allocate(TurnAllocateEnvironment environment, TurnAllocateRequest request,
                   std::chrono::milliseconds limit = 20s) {
    // The lambda captures by reference and is called on the spot. That holds because run hands
    // back the outcome before this statement ends, so the closure, environment and request outlive
    // the coroutine.
    return io->run(
        [&]() -> asio::awaitable<Outcome> {
          const auto executor = co_await asio::this_coro::executor;
          auto allocated = co_await turn_allocation_take(executor,
                                                  environment, request);
          Outcome outcome;
          if (!allocated) {
            outcome.error = allocated.error();
            co_return outcome;
          }
          outcome.lifetime = allocated->lifetime;
          outcome.relayed = allocated->relayed;
          // Only a stream carrier has a read buffer; for UDP get_if gives null and the bytes stay
          // empty. The buffer is copied here because the allocation is destroyed when the
          // coroutine ends.
          if (auto* stream = std::get_if<std::unique_ptr<RelayStream>>(&allocated->carrier)) {
            outcome.left_in_stream = (*stream)->buffer;
          }
          co_return outcome;
        }(),
        limit);
  }
};

// The UDP tests leave tls_name out and the TLS tests set it. The name is separate from the address
// to dial, so a test can ask for a name the certificate does not carry.
TurnAllocateRequest request_to(stun::SocketAddress server, RelayFamily family,
                               std::optional<std::string> tls_name = std::nullopt) {
  return TurnAllocateRequest{240s, server, std::move(tls_name), "1700000000:device", "secret",
                             family};
}

// Replaces each marker, as the wrong-family text has two. The search restarts from the beginning
// each time and still ends, because an address never contains the marker.
std::string with_server(std::string text, const stun::SocketAddress& server) {
  const std::string marker = "{server}";
  const std::string address = server.address().to_string() + ":" + std::to_string(server.port());
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), address);
  }
  return text;
}

struct UdpCase {
  const char* name;
  RelayFamily family;
  std::vector<ScriptedStep> script;
  // The error's text ("{server}" standing for the responder), or "" for a grant.
  std::string error;
  // Compared for a grant alone; the failure rows carry 0 as a filler.
  std::uint32_t lifetime;
  // The types of the requests the responder read, and the LIFETIME of the last one.
  std::vector<std::uint16_t> requests;
  // Empty where the exchange ends after one request, since the lifetimes are then not compared.
  std::optional<std::uint32_t> last_lifetime;
};

class TurnAllocateUdp : public ::testing::TestWithParam<UdpCase> {};

TEST_P(TurnAllocateUdp, ChecksEachAnswerAndWordsTheFailure) {
  // The third field is the TLS identity; leaving it empty makes this a UDP responder.
  auto server = ScriptedTurnServer::start({kLoopback, std::nullopt, std::nullopt, GetParam().script});
  ASSERT_TRUE(server) << server.error();
  Loopback loopback;
  const auto outcome =
      loopback.allocate({}, request_to((*server)->address(), GetParam().family));
  if (GetParam().error.empty()) {
    ASSERT_FALSE(outcome.error) << outcome.error->display();
    EXPECT_EQ(outcome.lifetime, GetParam().lifetime);
    EXPECT_EQ(outcome.relayed, kRelayedV4);
  } else {
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, RelayErrorKind::Allocate);
    // The expected text can be completed only now, because the responder's port was chosen when it
    // started.
    EXPECT_EQ(outcome.error->display(), with_server(GetParam().error, (*server)->address()));
  }
  const auto requests = (*server)->requests();
  std::vector<std::uint16_t> types;
  // The parse result is used unchecked, so this relies on the client sending well-formed STUN in
  // each request.
  for (const auto& request : requests) types.push_back(stun::stun_message_parse(request)->message_type);
  EXPECT_EQ(types, GetParam().requests);
  const auto first = stun::stun_message_parse(requests.front());
  // The first request goes out before the challenge and carries no LIFETIME. It does name the
  // family, 0x01 for IPv4 and 0x02 for IPv6, so IPv4 is stated rather than left to the relay's
  // default.
  EXPECT_FALSE(first->lifetime.has_value());
  EXPECT_EQ(first->requested_family,
            GetParam().family == RelayFamily::IPv6 ? std::optional<std::uint8_t>(0x02)
                                                   : std::optional<std::uint8_t>(0x01));
  if (requests.size() > 1) {
    EXPECT_EQ(stun::stun_message_parse(requests[1])->lifetime, 600u);
    // With two requests the last is the second Allocate, which asks for 600 s. With three it is
    // the Refresh that gives back an unwanted allocation, and its lifetime is 0.
    EXPECT_EQ(stun::stun_message_parse(requests.back())->lifetime, GetParam().last_lifetime);
  }
}

// Shared by the stale-nonce row, whose answer thus holds all a retry would need. That only two
// requests are read shows that the client chose not to retry.
const std::vector<Bytes> kRealmAndNonce{test::scripted_text_attribute(stun::kAttrRealm, "r"),
                                        test::scripted_text_attribute(stun::kAttrNonce, "n")};

// 0x0003 is an Allocate request and 0x0004 a Refresh. In the first answer the realm is checked
// before the nonce, and neither the message type nor an error code is required: a success without
// a realm reads as a missing realm, and so does a realm that is not UTF-8. In the second answer a
// refusal without a code is worded as error 0, and a grant without a lifetime counts as 600 s. The
// wrong-family row scripts a third answer for the release.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnAllocateUdp,
    ::testing::Values(
        UdpCase{"granted_with_lifetime_300",
                RelayFamily::IPv4,
                {test::scripted_challenge(), granted(300, kRelayedV4)},
                "",
                300,
                {0x0003, 0x0003},
                600},
        UdpCase{"granted_without_lifetime",
                RelayFamily::IPv4,
                {test::scripted_challenge(), granted(std::nullopt, kRelayedV4)},
                "",
                600,
                {0x0003, 0x0003},
                600},
        UdpCase{"challenge_without_realm",
                RelayFamily::IPv4,
                {answer(0x0113, {test::scripted_error_code(401),
                                 test::scripted_text_attribute(stun::kAttrNonce, "n")})},
                "the relay at {server} did not allocate: websocket error: TURN 401 missing realm",
                0,
                {0x0003},
                std::nullopt},
        UdpCase{"success_type_without_realm",
                RelayFamily::IPv4,
                {answer(stun::kAllocateSuccess, {})},
                "the relay at {server} did not allocate: websocket error: TURN 401 missing realm",
                0,
                {0x0003},
                std::nullopt},
        UdpCase{"realm_not_utf8",
                RelayFamily::IPv4,
                {answer(0x0113, {test::scripted_attribute(stun::kAttrRealm, {0xff, 0xfe}),
                                 test::scripted_text_attribute(stun::kAttrNonce, "n")})},
                "the relay at {server} did not allocate: websocket error: TURN 401 missing realm",
                0,
                {0x0003},
                std::nullopt},
        UdpCase{"challenge_without_nonce",
                RelayFamily::IPv4,
                {answer(0x0113, {test::scripted_text_attribute(stun::kAttrRealm, "r")})},
                "the relay at {server} did not allocate: websocket error: TURN 401 missing nonce",
                0,
                {0x0003},
                std::nullopt},
        UdpCase{"challenge_not_stun",
                RelayFamily::IPv4,
                {not_stun()},
                "the relay at {server} did not allocate: websocket error: invalid TURN response",
                0,
                {0x0003},
                std::nullopt},
        UdpCase{"stale_nonce_is_not_retried",
                RelayFamily::IPv4,
                {test::scripted_challenge(),
                 answer(0x0113, {test::scripted_error_code(438), kRealmAndNonce[0],
                                 kRealmAndNonce[1]})},
                "the relay at {server} did not allocate: websocket error: TURN allocate failed "
                "(error 438)",
                0,
                {0x0003, 0x0003},
                600},
        UdpCase{"refusal_without_error_code",
                RelayFamily::IPv4,
                {test::scripted_challenge(), answer(0x0113, {})},
                "the relay at {server} did not allocate: websocket error: TURN allocate failed "
                "(error 0)",
                0,
                {0x0003, 0x0003},
                600},
        UdpCase{"allocate_answer_not_stun",
                RelayFamily::IPv4,
                {test::scripted_challenge(), not_stun()},
                "the relay at {server} did not allocate: websocket error: invalid TURN allocate "
                "response",
                0,
                {0x0003, 0x0003},
                600},
        UdpCase{"no_relayed_address",
                RelayFamily::IPv4,
                {test::scripted_challenge(),
                 answer(stun::kAllocateSuccess, {test::scripted_lifetime(600)})},
                "the relay at {server} did not allocate: websocket error: TURN allocate missing "
                "relayed address",
                0,
                {0x0003, 0x0003},
                600},
        UdpCase{"wrong_family_is_released_once",
                RelayFamily::IPv6,
                {test::scripted_challenge(), granted(600, kRelayedV4), answer(0x0104, {})},
                "the relay at {server} did not allocate: websocket error: asked the relay at "
                "{server} for a IPv6 relayed address and it granted IPv4 (198.19.0.10:50000)",
                0,
                {0x0003, 0x0003, 0x0004},
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// TLS: a test CA whose leaf names 127.0.0.1 and "localhost", trusted besides the system's
// roots.
struct TlsCase {
  const char* name;
  // The name the certificate is checked against; the connection itself goes to the responder's
  // address.
  std::string tls_name;
  std::vector<ScriptedStep> script;
  std::string error;  // "" for a grant
  // What the relay sent behind the answer; when it came in pieces, the stream may hold
  // only the start of it yet.
  Bytes left_in_stream;
  bool in_pieces = false;
};

// This frame stands behind the grant, so it belongs to whoever uses the stream next and must not
// be lost by the allocation.
const Bytes kTrailing = stun::turn_channel_data_build(0x4001, text_bytes("later"), true);

// Puts a ChannelData frame before the grant and another behind it, so the client must skip the
// first by its length and stop right after the answer. A piece of 0 sends everything in one write,
// and 7 sends it seven bytes at a time, which splits headers across reads.
ScriptedStep granted_behind_channel_data(std::size_t piece) {
  return [piece](const Bytes& request, const stun::SocketAddress&) {
    // The frame has to be padded: "first" is 5 bytes, so it takes 4 + 5 + 3 = 12. Without the last
    // 3 the reader would look for the grant in the wrong place.
    Bytes bytes = stun::turn_channel_data_build(0x4000, text_bytes("first"), true);
    const Bytes grant = test::scripted_answer(
        request, stun::kAllocateSuccess,
        {test::scripted_xor_address(stun::kAttrXorRelayedAddress, request, kRelayedV4),
         test::scripted_lifetime(300)});
    bytes.insert(bytes.end(), grant.begin(), grant.end());
    bytes.insert(bytes.end(), kTrailing.begin(), kTrailing.end());
    return ScriptedReply{{ScriptedSend{bytes, false, piece}}, false};
  };
}

// Sends nothing and sets the flag that makes the responder close the connection.
ScriptedStep closes() {
  return [](const Bytes&, const stun::SocketAddress&) { return ScriptedReply{{}, true}; };
}

class TurnAllocateTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TurnAllocateTls, ReadsTheStreamByItsFramesAndKeepsWhatFollows) {
  const auto authority = test::make_test_certificate_authority();
  auto server = ScriptedTurnServer::start(
      {kLoopback, std::nullopt,
       test::TlsIdentityPem{authority.server_certificate_pem, authority.server_key_pem},
       GetParam().script});
  ASSERT_TRUE(server) << server.error();
  Loopback loopback;
  TurnAllocateEnvironment environment;
  // The test CA is made afresh for each case and is in no system store, so the handshake would
  // fail without this.
  environment.extra_roots_pem = {authority.ca_certificate_pem};
  const auto outcome = loopback.allocate(
      environment, request_to((*server)->address(), RelayFamily::IPv4, GetParam().tls_name));
  if (GetParam().error.empty()) {
    ASSERT_FALSE(outcome.error) << outcome.error->display();
    EXPECT_EQ(outcome.lifetime, 300u);
    EXPECT_EQ(outcome.relayed, kRelayedV4);
    const auto& expected = GetParam().left_in_stream;
    // The client stops reading once it has the whole answer, so some of the trailing frame may
    // still be on its way. What did arrive must be a prefix of it. The size check has to come
    // first, because std::equal reads as many bytes from expected as the buffer holds.
    if (GetParam().in_pieces) {
      ASSERT_LE(outcome.left_in_stream.size(), expected.size());
      EXPECT_TRUE(std::equal(outcome.left_in_stream.begin(), outcome.left_in_stream.end(),
                             expected.begin()));
    } else {
      // In a single write the trailing frame arrives along with the answer. Exact equality also
      // shows that the frame before the answer was dropped and not left in the buffer.
      EXPECT_EQ(outcome.left_in_stream, expected);
    }
  } else {
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->display(), with_server(GetParam().error, (*server)->address()));
  }
}

// The 0x80 bytes start with the bits 10, while STUN starts with 00 and ChannelData with 01, so the
// stream cannot be divided into frames and the read fails. The invalid name needs no scripted
// answer, and its error comes without the "did not allocate" wording of the others. The
// "localhost" row passes through the same checks as the address, but against a DNS name in the
// certificate.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnAllocateTls,
    ::testing::Values(
        TlsCase{"channel_data_before_the_answer_in_one_write",
                "127.0.0.1",
                {test::scripted_challenge(), granted_behind_channel_data(0)},
                "",
                kTrailing},
        TlsCase{"answer_in_pieces_of_7_bytes_under_a_dns_name",
                "localhost",
                {test::scripted_challenge(), granted_behind_channel_data(7)},
                "",
                kTrailing,
                true},
        TlsCase{"close_before_the_answer",
                "127.0.0.1",
                {test::scripted_challenge(), closes()},
                "the relay at {server} did not allocate: websocket error: TURN recv failed: the "
                "relay closed the connection",
                {}},
        TlsCase{"out_of_frame_bytes",
                "127.0.0.1",
                {test::scripted_challenge(),
                 test::scripted_once([](const Bytes&) { return Bytes(24, 0x80); })},
                "the relay at {server} did not allocate: websocket error: TURN recv failed: the "
                "TURN stream is out of frame: a first byte that is neither class",
                {}},
        TlsCase{"not_a_server_name", "relay name!", {}, "relay name! is not a valid TLS server name",
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake fails when the certificate does not chain to a trusted root or does not
// name the relay; the check is never skipped.
struct HandshakeCase {
  const char* name;
  bool trust_the_ca;
  std::string tls_name;
};

class TurnAllocateTlsHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(TurnAllocateTlsHandshake, RefusesACertificateItCannotVerify) {
  const auto authority = test::make_test_certificate_authority();
  auto server = ScriptedTurnServer::start(
      {kLoopback, std::nullopt,
       test::TlsIdentityPem{authority.server_certificate_pem, authority.server_key_pem},
       {test::scripted_challenge()}});
  ASSERT_TRUE(server) << server.error();
  Loopback loopback;
  TurnAllocateEnvironment environment;
  // Without the CA the server's certificate has no trusted root, even though its name is right.
  if (GetParam().trust_the_ca) environment.extra_roots_pem = {authority.ca_certificate_pem};
  const auto outcome = loopback.allocate(
      environment, request_to((*server)->address(), RelayFamily::IPv4, GetParam().tls_name));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, RelayErrorKind::TlsHandshake) << outcome.error->display();
  // No TURN request may reach the relay before its certificate is verified. The script holds a
  // challenge, so a client that went on regardless would show up here.
  EXPECT_TRUE((*server)->requests().empty());
}

// Each row breaks one condition: the first has the right name but no trust, the other two have
// trust but a name the certificate does not carry.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnAllocateTlsHandshake,
    ::testing::Values(HandshakeCase{"untrusted_certificate", false, "127.0.0.1"},
                      HandshakeCase{"certificate_for_another_address", true, "127.0.0.2"},
                      HandshakeCase{"certificate_for_another_name", true, "relay.veltrino.test"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnAllocateTlsAnchors, AStoreWithoutUsableCertificatesIsNoTrustAnchors) {
  test::TempDir folder("vt-anchors");
  const auto bundle = folder.path() / "empty.pem";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader reads it.
  std::ofstream(bundle) << "not a certificate\n";
  Loopback loopback;
  TurnAllocateEnvironment environment;
  // Replaces the loading of the system's roots, so the result does not depend on the machine. The
  // path is captured by value, and the folder must outlive the allocation that reads it.
  environment.load_roots = [bundle] { return relay_tls_load_roots_from(bundle); };
  const auto outcome = loopback.allocate(
      environment,
      request_to({asio::ip::make_address("127.0.0.1"), 9}, RelayFamily::IPv4, "127.0.0.1"));
  // No responder is started for this test. The error names the missing anchors and not a failed
  // connection, so an empty store is reported ahead of any connect result.
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->display(),
            "this build has no TLS trust anchors, so it cannot verify a relay");
}

// A listener whose accept queue is full drops further SYNs, so a connect to it hangs; a
// listener with room takes the connection but never answers the TLS handshake. Either
// wait ends after 5 s on the (manual) clock as "timed out".
struct HangCase {
  const char* name;
  // Chooses the step that hangs: true stops the TCP connect, false lets it through and stops the
  // TLS handshake.
  bool queue_full;
  RelayErrorKind kind;
};

class TurnAllocateTlsHang : public ::testing::TestWithParam<HangCase> {};

TEST_P(TurnAllocateTlsHang, AHangingStepEndsAfterFiveSecondsAsTimedOut) {
  // A bare socket stands in for the scripted responder, which would accept and answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  stun::SocketAddress bound = kLoopback;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(bound.data()), bound.size()), 0);
  ASSERT_EQ(::listen(listener, GetParam().queue_full ? 0 : 8), 0);
  // getsockname reads the room available from length and writes the bound address into place,
  // which gives the client the port the kernel chose.
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  ::getsockname(listener, reinterpret_cast<sockaddr*>(bound.data()), &length);
  std::vector<int> fillers;
  // On Linux a backlog of 0 still admits one finished connection, so the fillers have to take that
  // place before the client tries. They are nonblocking because a connect that is left hanging
  // would otherwise stop the test here.
  for (int i = 0; GetParam().queue_full && i < 2; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<const sockaddr*>(bound.data()), bound.size());
    fillers.push_back(filler);
  }

  Loopback loopback;
  auto clock = std::make_shared<rt::ManualClock>();
  TurnAllocateEnvironment environment;
  environment.clock = clock;
  // The coroutine holds this, the environment and the clock by reference or shared pointer, so
  // they have to stay in scope until pending is ready.
  auto request = request_to(bound, RelayFamily::IPv4, "127.0.0.1");
  // Named, so that its captures outlive the coroutine that runs on after spawn returns.
  const auto body = [&]() -> asio::awaitable<std::optional<RelayError>> {
    const auto executor = co_await asio::this_coro::executor;
    auto allocated =
        co_await turn_allocation_take(executor, environment, request);
    // A grant comes back as an empty optional, which the ASSERT_TRUE on the error below turns into
    // a failure.
    if (allocated) co_return std::nullopt;
    co_return allocated.error();
  };
  // Started without waiting, because this thread has to move the clock while the allocation hangs
  // on the io thread.
  auto pending = loopback.io->spawn(body());
  // Once the ClientHello has come, the connect's wait is over and the one sleeper left
  // is the handshake's.
  int accepted = -1;
  if (!GetParam().queue_full) {
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // The poll runs on real time, up to 10 s, and returns once the client's first handshake bytes
    // can be read. They are left unanswered.
    pollfd hello{accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&hello, 1, 10000), 1);
  }
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  // Time may move only after a sleeper is registered; moved earlier, it would not count towards
  // the wait. The two steps add up to exactly 5 s, so the limit is tested from both sides.
  clock->advance(4900ms);
  // These 50 ms are real time and give the io thread a chance to finish too early if its limit
  // were shorter.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock->advance(100ms);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const auto error = pending.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, GetParam().kind) << error->display();
  // The kind tells which step failed, and the error code tells that it ran out of time and was not
  // refused or reset.
  EXPECT_EQ(error->system_error, std::errc::timed_out);
  // The sockets are closed only after the result is in, since closing them sooner could reset the
  // connection and end the wait with a different error.
  for (const int fd : fillers) ::close(fd);
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

// Both rows run the same clock steps, so the kind alone proves that the connect and the handshake
// each have a limit of their own.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnAllocateTlsHang,
    ::testing::Values(HangCase{"connect", true, RelayErrorKind::TcpConnect},
                      HangCase{"handshake", false, RelayErrorKind::TlsHandshake}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
