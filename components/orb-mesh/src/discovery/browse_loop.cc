// Browsing: a peer's resolved instance becomes a device record; the browse loop keeps
// the mDNS table in step with the responder, and the stale reaper drops what the
// responder has stopped refreshing.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "net/burst_warning.h"
#include "orb/log/log.h"
#include "orb/mesh/discovery/discovery_service.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/blocking.h"

namespace orb::mesh {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Longest single wait in recv_for. A quiet slice only sends the browse loop round again.
constexpr std::chrono::milliseconds kReceiveSlice{1000};

// Which sender brought each device in, for the bound per sender; entries of devices
// the table no longer holds are dropped as they are met.
class DeviceSources {
 public:
  // Nobody tells this class when a device leaves the table, so stale entries are purged just
  // before counting. That is how a sender regains room after its devices are lost or reaped. The
  // caller must hold the table's lock during the call.
  std::size_t count(const DeviceTable& table, const boost::asio::ip::address& source) {
    std::erase_if(sources_, [&](const auto& entry) { return !table.contains(entry.first); });
    return static_cast<std::size_t>(
        std::count_if(sources_.begin(), sources_.end(),
                      [&](const auto& entry) { return entry.second == source; }));
  }
  void note(const proto::Uuid& id, const boost::asio::ip::address& source) {
    // A device announced again from another address moves to that address's count, so it is
    // counted under one sender at a time.
    sources_[id] = source;
  }

 private:
  std::map<proto::Uuid, boost::asio::ip::address> sources_;
};

// Null means the key is absent, which differs from an empty value. The pointer refers into the
// service's own map and must not outlive it.
const std::string* txt_value(const mdns::ResolvedService& service, const char* key) {
  const auto found = service.txt.find(key);
  return found == service.txt.end() ? nullptr : &found->second;
}

// The instance label of a full name: the text up to its first dot.
std::string_view instance_label(std::string_view fullname) {
  const auto dot = fullname.find('.');
  return dot == std::string_view::npos ? fullname : fullname.substr(0, dot);
}

}  // namespace

// Builds a record from the id, name and pk texts, which are required, and from platform, dt and
// quic, which are not. It touches no shared state, so the browse loop can call it before taking
// the table lock. A service with no usable address still yields a device, with an empty address
// list.
tl::expected<DiscoveredDevice, DiscoveryError> mdns_parse_resolved(
    const mdns::ResolvedService& service, rt::Clock::time_point now) {
  DiscoveredDevice device;
  const auto* id = txt_value(service, "id");
  if (id == nullptr) return tl::unexpected(DiscoveryError::parse("missing 'id' TXT record"));
  auto parsed_id = proto::uuid_parse(*id);
  if (!parsed_id) {
    return tl::unexpected(DiscoveryError::parse("invalid UUID in 'id': " + parsed_id.error()));
  }
  device.id = *parsed_id;
  // A removal event is matched by its full name alone, so the label must carry the same id as the
  // TXT record. Otherwise the browse loop could not find the entry to erase, or would erase
  // another device's.
  const auto labelled = proto::uuid_parse(instance_label(service.fullname));
  if (!labelled || *labelled != *parsed_id) {
    return tl::unexpected(DiscoveryError::parse("'id' differs from the instance name"));
  }

  const auto* name = txt_value(service, "name");
  if (name == nullptr) return tl::unexpected(DiscoveryError::parse("missing 'name' TXT record"));
  device.display_name = *name;

  const auto* key = txt_value(service, "pk");
  if (key == nullptr) return tl::unexpected(DiscoveryError::parse("missing 'pk' TXT record"));
  auto key_bytes = base64_standard_decode(*key);
  if (!key_bytes) {
    return tl::unexpected(DiscoveryError::parse("invalid base64 in 'pk': " + key_bytes.error()));
  }
  device.public_key = std::move(*key_bytes);

  for (const auto& address : service.addresses) {
    if (!peer_address_reachable(address)) continue;
    SocketAddress entry{address, service.port, 0};
    if (entry.address.is_v6()) {
      auto v6 = entry.address.to_v6();
      // Scope is part of IPv6 address equality. Clearing it lets the duplicate check below merge
      // one address reported with two scopes, such as fe80::1 with scope 2 and with scope 3.
      v6.scope_id(0);
      entry.address = v6;
    }
    if (std::find(device.addresses.begin(), device.addresses.end(), entry) ==
        device.addresses.end()) {
      device.addresses.push_back(std::move(entry));
    }
  }
  // Puts IPv4 first and keeps the responder's order within each family: v6 A, v4 B, v6 C, v4 D
  // becomes B, D, A, C.
  std::stable_partition(device.addresses.begin(), device.addresses.end(),
                        [](const SocketAddress& address) { return address.address.is_v4(); });

  if (const auto* platform = txt_value(service, "platform")) device.platform = *platform;
  if (const auto* device_type = txt_value(service, "dt")) device.device_type = *device_type;
  const auto* quic = txt_value(service, "quic");
  device.quic = quic != nullptr && *quic == "1";
  // Taken from the caller's clock. mdns_stale_reaper measures age against this value, so both
  // coroutines need the same clock.
  device.last_seen = now;
  device.own_device = false;
  device.source = DeviceSource::Local;
  return device;
}

