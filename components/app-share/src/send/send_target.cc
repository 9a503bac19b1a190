/*
 * Works out where and how a device can be reached for a send: its addresses, its route, the key to
 * pin, and the signaling client and TURN credentials. share_resolve_send_target does the full job
 * once at the start. For later attempts RuntimeTargetSource repeats just the device list part, and
 * share_refreshed_target puts that result together with what the running target already holds.
 * Both go through resolve_listed, so the key and the route follow the same rules each time.
 */
#include "orb/share/send/send_target.h"

#include <algorithm>
#include <tuple>

#include "orb/identity/paired_devices.h"
#include "orb/log/log.h"
#include "orb/runtime/device_list.h"
#include "orb/runtime/runtime.h"
#include "orb/share/store/history_writers.h"

namespace orb::share {
namespace {

bool address_before(const mesh::SocketAddress& left, const mesh::SocketAddress& right) {
  // boost orders every IPv4 address before every IPv6 one.
  return std::tie(left.address, left.port, left.flow_info) <
         std::tie(right.address, right.port, right.flow_info);
}

// A key of any other length gives none rather than a cut or padded one. Empty input thus means
// that there is no key.
std::optional<mesh::PeerKey> key_of(std::span<const std::uint8_t> bytes) {
  mesh::PeerKey key;
  if (bytes.size() != key.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

// A QUIC route is of use only with a local QUIC engine; without one it is lowered to the byte
// stream. Other routes pass through unchanged.
mesh::SendRoute share_send_route(const mesh::DiscoveredDevice& device, bool quic_engine_available) {
  const mesh::SendRoute route = mesh::send_target_route_kind(device);
  if (route == mesh::SendRoute::QuicCapable && !quic_engine_available) {
    return mesh::SendRoute::StreamOnly;
  }
  return route;
}

std::optional<mesh::PeerKey> share_expected_key(
    std::span<const std::uint8_t> listed_key,
    const std::optional<std::vector<std::uint8_t>>& paired_key) {
  // A pairing decides alone, even if its bytes make no valid key: with an empty paired key and a
  // full-length listed key the result is none, not the listed key.
  if (paired_key) return key_of(*paired_key);
  return key_of(listed_key);
}

std::vector<mesh::SocketAddress> share_vouched_addresses(const mesh::LocalDeviceSources& sources,
                                                         const proto::Uuid& device_id) {
  std::vector<mesh::SocketAddress> addresses;
  const auto found = sources.find(device_id);
  if (found == sources.end()) return addresses;
  for (const auto& [mechanism, sighting] : found->second) {
    addresses.insert(addresses.end(), sighting.addresses.begin(), sighting.addresses.end());
  }
  // std::unique removes only neighbours, so equal addresses must be brought together first. If two
  // mechanisms saw A and one saw B, the list A, B, A becomes A, A, B and then A, B. The sort also
  // makes the result independent of the order of the sightings.
  std::sort(addresses.begin(), addresses.end(), address_before);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

boost::asio::awaitable<std::optional<mesh::TurnCredentials>> share_request_turn(
    std::shared_ptr<mesh::SignalingClient> signaling) {
  // A relay is optional: a missing client and a failed request both give none, and the caller goes
  // on with the send.
  if (!signaling) co_return std::nullopt;
  auto asked = co_await mesh::signaling_request_turn(signaling->shared());
  if (!asked) {
    log::warn(kShareModuleLogTarget, "could not ask for a TURN relay; sending without one",
              {{"error", asked.error().display()}});
    co_return std::nullopt;
  }
  co_return std::move(*asked);
}

namespace {

// The device list's entry with its key and local sightings; no signaling, no TURN.
boost::asio::awaitable<std::optional<ResolvedTarget>> resolve_listed(
    std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id, bool quic_engine_available) {
  auto devices = co_await runtime::runtime_device_list(runtime);
  const auto entry =
      std::find_if(devices.begin(), devices.end(),
                   [&](const mesh::DiscoveredDevice& d) { return d.id == device_id; });
  // From here on entry points into devices, which must stay alive and unchanged until the display
  // name has been copied below.
  if (entry == devices.end()) co_return std::nullopt;

  ResolvedTarget resolved;
  SendTarget& target = resolved.target;
  target.device_id = device_id;
  target.addresses = entry->addresses;
  target.locally_discovered = entry->source != mesh::DeviceSource::Remote;
  {
    // The inner block ends the read access as soon as the addresses are copied, before the
    // identity store is asked.
    auto sources = co_await runtime->local_device_sources.read();
    target.vouched_addresses = share_vouched_addresses(*sources, device_id);
  }

  // Any announcement can set the listed key; a pairing's key is what the user confirmed.
  const auto paired = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_paired_device(store, proto::uuid_to_string(device_id));
  });
  // Has three meanings for share_expected_key: none lets the listed key count, a filled vector is
  // the pairing's key, and an empty vector means no key at all.
  std::optional<std::vector<std::uint8_t>> paired_key;
  if (!paired) {
    // Whether the device is paired cannot be told, so neither key can be trusted.
    log::warn(kShareModuleLogTarget,
              "could not read the paired devices; the send has no key to pin",
              {{"error", paired.error().display()}});
    // Engaged but empty on purpose. Left as none, it would look like an unpaired device, and the
    // listed key would be pinned.
    paired_key.emplace();
  } else if (*paired) {
    paired_key = (*paired)->public_key;
  }
  target.expected_key = share_expected_key(entry->public_key, paired_key);
  target.route_kind = share_send_route(*entry, quic_engine_available);
  resolved.display_name = entry->display_name;
  co_return resolved;
}

// Holds the runtime weakly, so a long send does not keep it alive. When the runtime is gone the
// answer is the same as for an unlisted device, and the attempt loop goes on with the target it
// has.
class RuntimeTargetSource final : public SendTargetSource {
 public:
  RuntimeTargetSource(std::weak_ptr<runtime::Runtime> runtime, bool quic_engine_available)
      : runtime_(std::move(runtime)), quic_engine_available_(quic_engine_available) {}

  boost::asio::awaitable<std::optional<SendTarget>> current(const proto::Uuid& device_id) override {
    auto runtime = runtime_.lock();
    if (!runtime) co_return std::nullopt;
    auto listed = co_await resolve_listed(std::move(runtime), device_id, quic_engine_available_);
    if (!listed) co_return std::nullopt;
    co_return std::move(listed->target);
  }

 private:
  const std::weak_ptr<runtime::Runtime> runtime_;
  const bool quic_engine_available_;
};

}  // namespace

boost::asio::awaitable<std::optional<ResolvedTarget>> share_resolve_send_target(
    std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id, bool quic_engine_available) {
  auto resolved = co_await resolve_listed(runtime, device_id, quic_engine_available);
  if (!resolved) co_return std::nullopt;
  SendTarget& target = resolved->target;
  {
    // The client is copied out of the slot and the read access ends with the block, so it is not
    // held during the TURN request that follows.
    auto slot = co_await runtime->signaling_client.read();
    target.signaling = *slot;
  }
  target.turn = co_await share_request_turn(target.signaling);
  co_return resolved;
}

// The new listing supplies the addresses and the route. The signaling client and the TURN
// credentials come from the running target, because resolve_listed does not fill them in.
SendTarget share_refreshed_target(const SendTarget& current, const SendTarget& listed) {
  SendTarget next = listed;
  // A listing without a usable key, for example because the paired devices could not be read, does
  // not remove the pin that the send started with.
  if (!next.expected_key) next.expected_key = current.expected_key;
  next.signaling = current.signaling;
  next.turn = current.turn;
  return next;
}

std::shared_ptr<SendTargetSource> share_send_target_source_new(
    std::weak_ptr<runtime::Runtime> runtime, bool quic_engine_available) {
  return std::make_shared<RuntimeTargetSource>(std::move(runtime), quic_engine_available);
}

}  // namespace orb::share
