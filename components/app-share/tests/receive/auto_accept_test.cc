// The auto-accept rules over facts given by hand: which fact each step asks for next, in
// which order, and what the facts decide and log. Routing's own tests run the same rules
// through a host over a real identity store.
#include "orb/share/receive/auto_accept.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_values.h"

namespace orb::share {
namespace {

using peer_values::key_of;

// The rules compare these ids, so they must differ from one another: an owner equal to the
// signed-in user means an own device, and any other owner leads to the contact check.
const proto::Uuid kClaimed = peer_values::kSenderId;
const proto::Uuid kOwner = peer_values::kOwnerId;
const proto::Uuid kSomeoneElse = peer_values::kSomeoneElseId;

// `key` is the key pinned for the device. Cases vary it separately from the id to set a claimed id
// against a proven key.
identity::PairedDevice paired(std::string device_id, const PeerKey& key, bool auto_accept) {
  identity::PairedDevice device;
  device.device_id = std::move(device_id);
  device.public_key.assign(key.begin(), key.end());
  device.auto_accept = auto_accept;
  return device;
}

// The starting point of every case: the key the peer has proven and the id it merely claims, with
// no lookup made yet.
AutoAcceptFacts facts_proven_by(const PeerKey& key) {
  AutoAcceptFacts facts;
  facts.proven_key = key;
  facts.claimed_device_id = kClaimed;
  return facts;
}

// No paired device under either the proven key or the claimed id.
AutoAcceptFacts nothing_paired() {
  AutoAcceptFacts facts = facts_proven_by(key_of(0x33));
  // An empty inner optional records a lookup that found no device. This differs from leaving the
  // fact unset, which makes the rules ask for it; a plain nullopt would risk meaning the latter.
  facts.paired_by_key = std::optional<identity::PairedDevice>{};
  facts.paired_by_claimed_id = std::optional<identity::PairedDevice>{};
  return facts;
}

// "accept", "refuse" or the fact asked for next, then the messages of the step's events.
std::vector<std::string> outcome(const AutoAcceptStep& step) {
  std::vector<std::string> out;
  // A set `accept` is a final decision even when it holds false. `need` is read only while
  // `accept` is empty.
  if (step.accept) {
    out.push_back(*step.accept ? "accept" : "refuse");
  } else {
    // Both paired lookups, by key and by claimed id, are asked for through the same PairedDevices
    // need, so they give the same text here.
    switch (step.need) {
      case AutoAcceptNeed::PairedDevices:
        out.push_back("need paired devices");
        break;
      case AutoAcceptNeed::Owner:
        out.push_back("need owner");
        break;
      case AutoAcceptNeed::SignedInUser:
        out.push_back("need signed-in user");
        break;
      case AutoAcceptNeed::OwnDevicesSetting:
        out.push_back("need own-devices setting");
        break;
      case AutoAcceptNeed::ContactTrust:
        out.push_back("need contact trust");
        break;
    }
  }
  for (const auto& event : step.events)
    out.emplace_back(event.message);
  return out;
}

// Compared word for word with the event's message, so a change of wording in the rules has to be
// made here too.
constexpr const char* kSpoof =
    "paired device id claimed but verified key does not match the pinned key; treating as "
    "untrusted (possible spoof or key rotation)";

TEST(AutoAcceptDecide, EachStepDecidesOrAsksForTheNextFact) {
  const PeerKey proven = key_of(0x33);
  // Takes the facts by value, so each case alters its own copy and returns it, which lets a whole
  // case be written as one expression.
  const auto with = [](AutoAcceptFacts facts, auto&& change) {
    change(facts);
    return facts;
  };
  // The cases follow the order of the rules: paired key, claimed id, owner, signed-in user, then
  // either the own-devices setting or contact trust. Each fills in the facts that earlier steps
  // asked for, and the first one still missing is the expected answer.
  const struct {
    const char* name;
    AutoAcceptFacts facts;
    std::vector<std::string> outcome;
  } cases[] = {
      {"nothing looked up", facts_proven_by(proven), {"need paired devices"}},
      {"paired key with auto-accept",
       with(facts_proven_by(proven),
            [&](AutoAcceptFacts& f) { f.paired_by_key = paired("desk", proven, true); }),
       {"accept", "auto-accept: paired device with auto-accept enabled"}},
      {"paired key without auto-accept goes on to the owner, not the claimed id",
       with(facts_proven_by(proven),
            [&](AutoAcceptFacts& f) { f.paired_by_key = paired("desk", proven, false); }),
       {"need owner"}},
      {"no device with the key: the claimed id is looked up next",
       with(facts_proven_by(proven),
            [](AutoAcceptFacts& f) { f.paired_by_key = std::optional<identity::PairedDevice>{}; }),
       {"need paired devices"}},
      {"claimed id pinned to another key is only a warning",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              // Auto-accept is on for this device, yet the transfer is not accepted: a claimed id
              // proves nothing, so a mismatch adds a warning and the rules move on to the owner.
              f.paired_by_claimed_id = paired(proto::uuid_to_string(kClaimed), key_of(0x44), true);
            }),
       {"need owner", kSpoof}},
      {"claimed id pinned to the proven key warns of nothing",
       with(nothing_paired(),
            [&](AutoAcceptFacts& f) {
              // Even with a matching key and auto-accept on, a device found by its claimed id does
              // not decide; only the lookup by key can accept.
              f.paired_by_claimed_id = paired(proto::uuid_to_string(kClaimed), proven, true);
            }),
       {"need owner"}},
      {"a failed paired lookup is logged and passed over",
       with(facts_proven_by(proven),
            [](AutoAcceptFacts& f) { f.paired_by_key = tl::unexpected(std::string("disk I/O")); }),
       {"need owner", "auto-accept: failed to check paired-device store"}},
      {"nothing paired: the owner is next", nothing_paired(), {"need owner"}},
      {"an owner of nobody refuses",
       with(nothing_paired(), [](AutoAcceptFacts& f) { f.owner = std::optional<proto::Uuid>{}; }),
       {"refuse"}},
      {"an owner asks who is signed in",
       with(nothing_paired(), [](AutoAcceptFacts& f) { f.owner = std::optional(kOwner); }),
       {"need signed-in user"}},
      {"own device asks for the setting",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              // The same id as owner and signed-in user makes this an own device, so the setting
              // is the next fact needed.
              f.owner = std::optional(kOwner);
              f.signed_in_user = std::optional(kOwner);
            }),
       {"need own-devices setting"}},
      {"own device, setting absent",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              f.owner = std::optional(kOwner);
              f.signed_in_user = std::optional(kOwner);
              // The setting was looked up and is not stored, which counts as enabled.
              f.own_devices_setting = std::optional<std::string>{};
            }),
       {"accept", "auto-accept: own-device transfer"}},
      {"own device, setting \"False\"",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              f.owner = std::optional(kOwner);
              f.signed_in_user = std::optional(kOwner);
              // The comparison is case-sensitive: "False" does not switch the feature off, while
              // "false" in the next case does.
              f.own_devices_setting = std::optional<std::string>("False");
            }),
       {"accept", "auto-accept: own-device transfer"}},
      {"own device, setting \"false\", never asks for contact trust",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              f.owner = std::optional(kOwner);
              f.signed_in_user = std::optional(kOwner);
              // An own device that is switched off is refused at once, with contact trust never
              // consulted. The event is logged for this refusal as well as for an acceptance.
              f.own_devices_setting = std::optional<std::string>("false");
            }),
       {"refuse", "auto-accept: own-device transfer"}},
      {"signed out: the owner's contact trust decides",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              f.owner = std::optional(kOwner);
              // A completed lookup that found nobody signed in. The owner then cannot be matched
              // as the user's own, so the rules continue with contact trust and not with a
              // refusal.
              f.signed_in_user = std::optional<proto::Uuid>{};
            }),
       {"need contact trust"}},
      {"someone else's device, a contact with auto_trust",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              f.owner = std::optional(kSomeoneElse);
              f.signed_in_user = std::optional(kOwner);
              // Contact trust decides without adding an event, so the expected outcome is the bare
              // decision.
              f.contact_auto_trust = std::optional(true);
            }),
       {"accept"}},
      {"someone else's device, a contact without auto_trust",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              f.owner = std::optional(kSomeoneElse);
              f.signed_in_user = std::optional(kOwner);
              f.contact_auto_trust = std::optional(false);
            }),
       {"refuse"}},
      {"someone else's device, no contact",
       with(nothing_paired(),
            [](AutoAcceptFacts& f) {
              f.owner = std::optional(kSomeoneElse);
              f.signed_in_user = std::optional(kOwner);
              // The lookup ran and found no contact, which refuses just as a contact with
              // auto_trust off does. Had the fact been left unset, the step would ask for contact
              // trust instead.
              f.contact_auto_trust = std::optional<bool>{};
            }),
       {"refuse"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(auto_accept_decide(c.facts)), c.outcome) << c.name;
}

