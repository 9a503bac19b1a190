// The network-observation probe. The signaling server asks a device, with a
// "net_challenge", to show itself once from each address family; for each challenge the
// probe sends one GET to "/net/observe" on the server's own origin, pinned to one
// address of the server's host (the first IPv4 one for the first challenge, the first
// IPv6 one for the next), carrying "X-Veltrino-Net: {device id}:{signature}". The
// server ties the request's source address to the device whose key made the signature.
//
// The probe reports nothing to whoever started it: every outcome, a failure included,
// is one DEBUG line, and nothing is retried. The host and port come from the origin
// (its own port, else 443 for https and 80 for http); a plaintext origin is probed only
// when every address its host resolves to is a loopback address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orb/http/http_request.h"
#include "orb/identity/device_identity.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::mesh {

inline constexpr std::string_view kNetObservePath = "/net/observe";
inline constexpr std::string_view kNetObserveHeader = "X-Veltrino-Net";
// Connection, TLS, sending and the response head, together.
inline constexpr std::chrono::milliseconds kNetObserveTimeout{5000};

// What the probe runs on besides the async runtime.
struct NetObserveOptions {
  // Where the lookup and the requests run; null: a small pool shared by all probes.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  http::Resolver resolver = http::system_resolve;
  // Trusted for https besides the system's roots (the signaling client's test CA).
  std::vector<std::string> extra_roots_pem = {};
};

// "{device id}:{base64 of the Ed25519 signature over the label and the challenge}".
std::string net_observe_header_value(const identity::DeviceIdentity& identity,
                                     std::span<const std::uint8_t> challenge);

// One request of a probe: the address it is pinned to and the challenge it signs.
struct NetObservePair {
  http::Endpoint target;
  std::vector<std::uint8_t> challenge;
  bool operator==(const NetObservePair&) const = default;
};

// The first IPv4 and then the first IPv6 address of `resolved` (a family without one is
// left out), paired in order with `challenges`; as many pairs as the shorter list.
std::vector<NetObservePair> net_observe_pairs(
    const std::vector<http::Endpoint>& resolved,
    const std::vector<std::vector<std::uint8_t>>& challenges);

// The probe for one net_challenge message. Start it as a task of its own and do not wait
// for it; it owns copies of everything it uses.
boost::asio::awaitable<void> net_observe(identity::DeviceIdentity identity, std::string origin,
                                         std::vector<std::vector<std::uint8_t>> challenges,
                                         NetObserveOptions options = {});

}  // namespace orb::mesh
