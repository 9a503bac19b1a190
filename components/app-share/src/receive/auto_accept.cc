/*
 * Decides from a set of facts whether an offer is accepted without asking. Each call starts from
 * the top and gives either a verdict or the next fact it needs, along with the log events met on
 * the way, so the caller looks up that fact and calls again. A paired device comes first, then the
 * owner of the key, the user's own devices, and last the trust given to a contact.
 */
#include "orb/share/receive/auto_accept.h"

#include <algorithm>

#include "orb/share/store/history_writers.h"

namespace orb::share {
namespace {

RoutingLogEvent event(log::Level level, std::string_view target, std::string_view message,
                      std::vector<std::pair<std::string_view, RoutingLogEvent::Value>> fields) {
  return RoutingLogEvent{level, target, message, std::move(fields)};
}

bool key_equals(const std::vector<std::uint8_t>& stored, const PeerKey& proven) {
  // The lengths are compared first because std::equal reads as many bytes from proven as stored
  // holds.
  return stored.size() == proven.size() && std::equal(stored.begin(), stored.end(), proven.begin());
}

}  // namespace

AutoAcceptStep auto_accept_decide(const AutoAcceptFacts& facts) {
  AutoAcceptStep step;
  const auto need = [&step](AutoAcceptNeed what) {
    step.need = what;
    return step;
  };
  const auto decided = [&step](bool accept) {
    step.accept = accept;
    return step;
  };

  if (!facts.paired_by_key) return need(AutoAcceptNeed::PairedDevices);
  const auto& by_key = *facts.paired_by_key;
  // A failed lookup neither accepts nor refuses; the owner checks below still decide.
  if (!by_key) {
    step.events.push_back(event(log::Level::Warn, kShareModuleLogTarget,
                                "auto-accept: failed to check paired-device store",
                                {{"error", by_key.error()}}));
  } else if (by_key->has_value()) {
    // A paired device without the setting is not refused here: it falls through to the owner
    // checks.
    if ((*by_key)->auto_accept) {
      step.events.push_back(event(log::Level::Debug, kShareModuleLogTarget,
                                  "auto-accept: paired device with auto-accept enabled",
                                  {{"device_id", (*by_key)->device_id}}));
      return decided(true);
    }
  } else {
    if (!facts.paired_by_claimed_id) return need(AutoAcceptNeed::PairedDevices);
    const auto& claimed = *facts.paired_by_claimed_id;
    // A mismatch only adds a warning. The claimed id never leads to an accept.
    if (claimed && !key_equals(claimed->public_key, facts.proven_key)) {
      step.events.push_back(event(
          log::Level::Warn, kShareModuleLogTarget,
          "paired device id claimed but verified key does not match the pinned key; treating as "
          "untrusted (possible spoof or key rotation)",
          {{"claimed_device_id", proto::uuid_to_string(facts.claimed_device_id)}}));
    }
  }

  if (!facts.owner) return need(AutoAcceptNeed::Owner);
  // The outer optional says whether the fact was looked up, the inner one whether there is an
  // owner. No owner means no automatic accept.
  if (!*facts.owner) return decided(false);
  const proto::Uuid& owner = **facts.owner;

  if (!facts.signed_in_user) return need(AutoAcceptNeed::SignedInUser);
  if (*facts.signed_in_user && **facts.signed_in_user == owner) {
    if (!facts.own_devices_setting) return need(AutoAcceptNeed::OwnDevicesSetting);
    // Only the exact text "false" turns this off; an unset setting or any other text leaves it on.
    const bool enabled = *facts.own_devices_setting != std::optional<std::string>("false");
    step.events.push_back(
        event(log::Level::Debug, kShareModuleLogTarget, "auto-accept: own-device transfer",
              {{"owner_user_id", proto::uuid_to_string(owner)}, {"enabled", enabled}}));
    return decided(enabled);
  }

  if (!facts.contact_auto_trust) return need(AutoAcceptNeed::ContactTrust);
  return decided(facts.contact_auto_trust->value_or(false));
}

}  // namespace orb::share
