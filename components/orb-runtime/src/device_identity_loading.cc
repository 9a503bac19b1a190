// Loading the device identity, and rendering stored paired devices.
#include "orb/runtime/device_identity_loading.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "orb/identity/device_secret_store.h"
#include "orb/log/log.h"
#include "orb/proto/private_folders.h"
#include "orb/proto/utf8.h"
#include "orb/proto/uuid.h"
#include "orb/runtime/discovered_device.h"

namespace orb::runtime {
namespace {

constexpr std::string_view kLogTarget = "orb_runtime";
constexpr std::string_view kFallbackDisplayName = "Veltrino device";

}  // namespace

std::optional<std::string> read_host_name() {
  // HOST_NAME_MAX does not count the terminating zero, hence the extra byte.
  std::vector<char> buffer(HOST_NAME_MAX + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to zero
  // before strlen runs over the buffer.
  buffer.back() = '\0';
  return proto::utf8_lossy(std::string_view(buffer.data(), std::strlen(buffer.data())));
}

// Never fails: an unreadable host name gives the fixed fallback, unlike load_device_identity,
// which treats the same case as an error.
std::string default_display_name() {
  return read_host_name().value_or(std::string(kFallbackDisplayName));
}

// The secret store is chosen from the folder and handed over to the load, while the identity store
// stays the caller's and is only borrowed.
tl::expected<identity::DeviceIdentity, identity::IdentityError> open_device_identity(
    identity::IdentityStore& store, const std::filesystem::path& secrets_dir,
    std::string_view default_display_name) {
  auto secret_store = identity::secret_store_select(secrets_dir);
  return identity::identity_load_or_create(store, default_display_name, std::move(secret_store));
}

tl::expected<identity::DeviceIdentity, std::string> load_device_identity(
    const std::filesystem::path& data_dir) {
  // The data folder has to exist before the database is opened inside it. A non-zero result is an
  // errno value, turned into its system text.
  if (const int error = proto::make_private_folders(data_dir); error != 0) {
    return tl::make_unexpected(std::generic_category().message(error));
  }
  auto store = identity::identity_store_open(data_dir / identity::kIdentityDbFileName);
  if (!store) return tl::make_unexpected(store.error().display());
  // Read before the identity is loaded or created, so a failure here returns without an identity
  // having been made under a substitute name.
  const auto host = read_host_name();
  if (!host) return tl::make_unexpected(std::string("the computer's host name cannot be read"));
  auto loaded = open_device_identity(*store, data_dir / identity::kSecretsFolderName, *host);
  if (!loaded) return tl::make_unexpected(loaded.error().display());
  return std::move(*loaded);
}

// Gives nothing for a row whose id does not parse, after a warning, so a caller rendering many
// rows can leave out the bad one and keep the others.
std::optional<proto::IpcPairedDevice> ipc_paired_device_from_row(
    const identity::PairedDevice& row) {
  auto id = proto::uuid_parse(row.device_id);
  if (!id) {
    log::warn(kLogTarget, "skipping paired device row with invalid device_id",
              {{"error", id.error()}, {"device_id", row.device_id}});
    return std::nullopt;
  }
  proto::IpcPairedDevice device;
  device.device_id = *id;
  device.public_key = base64_standard(row.public_key);
  // A row without a name is passed on with an empty one; no fallback name is made up here.
  device.display_name = row.display_name.value_or("");
  device.platform = row.platform;
  device.device_type = row.device_type;
  device.paired_at = row.paired_at;
  device.auto_accept = row.auto_accept;
  return device;
}

}  // namespace orb::runtime
