// Which account owns the device at the other end of a connection, from the key it
// proved there; and, after an offer is accepted, the suggestion to add the sending
// device's owner as a contact.
//
// Trust answers from the local pin of the key when there is one and never asks the
// account service then, also when no one is signed in. A key without a usable pin is
// looked up with the account service and, when it names an owner, pinned to that
// owner (trust on first use); a key once pinned is never re-pinned to another owner.
// Neither operation fails: every error ends in no owner (or no suggestion) and at most
// a log line under app_share::share_module. The identity store's mutex is held for one
// statement at a time, never across a request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/proto/uuid.h"
#include "orb/share/module/share_account.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// DEBUG "trust: proven key resolved via local pin" {owner} for a pin; WARN "trust:
// pinned owner is not a valid UUID, ignoring pin" {error} for a pin that names no UUID;
// DEBUG "trust: proven key did not resolve to an owner" {result} when the account
// service names none; WARN "trust: failed to pin proven key (TOFU)" {error} when the
// named owner cannot be pinned (the owner is returned all the same).
boost::asio::awaitable<std::optional<proto::Uuid>> resolve_peer_trust(
    std::shared_ptr<runtime::Runtime> runtime, ShareAccount& account, mesh::PeerKey public_key);

// Publishes the IPC event suggest_contact {owner, sender_name} when someone is signed
// in, the account service names the owner of the sending device, and that owner is
// neither the signed-in user nor already a contact. Silent otherwise.
boost::asio::awaitable<void> share_suggest_contact(std::shared_ptr<runtime::Runtime> runtime,
                                                   ShareAccount& account,
                                                   proto::Uuid sender_device_id,
                                                   std::string sender_name);

}  // namespace orb::share
