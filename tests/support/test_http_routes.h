// The account service's and the signaling server's HTTP routes as tests need them,
// each a plain handler over a small state object that records every request it saw:
//
//   "/net/observe"  GET with "X-Veltrino-Net: {device id}:{base64 signature}"; the
//                   signature must verify with the device's registered key over the
//                   network-observation label and one of the challenges handed out.
//                   Verified: the configured status (204); otherwise 401.
//   "/auth/refresh" POST {"refresh_token"}: a known refresh token is swapped for a new
//                   pair (the old one stops working); an unknown one gives 401.
//   "/contacts"     GET with "authorization: Bearer {access token}": an issued access
//                   token gives {"contacts":[...]}, anything else 401.
//   "/auth/devices/resolve-owner"  POST {"public_key"} with an issued access token: the
//                   registered owner of the key as {"user_id"}, 404 for a key of nobody.
//   "/auth/devices/*/owner"  GET with an issued access token: {"user_id"} of the owner of
//                   the device the path names, 404 for a device of nobody.
//
// Tests can make a route misbehave: answer every request with a given status, or with a
// raw body in place of the record.
#pragma once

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

struct AccountState {
  std::mutex mutex;
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> user
  std::map<std::string, std::string> access_tokens;   // access token -> user
  std::string contacts_json = "[]";                   // the "contacts" array
  std::map<std::string, std::string> key_owners;      // base64 public key -> owner user id
  std::map<std::string, std::string> device_owners;   // device id -> owner user id
  std::optional<unsigned> forced_status;              // every request answers this
  std::optional<std::string> forced_body;             // with this body (or as a 200 body)
  std::vector<RecordedRequest> requests;
  std::uint64_t issued = 0;

  // A refresh token the service knows, for `user`.
  std::string add_session(const std::string& user);
};

HttpHandler net_observe_route(std::shared_ptr<NetObserveState> state);
HttpHandler auth_refresh_route(std::shared_ptr<AccountState> state);
HttpHandler contacts_route(std::shared_ptr<AccountState> state);
HttpHandler resolve_owner_route(std::shared_ptr<AccountState> state);
HttpHandler device_owner_route(std::shared_ptr<AccountState> state);

// Dispatches on the request's path (the target without its query) to one of `routes`,
// where a "*" segment of a route stands for any one non-empty segment and an exact route
// wins over a pattern; 404 for any other path.
HttpHandler http_routes(std::map<std::string, HttpHandler> routes);

}  // namespace orb::test
