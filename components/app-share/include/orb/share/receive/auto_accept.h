// The auto-accept rules of incoming file offers as a pure decision over the facts looked
// up so far: each step either decides or names the one fact it needs next, together with
// the log events the facts so far call for. It reads no store, lock or setting itself;
// route_auto_accept (routing.h) asks the routing host the question of each fact and emits
// the events. Nothing here fails: a paired-device lookup that failed is one more fact, which
// the rules log and pass over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "orb/identity/paired_devices.h"
#include "orb/log/log.h"
#include "orb/proto/uuid.h"
#include "orb/share/store/resume_state_store.h"

namespace orb::share {

// One log event a decision asks for, with its fields rendered.
struct RoutingLogEvent {
  using Value = std::variant<std::string, bool>;
  log::Level level = log::Level::Info;
  std::string_view target;
  std::string_view message;
  std::vector<std::pair<std::string_view, Value>> fields;
  bool operator==(const RoutingLogEvent&) const = default;
};

// What the auto-accept rules have looked up so far. An outer empty optional is a fact
// not looked up yet; the decision says which one it needs next.
struct AutoAcceptFacts {
  PeerKey proven_key{};
  proto::Uuid claimed_device_id;
  // The paired device with the proven key; the store's error text when the lookup failed.
  std::optional<tl::expected<std::optional<identity::PairedDevice>, std::string>> paired_by_key;
  // The paired device with the claimed id (read only when none has the proven key); a
  // failed lookup counts as none.
  std::optional<std::optional<identity::PairedDevice>> paired_by_claimed_id;
  // The owner of the proven key, none when it resolves to nobody.
  std::optional<std::optional<proto::Uuid>> owner;
  // The signed-in account's user id, none when signed out.
  std::optional<std::optional<proto::Uuid>> signed_in_user;
  // auto_accept_own_devices as stored; none when absent or unreadable.
  std::optional<std::optional<std::string>> own_devices_setting;
  // The owner's auto_trust in the contacts cache; none when the owner is no contact.
  std::optional<std::optional<bool>> contact_auto_trust;
};

// The paired-device facts of AutoAcceptFacts, as one answer of the routing host.
struct PairedDeviceFacts {
  tl::expected<std::optional<identity::PairedDevice>, std::string> by_key;
  std::optional<std::optional<identity::PairedDevice>> by_claimed_id;
};

// Each need is one question to the routing host (routing_host.h).
enum class AutoAcceptNeed {
  PairedDevices,      // both paired-device lookups, under one hold of the store's mutex
  Owner,              // the trust resolution of the proven key
  SignedInUser,       // the session, under its lock
  OwnDevicesSetting,  // the setting, the store's mutex taken inside the session lock
  ContactTrust,       // the contacts cache, under its read lock
};

struct AutoAcceptStep {
  // Set once the rules have decided.
  std::optional<bool> accept;
  AutoAcceptNeed need = AutoAcceptNeed::PairedDevices;
  // Every event the facts so far call for, in rule order; a later step repeats the
  // events of an earlier one and adds its own.
  std::vector<RoutingLogEvent> events;
};

// The auto-accept rules over the facts, the first rule that decides winning: a paired
// device with the proven key and auto-accept on; the claimed id never by itself (a
// pinned key other than the proven one is logged as a possible spoof); then the owner of
// the proven key: the signed-in user's own device by auto_accept_own_devices (off only
// for exactly "false"), else a contact with auto_trust.
AutoAcceptStep auto_accept_decide(const AutoAcceptFacts& facts);

}  // namespace orb::share
