// The merged device list, its order, and the paired check.
#include "orb/runtime/device_list.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include "orb/identity/paired_devices.h"
#include "orb/log/log.h"
#include "orb/runtime/runtime.h"

namespace orb::runtime {
namespace {

// Folds the remote record into the local one for the same device. Local addresses keep their
// places and unknown remote ones are appended, so no remote address is added twice.
void merge_remote_into(DiscoveredDevice& entry, const DiscoveredDevice& remote) {
  for (const auto& address : remote.addresses) {
    if (std::find(entry.addresses.begin(), entry.addresses.end(), address) ==
        entry.addresses.end()) {
      entry.addresses.push_back(address);
    }
  }
  entry.source = DeviceSource::Both;
  // One side is enough to mark the device as the user's own, but QUIC counts only when both sides
  // report it.
  entry.own_device = entry.own_device || remote.own_device;
  entry.quic = entry.quic && remote.quic;
  // The signaling server's key wins: announcements on the local network are unchecked,
  // so anyone nearby could put a key of their own on a device the account knows.
  if (!remote.public_key.empty()) entry.public_key = remote.public_key;
  // The more recently seen side names the device; on equal times the local name stays.
  if (remote.last_seen > entry.last_seen) entry.display_name = remote.display_name;
}

}  // namespace

// Lowercases by Unicode rules under the root locale, so the order of the list does not change with
// the system language, as it could with Turkish rules for the letter I.
std::string display_name_sort_key(std::string_view name) {
  auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

// Works on copies and leaves both tables untouched. Devices are joined by id, then their addresses
// are ordered, then the devices themselves by name.
std::vector<DiscoveredDevice> merge_device_maps(const DeviceTable& local,
                                                const DeviceTable& remote) {
  std::map<proto::Uuid, DiscoveredDevice> merged(local.begin(), local.end());
  for (const auto& [id, device] : remote) {
    auto found = merged.find(id);
    if (found == merged.end()) {
      merged.emplace(id, device);
    } else {
      merge_remote_into(found->second, device);
    }
  }

  // Holds the lowered name beside its device so that it is computed once per device and not at
  // every comparison of the sort.
  struct Keyed {
    std::string sort_key;
    DiscoveredDevice device;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(merged.size());
  for (auto& [id, device] : merged) {
    std::stable_sort(device.addresses.begin(), device.addresses.end(),
                     [](const SocketAddress& a, const SocketAddress& b) {
                       return std::pair(a.is_loopback(), a.is_v6()) <
                              std::pair(b.is_loopback(), b.is_v6());
                     });
    // Braced initialisers run left to right, so the key is taken from the name before the device
    // is moved away.
    keyed.push_back({display_name_sort_key(device.display_name), std::move(device)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;  // std::string compares bytes
    // Devices with the same lowered name are ordered by id, which keeps their places steady from
    // one call to the next.
    return a.device.id.bytes < b.device.id.bytes;
  });

  std::vector<DiscoveredDevice> list;
  list.reserve(keyed.size());
  for (auto& entry : keyed)
    list.push_back(std::move(entry.device));
  return list;
}

boost::asio::awaitable<std::vector<DiscoveredDevice>> runtime_device_list(
    std::shared_ptr<Runtime> runtime) {
  // Both read guards live until the merge has copied what it needs. The local table is taken
  // first; code that holds both should keep that order.
  auto local = co_await runtime->local_devices.read();
  auto remote = co_await runtime->remote_devices.read();
  co_return merge_device_maps(*local, *remote);
}

std::vector<std::string> device_sources_list(DeviceSource source) {
  switch (source) {
    case DeviceSource::Local:
      return {"local"};
    case DeviceSource::Remote:
      return {"remote"};
    case DeviceSource::Both:
      return {"local", "remote"};
  }
  // Reached only by a value outside the enumeration; the switch covers each named source.
  return {};
}

namespace {

// The id alone is not enough: the key stored at pairing must equal the given one in length and
// content, otherwise the mismatch is logged and the device renders as not paired.
bool paired_flag_for_row(const identity::PairedDevice* paired, const std::string& id_text,
                         std::span<const std::uint8_t> public_key) {
  if (!paired) return false;
  const auto& stored = paired->public_key;
  if (std::equal(stored.begin(), stored.end(), public_key.begin(), public_key.end())) return true;
  log::warn(kRuntimeLogTarget,
            "paired device id matched but pinned key differs; rendering as untrusted",
            {{"device_id", id_text}});
  return false;
}

}  // namespace

// Looks the device up in the store on each call. A store error is logged and counts as not paired,
// so a failing database never makes a device appear paired.
bool render_paired_flag(identity::IdentityStore& store, const proto::Uuid& device_id,
                        std::span<const std::uint8_t> public_key) {
  const auto id_text = proto::uuid_to_string(device_id);
  auto paired = identity::identity_store_get_paired_device(store, id_text);
  if (!paired) {
    log::warn(kRuntimeLogTarget, "failed to check paired-device store; rendering as untrusted",
              {{"error", paired.error().display()}, {"device_id", id_text}});
    return false;
  }
  // The lookup has two layers: the outer one, checked above, is the error, and the inner one is
  // empty when no row has this id.
  return paired_flag_for_row(*paired ? &**paired : nullptr, id_text, public_key);
}

// The same check against rows already loaded, without a store query per device. The ids are
// compared as text, so a row matches only if it is written exactly as uuid_to_string writes it.
bool render_paired_flag_in(std::span<const identity::PairedDevice> paired_devices,
                           const proto::Uuid& device_id, std::span<const std::uint8_t> public_key) {
  const auto id_text = proto::uuid_to_string(device_id);
  for (const auto& row : paired_devices) {
    if (row.device_id == id_text) return paired_flag_for_row(&row, id_text, public_key);
  }
  return false;
}

// Reconciles known bytes with announced ones; no result means they conflict. With 1,2 known, an
// empty announcement gives 1,2, the same bytes give 1,2, and 1,3 gives nothing. When nothing is
// known, or the known value is empty, the announcement is taken as it is, even if empty.
std::optional<std::vector<std::uint8_t>> pick_consistent_bytes(
    const std::optional<std::vector<std::uint8_t>>& known,
    std::span<const std::uint8_t> announced) {
  if (known && !known->empty()) {
    if (announced.empty()) return *known;
    if (std::equal(known->begin(), known->end(), announced.begin(), announced.end())) {
      return std::vector<std::uint8_t>(announced.begin(), announced.end());
    }
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(announced.begin(), announced.end());
}

}  // namespace orb::runtime