// Runs until the stop signal is true or its sender is gone. Each round waits for one event on the
// pool, then applies it to the table and announces the change. The parameters are taken by value
// because the coroutine outlives the call that starts it and must keep them alive while suspended.
boost::asio::awaitable<void> mdns_browse_loop(mdns::BrowseReceiver receiver,
                                              std::shared_ptr<rt::AsyncRwLock<DeviceTable>> devices,
                                              rt::BroadcastSender<DiscoveryEvent> events,
                                              rt::WatchReceiver<bool> stop_signal,
                                              proto::Uuid own_id,
                                              std::shared_ptr<boost::asio::thread_pool> pool,
                                              std::shared_ptr<rt::Clock> clock) {
  DeviceSources sources;
  BurstWarning per_source_warning;
  BurstWarning total_warning;
  for (;;) {
    // Catches a stop that was already set before the first wait for a change.
    if (stop_signal.value()) break;
    // Each wait on the pool is bounded, so a pool thread is never held past a second
    // after nobody reads any more (a pool is joined when it goes).
    auto next = [receiver]() mutable {
      // The flag tells a slice in which nothing arrived from a closed channel. The lambda owns its
      // copy of the receiver, so the pool thread does not reach into the coroutine's frame.
      bool timed_out = false;
      auto event = receiver.recv_for(kReceiveSlice, timed_out);
      return std::pair{std::move(event), timed_out};
    };
    auto woken = co_await (stop_signal.changed() || rt::run_blocking(*pool, std::move(next)));
    if (woken.index() == 0) {
      // The stop signal turned true, or its sender went away with the service: either
      // way nobody wants this loop any more.
      const auto& changed = std::get<0>(woken);
      if (!changed || *changed) break;
      continue;
    }
    auto& received = std::get<1>(woken);
    // Here the pool task itself failed, which says nothing about the channel, so the receive is
    // tried again.
    if (!received) {
      log::warn(kDiscoveryLogTarget, "browse recv task failed; restarting recv",
                {{"error", received.error().display()}});
      continue;
    }
    // Has to come before the test for an empty event: the other way round, a quiet second could be
    // taken for a closed channel and browsing would end.
    if (received->second) continue;
    if (!received->first.has_value()) {
      // The responder closed the channel: nothing more will come, so wait for the stop
      // instead of spinning on a closed channel.
      while (!stop_signal.value()) {
        auto changed = co_await stop_signal.changed();
        if (!changed) break;
      }
      break;
    }
    auto& event = *received->first;
    if (auto* resolved = std::get_if<mdns::browse_event::ServiceResolved>(&event)) {
      auto device = mdns_parse_resolved(resolved->service, clock->now());
      if (!device) {
        log::debug(kDiscoveryLogTarget, "failed to parse discovered service",
                   {{"error", device.error().display()}});
        continue;
      }
      // Our own announcement is heard too and must not be listed as a peer.
      if (device->id == own_id) continue;
      // The write lock is held from here until the event is sent. The known check, both limits and
      // the insert therefore see one state of the table, and events go out in the order of the
      // changes.
      auto table = co_await devices->write();
      const bool known = table->contains(device->id);
      const auto& source = resolved->service.source;
      // Both limits apply to new ids only, so devices already listed keep being refreshed when the
      // table is full.
      if (!known) {
        const auto now = std::chrono::steady_clock::now();
        if (table->size() >= kMdnsDevicesTotal) {
          // The warning gate only decides whether a line is logged; the device is dropped either
          // way.
          if (total_warning.opens(now)) {
            log::warn(kDiscoveryLogTarget, "too many mDNS devices; dropping the rest",
                      {{"source", source.to_string()}, {"limit", kMdnsDevicesTotal}});
          }
          continue;
        }
        if (sources.count(*table, source) >= kMdnsDevicesPerSource) {
          if (per_source_warning.opens(now)) {
            log::warn(kDiscoveryLogTarget,
                      "too many mDNS devices from one address; dropping the rest",
                      {{"source", source.to_string()}, {"limit", kMdnsDevicesPerSource}});
          }
          continue;
        }
      }
      sources.note(device->id, source);
      (*table)[device->id] = *device;
      log::info(kDiscoveryLogTarget, known ? "device updated" : "device found",
                {{"device_id", proto::uuid_to_string(device->id)},
                 {"name", device->display_name},
                 {"source", "mdns"}});
      // The record was copied into the table and its fields logged first, because the event takes
      // it by move.
      if (known) {
        events.send(discovery_event::DeviceUpdated{std::move(*device)});
      } else {
        events.send(discovery_event::DeviceFound{std::move(*device)});
      }
    } else if (auto* removed = std::get_if<mdns::browse_event::ServiceRemoved>(&event)) {
      // A removal carries no TXT data, so the id comes from the instance label, which
      // mdns_parse_resolved made sure equals the id. A label that is no UUID cannot belong to a
      // listed device.
      auto id = proto::uuid_parse(instance_label(removed->fullname));
      if (!id) continue;
      auto table = co_await devices->write();
      // Nothing erased means the device was refused earlier, is our own or has already been
      // reaped, so no DeviceLost is sent for it.
      if (table->erase(*id) == 0) continue;
      log::info(kDiscoveryLogTarget, "device lost", {{"device_id", proto::uuid_to_string(*id)}});
      events.send(discovery_event::DeviceLost{*id});
    }
  }
  log::debug(kDiscoveryLogTarget, "browse loop shutting down");
}

