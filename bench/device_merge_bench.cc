// The merged device list that every device reply and event is built from: 1,000 local
// and 1,000 remote records, half of them the same devices, merged and sorted, against
// the floor of copying both tables into one list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orb/runtime/device_list.h"

namespace {

using orb::runtime::DeviceSource;
using orb::runtime::DeviceTable;
using orb::runtime::DiscoveredDevice;

constexpr int kDevices = 1000;

orb::proto::Uuid id_of(int n) {
  orb::proto::Uuid id{};
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

DeviceTable table(int first, DeviceSource source) {
  DeviceTable devices;
  for (int n = first; n < first + kDevices; ++n) {
    DiscoveredDevice device;
    device.id = id_of(n);
    device.display_name = "Device " + std::to_string((n * 7919) % 5000);
    device.public_key.assign(32, static_cast<std::uint8_t>(n));
    device.addresses = {
        orb::mesh::SocketAddress{boost::asio::ip::make_address("198.18.0.10"), 7000, 0},
        orb::mesh::SocketAddress{boost::asio::ip::make_address("fd00::10"), 7000, 0}};
    device.platform = "linux";
    device.source = source;
    devices.emplace(device.id, std::move(device));
  }
  return devices;
}

const DeviceTable kLocal = table(0, DeviceSource::Local);
const DeviceTable kRemote = table(kDevices / 2, DeviceSource::Remote);

void BM_MergeDeviceMaps(benchmark::State& state) {
  for (auto _ : state) {
    auto merged = orb::runtime::merge_device_maps(kLocal, kRemote);
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kDevices);
}
BENCHMARK(BM_MergeDeviceMaps);

// The floor: both tables copied into one list, nothing merged or sorted.
void BM_CopyBothTables(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<DiscoveredDevice> copied;
    copied.reserve(kLocal.size() + kRemote.size());
    for (const auto& [id, device] : kLocal) copied.push_back(device);
    for (const auto& [id, device] : kRemote) copied.push_back(device);
    benchmark::DoNotOptimize(copied);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kDevices);
}
BENCHMARK(BM_CopyBothTables);

}  // namespace
