/*
 * Answers the server's challenges by sending signed HTTP requests to its resolved addresses, one
 * for each address family. The origin is parsed and looked up, up to one IPv4 and one IPv6 address
 * are matched with challenges, and each pair gets its own request. Lookup and requests block, so
 * they run on a thread pool while the coroutine waits. Nothing is returned: results and expected
 * failures go to the debug log.
 */
#include "orb/mesh/signaling/net_observe.h"

#include <boost/asio/thread_pool.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/signaling/messages.h"
#include "orb/proto/origin.h"
#include "orb/proto/uuid.h"
#include "orb/rt/blocking.h"

namespace orb::mesh {
namespace {


// Probes are rare and short (two requests of at most 5 s each); without a pool of the
// runtime's they share this one.
std::shared_ptr<boost::asio::thread_pool> shared_probe_pool() {
  // Created on the first call and shared by every later one; its two threads bound how many
  // lookups and requests can block here at once.
  static const auto pool = std::make_shared<boost::asio::thread_pool>(2);
  return pool;
}

}  // namespace

std::string net_observe_header_value(const identity::DeviceIdentity& identity,
                                     std::span<const std::uint8_t> challenge) {
  return net_observe_header_value(identity.id, identity.signing_key, challenge);
}

// Takes the first address of each family, IPv4 before IPv6, then pairs them with the challenges by
// position until either list runs out. With [v6 a, v4 b, v4 c] and two challenges, b gets the
// first and a the second; with one challenge, only b is probed. If all addresses are IPv6, the
// first of them gets the first challenge.
std::vector<NetObservePair> net_observe_pairs(
    const std::vector<http::Endpoint>& resolved,
    const std::vector<std::vector<std::uint8_t>>& challenges) {
  std::vector<http::Endpoint> targets;
  for (const bool v6 : {false, true}) {
    for (const auto& endpoint : resolved) {
      if (endpoint.address().is_v6() == v6) {
        targets.push_back(endpoint);
        break;
      }
    }
  }
  std::vector<NetObservePair> pairs;
  for (std::size_t i = 0; i < targets.size() && i < challenges.size(); ++i) {
    pairs.push_back({targets[i], challenges[i]});
  }
  return pairs;
}

boost::asio::awaitable<void> net_observe(identity::DeviceIdentity identity, std::string origin,
                                         std::vector<std::vector<std::uint8_t>> challenges,
                                         NetObserveOptions options) {
  auto pool = options.blocking_pool ? options.blocking_pool : shared_probe_pool();
  auto parsed = proto::origin_parse(origin);
  if (!parsed) {
    log::debug(kSignalingLogTarget, "net_observe: DNS lookup failed", {{"error", parsed.error()}});
    co_return;
  }
  auto lookup = [resolver = options.resolver, host = parsed->host, port = parsed->port] {
    return resolver(host, port);
  };
  auto lookup_failed = [](const rt::BlockingError& error) { return error.display(); };
  auto resolved = co_await rt::run_blocking(*pool, std::move(lookup), lookup_failed);
  if (!resolved) {
    log::debug(kSignalingLogTarget, "net_observe: DNS lookup failed",
               {{"error", resolved.error()}});
    co_return;
  }
  std::vector<std::string> addresses;
  for (const auto& endpoint : *resolved) addresses.push_back(endpoint.address().to_string());
  // Judged once, over all resolved addresses and not just the chosen ones. A refusal is then
  // logged for each pair and no request is sent.
  const auto plaintext = proto::plaintext_check(*parsed, addresses);

  const std::string url = origin + std::string(kNetObservePath);
  for (const auto& pair : net_observe_pairs(*resolved, challenges)) {
    const auto family = http::endpoint_text(pair.target);
    if (!plaintext) {
      log::debug(kSignalingLogTarget, "net_observe: client build failed", {{"error", plaintext.error()}});
      continue;
    }
    http::Request request;
    request.url = url;
    request.headers.emplace_back(std::string(kNetObserveHeader),
                                 net_observe_header_value(identity, pair.challenge));
    // Ties the request to the address this challenge was paired with, while the URL keeps the host
    // name. Without it the two requests could not be told apart by family.
    request.pinned = pair.target;
    request.total_timeout = kNetObserveTimeout;
    // The status is all that is used below, so the body is not wanted.
    request.body_reading = http::BodyReading::Never;
    request.extra_roots_pem = options.extra_roots_pem;
    auto send = [request = std::move(request)] { return http::perform(request); };
    auto send_failed = [](const rt::BlockingError& error) { return http::Error{error.display()}; };
    // Requests go one after the other, and a failed one is logged without stopping the next
    // family.
    auto outcome = co_await rt::run_blocking(*pool, std::move(send), send_failed);
    if (outcome) {
      log::debug(kSignalingLogTarget, "net_observe sent",
                 {{"family", family}, {"status", http::status_text(outcome->status)}});
    } else {
      log::debug(kSignalingLogTarget, "net_observe request failed",
                 {{"error", outcome.error().text}, {"family", family}});
    }
  }
}

}  // namespace orb::mesh
