// What the signaling test server answers: HTTP requests through its routes, and the
// messages of a WebSocket session (registration and presence, possession proofs,
// signals, PINs and TURN credentials), each one recorded.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orb/crypto/labels.h"
#include "orb/proto/base64.h"
#include "support/signaling_test_server_impl.h"

namespace orb::test {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

// Answers HTTP requests through an exchangeable handler and runs the signaling protocol on
// WebSocket sessions. A text enters at on_text, is recorded and dispatched by its "type" in
// handle_text, and answers leave through reply, which records them before queueing them on the
// session. A session registers, is challenged, and must prove its key before it gets TURN
// credentials; on_closed undoes its presence. Sessions and PIN rooms belong to the server's thread
// and are used without a lock, while records and the test's switches are shared with the test
// thread under `mutex`. That mutex is not recursive, so reply must not be called while holding it.
bool verify_ed25519(const std::vector<std::uint8_t>& public_key,
                    const std::vector<std::uint8_t>& message,
                    const std::vector<std::uint8_t>& signature) {
  // The key call below reads 32 bytes from the pointer whatever the vector holds, so the length
  // has to be checked first. A session that announced no usable key fails here too.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named, and the message must be verified in one
  // call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// What a possession proof signs: the label, then the challenge.
std::vector<std::uint8_t> possession_message(const std::vector<std::uint8_t>& challenge) {
  const std::string_view label = crypto::labels::kSignalingPossession;
  // The two parts are joined with no separator or terminating null: a 20-byte label and a 32-byte
  // challenge would make 52 bytes.
  std::vector<std::uint8_t> message(label.size() + challenge.size());
  std::copy(label.begin(), label.end(), message.begin());
  std::copy(challenge.begin(), challenge.end(), message.begin() + label.size());
  return message;
}

// The secret's characters are the HMAC key as they stand, even when the secret is itself base64
// text. The 20-byte digest is what gets encoded.
std::string hmac_sha1_base64(const std::string& secret, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return proto::base64_standard(std::span<const std::uint8_t>(digest, length));
}

}  // namespace

std::vector<std::uint8_t> SignalingTestServer::Impl::random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  RAND_bytes(bytes.data(), static_cast<int>(count));
  return bytes;
}

HttpResponse SignalingTestServer::Impl::answer_http(HttpRequest& request,
                                                    const tcp::endpoint& remote) {
  // The handler receives nothing but the request, so the remote address must be attached before it
  // runs.
  http_set_remote_address(request, remote);
  HttpHandler installed;
  {
    std::lock_guard lock(mutex);
    // Copied so that the handler runs without the lock: it may take its time or use server
    // functions that lock `mutex`, and the test may replace it meanwhile.
    installed = handler;
  }
  // An empty handler leaves each request with the 404 below.
  if (installed) return installed(request);
  HttpResponse response{http::status::not_found, request.version()};
  response.set(http::field::content_type, "text/plain");
  response.body() = "not found";
  return response;
}

std::size_t SignalingTestServer::Impl::add_record(const HttpRequest& request) {
  std::lock_guard lock(mutex);
  SignalingConnectionRecord record;
  // Numbers start at 1 and match the position in `records`, since record_of looks up number - 1.
  // Removing or reordering records would break that.
  record.number = records.size() + 1;
  record.target = std::string(request.target());
  for (const auto& field : request) {
    record.handshake_headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
  }
  records.push_back(std::move(record));
  return records.size();
}

// Queues `message` as a reply, which is subject to the reply delay. The record is written at
// queueing time, so a test can see a text in `received` before the client has it.
void SignalingTestServer::Impl::reply(SessionBase& session, const json& message) {
  auto text = message.dump();
  {
    std::lock_guard lock(mutex);
    record_of(session.number).received.push_back(text);
  }
  session.enqueue(Outgoing{RawFrameKind::Text, std::move(text), true, false});
}

json SignalingTestServer::Impl::presence_of(const SessionBase& session,
                                            const SessionBase& viewer) const {
  // Two sessions without an account user both hold "", which must not make them each other's own
  // device.
  const bool own = !session.account_user.empty() && session.account_user == viewer.account_user;
  json peer = {{"type", "peer_online"}, {"device_id", session.device_id}, {"own_device", own}};
  for (const char* member : {"display_name", "public_key", "platform", "quic", "transfer_addrs",
                             "device_type", "available"}) {
    // Members are passed on just as the register message had them, and absent ones are left out.
    if (session.announced.contains(member)) peer[member] = session.announced[member];
  }
  return peer;
}

json SignalingTestServer::Impl::pin_peer_of(const SessionBase& session, bool short_key) const {
  json peer = {{"device_id", session.device_id}};
  for (const char* member : {"display_name", "public_key", "quic"}) {
    if (session.announced.contains(member)) peer[member] = session.announced[member];
  }
  if (!session.account_user.empty()) peer["user_id"] = session.account_user;
  if (short_key) {
    auto key = session.public_key;
    // Drops the last byte of a 32-byte key; a shorter key would be filled up with zeros to 31. The
    // result replaces the announced key set above.
    key.resize(31);
    peer["public_key"] = proto::base64_standard(key);
  }
  return peer;
}

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

