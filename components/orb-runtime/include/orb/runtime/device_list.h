// The one device list clients see: the local table (mDNS, Bluetooth) and the remote
// table (signaling) merged into one entry per device id, sorted for display by the
// lower-cased name and then the id. Also the check that shows a listed device as
// paired only when its key is the one pinned at pairing, and the rule by which a local
// announcement's key must agree with the key already known. Nothing here fails: a
// paired-device store that cannot be read renders the device as not paired.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"
#include "orb/proto/uuid.h"
#include "orb/runtime/discovered_device.h"

namespace orb::runtime {

class Runtime;

// One entry per device id; a device in both tables has source Both, the union of the
// addresses (local ones first), own_device OR-ed, quic AND-ed, the remote key whenever
// it has one (the signaling server's word over an unchecked local announcement), and
// the remote name when the remote record was seen later.
// Addresses come non-loopback first, IPv4 before IPv6 within each group.
std::vector<DiscoveredDevice> merge_device_maps(const DeviceTable& local,
                                                const DeviceTable& remote);

// Read-locks the local table, then the remote one, and merges them.
boost::asio::awaitable<std::vector<DiscoveredDevice>> runtime_device_list(
    std::shared_ptr<Runtime> runtime);

// ["local"], ["remote"], or ["local", "remote"] for Both.
std::vector<std::string> device_sources_list(DeviceSource source);

// True only when the store holds a paired device with this id and exactly this key.
// The caller holds the identity store's mutex.
bool render_paired_flag(identity::IdentityStore& store, const proto::Uuid& device_id,
                        std::span<const std::uint8_t> public_key);

// The same over the paired devices already read from the store (a snapshot reads them
// once for every listed device).
bool render_paired_flag_in(std::span<const identity::PairedDevice> paired_devices,
                           const proto::Uuid& device_id, std::span<const std::uint8_t> public_key);

// The key to keep after a local announcement: the known one when the announcement
// carries none or the same, the announced one when none is known, nothing on a conflict.
std::optional<std::vector<std::uint8_t>> pick_consistent_bytes(
    const std::optional<std::vector<std::uint8_t>>& known, std::span<const std::uint8_t> announced);

// The display name as the list sorts it: full Unicode lower-casing, in UTF-8.
std::string display_name_sort_key(std::string_view name);

}  // namespace orb::runtime
