// The account service's and the signaling server's HTTP routes as tests need them,
// each a plain handler over a small state object that records every request it saw:
//
//   "/net/observe"  GET with "X-Veltrino-Net: {device id}:{base64 signature}"; the
//                   signature must verify with the device's registered key over the
//                   network-observation label and one of the challenges handed out.
//                   Verified: the configured status (204); otherwise 401.
//
// and, in account_service_routes, the whole account service over one AccountState:
//
//   POST /auth/register {device_id, email, password}: a new user (409 for a known
//        e-mail) and its first tokens; POST /auth/login the same for a known user and
//        password, else 401 {"message":"invalid credentials"}.
//   POST /auth/refresh {refresh_token}: a known refresh token is swapped for a new pair
//        (the old one stops working); an unknown one gives 401.
//   POST /auth/logout {refresh_token}: the refresh token stops working; 204.
//   POST /auth/devices {app, device_id, display_name, platform, public_key}: the
//        device joins its user's list, and its id and key name that user as owner.
//   GET  /auth/devices: {"devices":[...]} of the token's user.
//   GET  /auth/devices/{id}: {"user_id"} of the device's owner, 404 for nobody's.
//   DELETE /auth/devices/{id}: off its user's list; 404 when the user has no such device.
//   POST /auth/devices/resolve-owner {public_key}: {"user_id"} of the key's owner, 404
//        for nobody's.
//   GET  /contacts: {"contacts":[...]} (contacts_json when a test set one).
//   POST /contacts {contact_user_id}: a contact of a known user; 404 for an unknown id.
//   PUT  /contacts/{id} {auto_trust}: 200 with a JSON body; DELETE /contacts/{id}: 204
//        with none.
//   GET  /contacts/search?email=: {"user_id","email"} of the user, 404 for none.
//   POST /push/register {device_id, platform, push_token}: kept; 204.
//   POST /diag {blob_b64, envelope}: kept; {"report_id"}.
//   POST /reports/{project}: the report sink; every event is in `requests`; 200.
//
// Every route but login, register, refresh, logout and /diag wants
// "authorization: Bearer {an access token the state issued}" and answers 401 otherwise.
// Access tokens are shaped as JSON Web Tokens whose payload's "exp" the test chooses.
//
// Tests can make a route misbehave: answer every request, or those of one route, with a
// given status, or with a raw body in place of the record, or late.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_http_server.h"

namespace orb::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string remote_address;  // from kRemoteAddressField
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request to "/net/observe".
struct NetObservation {
  std::string device_id;  // as the header named it
  std::string remote_address;
  std::optional<std::size_t> challenge_index;  // the challenge the signature covers
  bool verified = false;
};

struct NetObserveState {
  std::mutex mutex;
  std::map<std::string, std::vector<std::uint8_t>> device_keys;  // device id -> Ed25519 key
  std::vector<std::vector<std::uint8_t>> challenges;             // as handed out
  unsigned verified_status = 204;
  std::vector<NetObservation> observations;
  std::vector<RecordedRequest> requests;
};

struct AccountUser {
  std::string user_id;  // a UUID text
  std::string email;
  std::string password;
};

struct AccountDevice {
  std::string id;
  std::string display_name;
  std::string platform;
  std::string public_key;
  std::string app;
};

struct AccountContact {
  std::string contact_user_id;
  std::string email;
  bool auto_trust = false;
};

struct PushRegistration {
  std::string user;
  std::string device_id;
  std::string platform;
  std::string push_token;
};

// How a route misbehaves: the status (with `body`, or an empty body) or, with a body
// alone, a 200 carrying it; and how long it waits before it answers.
struct ForcedAnswer {
  std::optional<unsigned> status;
  std::optional<std::string> body;
  std::chrono::milliseconds delay{0};
};

struct AccountState {
  std::mutex mutex;
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> user
  std::map<std::string, std::string> access_tokens;   // access token -> user
  std::map<std::string, AccountUser> users;           // e-mail -> user
  // "exp" of the access tokens issued from now on; none: an hour from issue.
  std::optional<std::int64_t> access_expiry;
  std::optional<std::string> contacts_json;           // when set, every user's contacts array
  std::map<std::string, std::vector<AccountContact>> contacts;  // user -> contacts
  std::map<std::string, std::vector<AccountDevice>> devices;    // user -> devices
  std::map<std::string, std::string> key_owners;      // base64 public key -> owner user id
  std::map<std::string, std::string> device_owners;   // device id -> owner user id
  std::vector<PushRegistration> push_registrations;
  std::vector<std::string> diag_uploads;              // the bodies
  std::optional<unsigned> forced_status;              // every request answers this
  std::optional<std::string> forced_body;             // with this body (or as a 200 body)
  std::map<std::string, ForcedAnswer> forced_routes;  // route ("/auth/login") -> answer
  std::vector<RecordedRequest> requests;
  std::uint64_t issued = 0;

  // A refresh token the service knows, for `user`.
  std::string add_session(const std::string& user);
  // A user who can sign in; its user id.
  std::string add_user(const std::string& email, const std::string& password);
  // The requests seen on `path` (the target without its query), under the lock.
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path);
};

// An access token shaped as a JSON Web Token: "{header}.{payload}.{signature}", each
// base64url without padding, the payload {"exp":exp,"sub":user,"jti":serial}.
std::string jwt_shaped_token(std::int64_t exp, const std::string& user, std::uint64_t serial);

HttpHandler net_observe_route(std::shared_ptr<NetObserveState> state);
HttpHandler auth_refresh_route(std::shared_ptr<AccountState> state);
HttpHandler contacts_route(std::shared_ptr<AccountState> state);
HttpHandler resolve_owner_route(std::shared_ptr<AccountState> state);
HttpHandler device_owner_route(std::shared_ptr<AccountState> state);
HttpHandler report_sink_route(std::shared_ptr<AccountState> state);
// Every route of the account service, on paths as listed above; 404 for others.
HttpHandler account_service_routes(std::shared_ptr<AccountState> state);

// Dispatches on the request's path (the target without its query) to one of `routes`,
// where a "*" segment of a route stands for any one non-empty segment and an exact route
// wins over a pattern; 404 for any other path.
HttpHandler http_routes(std::map<std::string, HttpHandler> routes);

}  // namespace orb::test