constexpr auto kPinRoomLife = std::chrono::seconds(300);
constexpr unsigned kWrongPinLimit = 5;

}  // namespace

void SignalingTestServer::Impl::on_pin_create(SessionBase& session, const json& id,
                                              const PinRoomFaults& faults) {
  // Returns before anything changes, so the connection's earlier room survives an unanswered
  // pin_create.
  if (faults.no_reply) return;
  // A connection keeps one room: a new one ends its earlier room.
  std::erase_if(pins, [&](const auto& entry) { return entry.second.creator == session.number; });
  std::string pin;
  do {
    const auto bytes = random_bytes(3);
    // Three bytes make a number below 16777216, which is mapped to 100000..999999 so that the PIN
    // has six digits without a leading zero. Bytes 0x12 0x34 0x56 are 1193046; the remainder is
    // 293046 and the PIN 393046.
    pin = std::to_string(100000 + (bytes[0] << 16 | bytes[1] << 8 | bytes[2]) % 900000);
  } while (pins.contains(pin));
  pins[pin] = PinRoom{session.number, std::chrono::steady_clock::now(), false, false};
  json answer = {{"type", "pin_created"}, {"id", id}};
  // The room exists even when its PIN is left out of the answer.
  if (!faults.omit_pin) answer["pin"] = pin;
  reply(session, answer);
}

// Checks run in a fixed order that decides which error a joiner sees: attempt limit, unknown or
// expired PIN, full room, missing creator. Only the second counts as a wrong PIN.
void SignalingTestServer::Impl::on_pin_join(SessionBase& session, const json& message,
                                            const json& id, PinRoomFaults& faults) {
  if (faults.no_reply) return;
  const auto refuse = [&](const char* text) {
    reply(session, {{"type", "error"}, {"id", id}, {"message", text}});
  };
  // After five wrong PINs even a correct sixth is refused, and a pending admit_next_join stays
  // unused. A successful join doesn't reset the count.
  if (session.wrong_pins >= kWrongPinLimit) return refuse("too many PIN attempts");
  // A "pin" that is not a string throws here; on_text swallows it, so there is no answer and no
  // attempt is counted.
  auto found = pins.find(trimmed(message.value("pin", "")));
  if (faults.admit_next_join) {
    // The newest room still open, whatever PIN was typed.
    faults.admit_next_join = false;
    std::lock_guard lock(mutex);
    // `faults` is the copy handle_text took, so the shared setting must be cleared as well or
    // later joins would be let in too.
    pin_faults.admit_next_join = false;
    // Forgets the match for the typed PIN. If no room is open, the join is refused as an invalid
    // PIN.
    found = pins.end();
    for (auto room = pins.begin(); room != pins.end(); ++room) {
      if (room->second.joined || room->second.creator_gone) continue;
      if (found == pins.end() || room->second.created_at > found->second.created_at) found = room;
    }
  }
  if (found == pins.end() ||
      std::chrono::steady_clock::now() - found->second.created_at >= kPinRoomLife) {
    ++session.wrong_pins;
    return refuse("invalid or expired PIN");
  }
  if (found->second.joined) return refuse("room is full");
  const auto creator = sessions.find(found->second.creator);
  if (found->second.creator_gone || creator == sessions.end()) return refuse("creator disconnected");
  // Set before the replies and not cleared here again, so the room admits one joiner for good.
  found->second.joined = true;
  reply(session, {{"type", "pin_joined"}, {"id", id}, {"peer", pin_peer_of(*creator->second, faults.short_key)}});
  reply(*creator->second, {{"type", "pin_peer_joined"}, {"peer", pin_peer_of(session, faults.short_key)}});
}

// With several registered connections of one device, the lowest-numbered wins, so a signal reaches
// just that one. The pointer is owned by `sessions` and must not be kept after the session is
// removed from it.
SessionBase* SignalingTestServer::Impl::registered_session(const std::string& device_id) {
  for (auto& [number, session] : sessions) {
    if (session->registered && session->device_id == device_id) return session.get();
  }
  return nullptr;
}

void SignalingTestServer::Impl::on_register(SessionBase& session, const json& message,
                                            bool withheld) {
  session.device_id = message.value("device_id", "");
  session.announced = message;
  session.account_user.clear();
  if (message.contains("token") && message["token"].is_string()) {
    std::lock_guard lock(account_state->mutex);
    const auto user = account_state->access_tokens.find(message["token"].get<std::string>());
    // An unknown token is no error: the session registers without an account user.
    if (user != account_state->access_tokens.end()) session.account_user = user->second;
  }
  // If decoding fails, the session keeps the key it had, which is empty on a first registration.
  if (auto key = proto::base64_standard_decode(message.value("public_key", ""))) {
    session.public_key = std::move(*key);
  }
  {
    std::lock_guard lock(mutex);
    record_of(session.number).device_id = session.device_id;
  }
  {
    std::lock_guard lock(net_state->mutex);
    net_state->device_keys[session.device_id] = session.public_key;
  }
  // A withheld registration still leaves its device id and key behind, but the session gets no
  // challenge, so it can't prove itself, and the others don't see it.
  if (withheld) return;
  session.registered = true;
  reply(session, {{"type", "registered"}});
  session.challenge = random_bytes(32);
  reply(session, {{"type", "possession_challenge"},
                  {"challenge", proto::base64_standard(session.challenge)}});
  for (auto& [number, other] : sessions) {
    // `session` is already registered at this point, so it has to be skipped or it would be told
    // of itself.
    if (other.get() == &session || !other->registered) continue;
    reply(*other, presence_of(session, *other));
    // Presence goes both ways: the others learn of the newcomer, and it learns of those already
    // here.
    reply(session, presence_of(*other, session));
  }
}

