// How the runtime obtains this device's identity: choose the store of the device secret
// (on Linux always the owner-only file store in the data directory's "secrets" folder),
// then load the stored identity or create one on first run, named after the host. The
// service run loads it once on a short-lived connection before the runtime exists; the
// runtime start and the signaling reconnect open it again on their own connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/identity/identity_error.h"
#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"
#include "orb/proto/ipc_records.h"

namespace orb::runtime {

// The computer's host name, invalid UTF-8 replaced; none when it cannot be read.
std::optional<std::string> read_host_name();

// The name a new identity gets: the host name, or "Veltrino device" when it cannot be
// read.
std::string default_display_name();

// The identity from `store`, or a new one named `default_display_name`; the secret
// store is chosen for `secrets_dir`. The caller holds the store's mutex if it has one.
tl::expected<identity::DeviceIdentity, identity::IdentityError> open_device_identity(
    identity::IdentityStore& store, const std::filesystem::path& secrets_dir,
    std::string_view default_display_name);

// Creates `data_dir` with its parents, opens identity.db there, reads the host name and
// runs open_device_identity; the connection is closed whatever the outcome. The error
// is the failing step's display text.
tl::expected<identity::DeviceIdentity, std::string> load_device_identity(
    const std::filesystem::path& data_dir);

// A stored paired device as clients see it; none (with a warning) when its device id is
// not a UUID.
std::optional<proto::IpcPairedDevice> ipc_paired_device_from_row(const identity::PairedDevice& row);

}  // namespace orb::runtime
