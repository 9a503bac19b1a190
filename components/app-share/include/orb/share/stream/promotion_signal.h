// The promotion signal of a byte-stream transfer: a shared flag that the send task
// creates when a faster path to the chosen device may take the transfer over (a
// WebRTC data channel while a direct address is known). The direct-path probe
// raises it; the sender session only polls it between chunks, never waits for it.
// Copies share the flag; raising it is safe from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace orb::share {

class PromotionSignal {
 public:
  PromotionSignal() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // A faster transport asks the running transfer to pause and promote.
  void request() const { flag_->store(true, std::memory_order_release); }
  // The send task's reconnect over the faster path begins with the flag down.
  void reset() const { flag_->store(false, std::memory_order_release); }
  bool requested() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// One look at the flag, without waiting.
inline bool promotion_requested_now(const PromotionSignal& signal) { return signal.requested(); }

}  // namespace orb::share