void SignalingTestServer::Impl::on_text(SessionBase& session, const std::string& text) {
  try {
    handle_text(session, text);
  } catch (const json::exception&) {
    // A member of an unexpected type: the message is ignored, as a server would.
  }
}

void SignalingTestServer::Impl::handle_text(SessionBase& session, const std::string& text) {
  bool quiet = false;
  bool withheld = false;
  PinRoomFaults faults;
  {
    std::lock_guard lock(mutex);
    // Recorded before the silent check and before parsing, so a test also sees texts that go
    // unanswered or are malformed.
    record_of(session.number).texts.push_back(text);
    quiet = silent;
    withheld = withhold;
    faults = pin_faults;
  }
  if (quiet) return;
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
  // below.
  auto message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
  const std::string type = message["type"];
  // Replies echo the request's id, or null if it sent none.
  const json id = message.contains("id") ? message["id"] : json();
  if (type == "register") {
    on_register(session, message, withheld);
  } else if (type == "ping") {
    reply(session, {{"type", "pong"}});
  } else if (type == "prove_possession") {
    auto signature = proto::base64_standard_decode(message.value("signature", ""));
    // Nothing is sent back for a proof, good or bad. A client notices the result through
    // request_turn or the flag on its relayed signals.
    if (signature && !session.challenge.empty() &&
        verify_ed25519(session.public_key, possession_message(session.challenge), *signature)) {
      session.proven = true;
      std::lock_guard lock(mutex);
      record_of(session.number).proven = true;
    }
  } else if (type == "signal") {
    if (auto* target = registered_session(message.value("to", ""))) {
      reply(*target, {{"type", "signal"},
                      {"from", session.device_id},
                      {"payload", message.contains("payload") ? message["payload"] : json()},
                      {"from_possession_proven", session.proven}});
    }
  } else if (type == "pin_create") {
    on_pin_create(session, id, faults);
  } else if (type == "pin_join") {
    on_pin_join(session, message, id, faults);
  } else if (type == "request_turn") {
    if (!session.proven) {
      reply(session, {{"type", "error"}, {"id", id}, {"message", "possession not proven"}});
      return;
    }
    if (options.refuse_turn) {
      reply(session, {{"type", "error"}, {"id", id}, {"message", *options.refuse_turn}});
      return;
    }
    const auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch() + options.turn_lifetime)
            .count();
    // The expiry is in Unix seconds: at 1700000000 with a lifetime of 3600 s, device "dev1" gets
    // "1700003600:dev1". The credential is computed over this exact string.
    const std::string username = std::to_string(expiry) + ":" + session.device_id;
    json servers = json::array();
    for (const auto& server : options.ice_servers) {
      json entry = {{"urls", server.urls}};
      if (server.with_credentials) {
        entry["username"] = username;
        entry["credential"] = hmac_sha1_base64(turn_secret, username);
      }
      servers.push_back(std::move(entry));
    }
    reply(session, {{"type", "turn_credentials"}, {"id", id}, {"ice_servers", servers}});
  }
}

void SignalingTestServer::Impl::on_closed(SessionBase& session) {
  {
    std::lock_guard lock(mutex);
    record_of(session.number).open = false;
  }
  for (auto& [pin, room] : pins) {
    // Done before the early return below because pin_create doesn't require registration. The room
    // stays, so that a late joiner hears "creator disconnected" and not that the PIN is invalid.
    if (room.creator == session.number) room.creator_gone = true;
  }
  if (!session.registered || stopping) return;
  // Must be cleared before the lookup, which could otherwise find this very session. Peers hear
  // peer_offline only when the device has no other registered connection left.
  session.registered = false;
  if (registered_session(session.device_id) != nullptr) return;
  for (auto& [number, other] : sessions) {
    if (other->registered)
      reply(*other, {{"type", "peer_offline"}, {"device_id", session.device_id}});
  }
}

std::vector<SessionBase*> SignalingTestServer::Impl::sessions_of(const std::string& device_id) {
  std::vector<SessionBase*> found;
  for (auto& [number, session] : sessions) {
    // Unlike registered_session, this also finds sessions whose registration was withheld, and an
    // empty id matches even those that never sent one.
    if (device_id.empty() || session->device_id == device_id) found.push_back(session.get());
  }
  return found;
}

}  // namespace orb::test