// Wakes once per pause and removes devices whose last_seen is older than stale_age. An entry can
// thus outlive that age by about one pause: with an age of 60 s and a pause of 10 s it goes
// roughly 60 to 70 s after its last refresh. It ends on the same stop conditions as the browse
// loop.
boost::asio::awaitable<void> mdns_stale_reaper(std::shared_ptr<rt::AsyncRwLock<DeviceTable>> devices,
                                               rt::BroadcastSender<DiscoveryEvent> events,
                                               rt::WatchReceiver<bool> stop_signal,
                                               std::shared_ptr<rt::Clock> clock,
                                               rt::Clock::duration stale_age,
                                               rt::Clock::duration pause) {
  for (;;) {
    if (stop_signal.value()) co_return;
    auto woken = co_await (stop_signal.changed() || clock->sleep_for(pause));
    if (woken.index() == 0) {
      const auto& changed = std::get<0>(woken);
      if (!changed || *changed) co_return;
      // The signal changed but is still false, so the pause starts over without a sweep.
      continue;
    }
    const auto now = clock->now();
    auto table = co_await devices->write();
    std::vector<proto::Uuid> stale;
    for (const auto& [id, device] : *table) {
      // The time is read before waiting for the lock, so the browse loop may have refreshed a
      // device in between and left it a later last_seen. Such a device counts as age zero.
      const auto age = device.last_seen > now ? rt::Clock::duration::zero() : now - device.last_seen;
      if (age > stale_age) stale.push_back(id);
    }
    // Erasing during the walk above would invalidate its iterator, so the ids are copied out first
    // and removed here, still under the same lock.
    for (const auto& id : stale) {
      table->erase(id);
      log::info(kDiscoveryLogTarget, "device removed (stale)",
                {{"device_id", proto::uuid_to_string(id)}});
      events.send(discovery_event::DeviceLost{id});
    }
  }
}

}  // namespace orb::mesh
