// The records that IPC replies and events carry: the service's whole state as
// one snapshot, its health report, the account state, module states, and the
// device, paired-device, pending-pairing, account-device and contact records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orb/proto/failure_record.h"
#include "orb/proto/json_value.h"
#include "orb/proto/record_fields.h"
#include "orb/proto/uuid.h"

namespace orb::proto {

struct HealthReport {
  static constexpr std::string_view kRecordName = "HealthReport";
  std::uint64_t uptime_secs = 0;
  std::optional<std::uint64_t> memory_rss_bytes;
  std::vector<SubsystemHealth> subsystems;  // sorted by name
  static constexpr auto members() {
    return std::tuple{field("uptime_secs", &HealthReport::uptime_secs),
                      field("memory_rss_bytes", &HealthReport::memory_rss_bytes),
                      field("subsystems", &HealthReport::subsystems)};
  }
  bool operator==(const HealthReport&) const = default;
};

struct AuthSnapshot {
  static constexpr std::string_view kRecordName = "AuthSnapshot";
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<Uuid> user_id;
  static constexpr auto members() {
    return std::tuple{field("signed_in", &AuthSnapshot::signed_in),
                      field("email", &AuthSnapshot::email),
                      field("user_id", &AuthSnapshot::user_id)};
  }
  bool operator==(const AuthSnapshot&) const = default;
};

struct ModuleSnapshot {
  static constexpr std::string_view kRecordName = "ModuleSnapshot";
  std::string module;
  JsonValue payload;
  static constexpr auto members() {
    return std::tuple{field("module", &ModuleSnapshot::module),
                      field("payload", &ModuleSnapshot::payload)};
  }
  bool operator==(const ModuleSnapshot&) const = default;
};

// The text an absent IpcDevice "source" reads as.
std::string default_text_local();

struct IpcDevice {
  static constexpr std::string_view kRecordName = "IpcDevice";
  Uuid id;
  std::string display_name;
  std::string public_key;  // standard base64 with padding
  std::vector<std::string> addresses;
  std::string source = default_text_local();  // "local" or "remote"
  bool own_device = false;
  std::optional<std::string> platform;
  std::optional<std::string> device_type;
  bool paired = false;
  static constexpr auto members() {
    return std::tuple{
        field("id", &IpcDevice::id),
        field("display_name", &IpcDevice::display_name),
        field("public_key", &IpcDevice::public_key),
        field("addresses", &IpcDevice::addresses),
        field("source", &IpcDevice::source, kFieldDefaulted | kFieldMayEndArray),
        field("own_device", &IpcDevice::own_device, kFieldDefaulted | kFieldMayEndArray),
        field("platform", &IpcDevice::platform, kFieldMayEndArray),
        field("device_type", &IpcDevice::device_type, kFieldMayEndArray),
        field("paired", &IpcDevice::paired, kFieldDefaulted | kFieldMayEndArray)};
  }
  bool operator==(const IpcDevice&) const = default;
};

struct IpcPairedDevice {
  static constexpr std::string_view kRecordName = "IpcPairedDevice";
  Uuid device_id;
  std::string public_key;    // 32 bytes, standard base64 with padding
  std::string display_name;  // "" when none is known
  std::optional<std::string> platform;
  std::optional<std::string> device_type;
  std::int64_t paired_at = 0;  // seconds since the Unix epoch
  bool auto_accept = false;
  static constexpr auto members() {
    return std::tuple{field("device_id", &IpcPairedDevice::device_id),
                      field("public_key", &IpcPairedDevice::public_key),
                      field("display_name", &IpcPairedDevice::display_name),
                      field("platform", &IpcPairedDevice::platform),
                      field("device_type", &IpcPairedDevice::device_type),
                      field("paired_at", &IpcPairedDevice::paired_at),
                      field("auto_accept", &IpcPairedDevice::auto_accept)};
  }
  bool operator==(const IpcPairedDevice&) const = default;
};

struct IpcPendingSas {
  static constexpr std::string_view kRecordName = "IpcPendingSas";
  Uuid peer_device_id;
  std::vector<std::string> words;
  static constexpr auto members() {
    return std::tuple{field("peer_device_id", &IpcPendingSas::peer_device_id),
                      field("words", &IpcPendingSas::words)};
  }
  bool operator==(const IpcPendingSas&) const = default;
};

struct ServerDevice {
  static constexpr std::string_view kRecordName = "ServerDevice";
  Uuid id;
  std::string display_name;
  std::string platform;
  std::string app;
  static constexpr auto members() {
    return std::tuple{field("id", &ServerDevice::id),
                      field("display_name", &ServerDevice::display_name),
                      field("platform", &ServerDevice::platform), field("app", &ServerDevice::app)};
  }
  bool operator==(const ServerDevice&) const = default;
};

struct Contact {
  static constexpr std::string_view kRecordName = "Contact";
  Uuid user_id;
  std::string email;
  bool auto_trust = false;
  static constexpr auto members() {
    return std::tuple{field("user_id", &Contact::user_id), field("email", &Contact::email),
                      field("auto_trust", &Contact::auto_trust)};
  }
  bool operator==(const Contact&) const = default;
};

struct StateSnapshot {
  static constexpr std::string_view kRecordName = "StateSnapshot";
  std::uint64_t seq = 0;
  std::uint64_t captured_at_ms = 0;
  HealthReport health;
  std::string connectivity;  // "connecting", "online", "server_unreachable"
  std::string visibility;    // "everyone", "contacts_only", "none"
  std::optional<std::uint64_t> visibility_expires_in_secs;
  bool everyone_is_temporary = false;
  Uuid device_id;
  std::string display_name;
  std::optional<std::string> network_ssid;
  AuthSnapshot auth;
  std::vector<IpcDevice> devices;
  std::vector<IpcPairedDevice> paired_devices;
  std::vector<IpcPendingSas> pending_sas;
  std::vector<ModuleSnapshot> modules;
  // Why this device is not announced on the local network although its visibility
  // wants it (the responder's failure); absent otherwise, and from older services.
  std::optional<std::string> announce_failure;
  static constexpr auto members() {
    return std::tuple{
        field("seq", &StateSnapshot::seq),
        field("captured_at_ms", &StateSnapshot::captured_at_ms),
        field("health", &StateSnapshot::health),
        field("connectivity", &StateSnapshot::connectivity),
        field("visibility", &StateSnapshot::visibility),
        field("visibility_expires_in_secs", &StateSnapshot::visibility_expires_in_secs),
        field("everyone_is_temporary", &StateSnapshot::everyone_is_temporary),
        field("device_id", &StateSnapshot::device_id),
        field("display_name", &StateSnapshot::display_name),
        field("network_ssid", &StateSnapshot::network_ssid),
        field("auth", &StateSnapshot::auth),
        field("devices", &StateSnapshot::devices),
        field("paired_devices", &StateSnapshot::paired_devices, kFieldDefaulted | kFieldMayEndArray),
        field("pending_sas", &StateSnapshot::pending_sas, kFieldDefaulted | kFieldMayEndArray),
        field("modules", &StateSnapshot::modules),
        field("announce_failure", &StateSnapshot::announce_failure,
              kFieldOmitWhenAbsent | kFieldDefaulted | kFieldMayEndArray)};
  }
  bool operator==(const StateSnapshot&) const = default;
};

void state_snapshot_to_json(std::string& out, const StateSnapshot& snapshot);
void health_report_to_json(std::string& out, const HealthReport& report);
void ipc_device_to_json(std::string& out, const IpcDevice& device);
void ipc_paired_device_to_json(std::string& out, const IpcPairedDevice& device);

}  // namespace orb::proto