TEST(AutoAcceptDecide, TheEventsNameWhatTheyAreAbout) {
  const PeerKey proven = key_of(0x33);
  AutoAcceptFacts facts = nothing_paired();
  // Combines a mismatched claimed id with a switched-off own device, so that a single step carries
  // both events. The decision is worked out afresh from all the facts, so the warning is still
  // present in the final step, ahead of the event for the decision.
  facts.paired_by_claimed_id = paired(proto::uuid_to_string(kClaimed), key_of(0x44), true);
  facts.owner = std::optional(kOwner);
  facts.signed_in_user = std::optional(kOwner);
  facts.own_devices_setting = std::optional<std::string>("false");
  const AutoAcceptStep step = auto_accept_decide(facts);
  ASSERT_EQ(step.events.size(), 2u);
  EXPECT_EQ(step.events[0].level, log::Level::Warn);
  EXPECT_EQ(step.events[0].fields,
            (std::vector<std::pair<std::string_view, RoutingLogEvent::Value>>{
                {"claimed_device_id", proto::uuid_to_string(kClaimed)}}));
  EXPECT_EQ(step.events[1].level, log::Level::Debug);
  // `enabled` carries the outcome as a boolean, not the setting's text, next to the owner's id.
  // The comparison covers the order of the fields too.
  EXPECT_EQ(step.events[1].fields,
            (std::vector<std::pair<std::string_view, RoutingLogEvent::Value>>{
                {"owner_user_id", proto::uuid_to_string(kOwner)}, {"enabled", false}}));

  // With a paired key the rules stop at the first fact, so there is one event, and it names the
  // paired device's own id, "desk", not the id the peer claimed.
  AutoAcceptFacts by_key = facts_proven_by(proven);
  by_key.paired_by_key = paired("desk", proven, true);
  const AutoAcceptStep accepted = auto_accept_decide(by_key);
  ASSERT_EQ(accepted.events.size(), 1u);
  EXPECT_EQ(accepted.events[0].fields,
            (std::vector<std::pair<std::string_view, RoutingLogEvent::Value>>{
                {"device_id", std::string("desk")}}));
}

}  // namespace
}  // namespace orb::share
