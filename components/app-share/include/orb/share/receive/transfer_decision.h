// The one decision routing or the user gives an incoming offer, on the offer's one-shot
// channel to the receiver that waits for it: Accept into a save folder, or Reject. A
// receiver that has gone already is not an error (the decision is simply not read);
// deciding twice is refused with Protocol "transfer decision already made".
//
// An offer that waits for the user keeps its decision channel in its OfferDecisionHandle;
// the accept and reject paths reach it through the functions here.
#pragma once

#include <filesystem>
#include <optional>
#include <tl/expected.hpp>

#include "orb/rt/cancel_token.h"
#include "orb/rt/oneshot.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/transfer/incoming_offer.h"

namespace orb::share {

// What an accept hands on of the receive it started: its progress and, where the
// transport has one, its cancel handle.
struct IncomingAcceptHandle {
  ProgressReceiver progress;
  std::optional<rt::CancelToken> cancel;
};

// Accept into `save_dir`; the accepted receive's handles.
tl::expected<IncomingAcceptHandle, ShareError> transfer_decision_send(
    IncomingOffer& incoming, const std::filesystem::path& save_dir);
// Reject.
tl::expected<void, ShareError> transfer_decision_deliver(IncomingOffer& incoming);

// The pending-offer form of a routed offer; its decision channel moves into it.
OfferDecisionHandle offer_decision_handle(IncomingOffer incoming);
tl::expected<IncomingAcceptHandle, ShareError> transfer_decision_send(
    OfferDecisionHandle& pending, const std::filesystem::path& save_dir);
tl::expected<void, ShareError> transfer_decision_deliver(OfferDecisionHandle& pending);

}  // namespace orb::share
