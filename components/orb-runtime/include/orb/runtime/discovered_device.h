// The runtime keeps discovery's device records in its tables as they are; these names
// let the runtime's code speak of them without the discovery namespace.
#pragma once

#include "orb/mesh/discovery/discovered_device.h"

namespace orb::runtime {

using mesh::base64_standard;
using mesh::DeviceSource;
using mesh::DeviceTable;
using mesh::DiscoveredDevice;
using mesh::DiscoveryMechanism;
using mesh::ipc_device_from_record;
using mesh::LocalDeviceSources;
using mesh::SocketAddress;
using mesh::socket_address_text;
using mesh::SourceSighting;
using mesh::device_source_as_str;

}  // namespace orb::runtime
