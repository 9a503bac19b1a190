/*
 * Answers an incoming offer once, either directly or through an OfferDecisionHandle made from it.
 * Accepting passes on the save folder and returns the progress and cancel handles of the receive,
 * while transfer_decision_deliver rejects. Both ways go through send_once, so a second answer gets
 * a protocol error.
 */
#include "orb/share/receive/transfer_decision.h"

#include <memory>

namespace orb::share {
namespace {

ShareError already_decided() {
  return ShareError::protocol("transfer decision already made");
}

// A closed receiver is not an error: the receive has gone and nobody reads the decision.
tl::expected<void, ShareError> send_once(OfferDecisionSender* sender, TransferDecision decision) {
  // A missing sender counts as a decision already made, so callers need no null check of their
  // own.
  if (sender == nullptr || sender->is_spent()) return tl::unexpected(already_decided());
  (void)sender->send(std::move(decision));
  return {};
}

}  // namespace

tl::expected<IncomingAcceptHandle, ShareError> transfer_decision_send(
    IncomingOffer& incoming, const std::filesystem::path& save_dir) {
  if (auto sent = send_once(&incoming.decision, TransferDecision::accept(save_dir)); !sent) {
    return tl::unexpected(std::move(sent.error()));
  }
  // Reached even if the receiver has gone, because send_once reports only a missing or spent
  // sender.
  return IncomingAcceptHandle{incoming.progress, incoming.cancel};
}

tl::expected<void, ShareError> transfer_decision_deliver(IncomingOffer& incoming) {
  return send_once(&incoming.decision, TransferDecision::reject());
}

// Consumes the offer. The sender moves into shared ownership, so holders of the same pointer also
// share its spent state, and the first decision among them wins.
OfferDecisionHandle offer_decision_handle(IncomingOffer incoming) {
  auto sender = std::make_shared<OfferDecisionSender>(std::move(incoming.decision));
  return OfferDecisionHandle{std::move(incoming.offer),
                             std::move(sender),
                             std::move(incoming.progress),
                             std::move(incoming.cancel),
                             {}};
}

tl::expected<IncomingAcceptHandle, ShareError> transfer_decision_send(
    OfferDecisionHandle& pending, const std::filesystem::path& save_dir) {
  if (auto sent = send_once(pending.decision.get(), TransferDecision::accept(save_dir)); !sent) {
    return tl::unexpected(std::move(sent.error()));
  }
  return IncomingAcceptHandle{pending.progress, pending.cancel};
}

tl::expected<void, ShareError> transfer_decision_deliver(OfferDecisionHandle& pending) {
  return send_once(pending.decision.get(), TransferDecision::reject());
}

}  // namespace orb::share
