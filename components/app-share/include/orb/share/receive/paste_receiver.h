// The consumer of received clipboard-sync items. The share module holds at most one,
// installed once and kept for its life; the service itself installs none, so its routing
// turns every clipboard item away. A receiver is called on the routing task's thread with
// no module lock held, and must not block for long.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orb/proto/uuid.h"

namespace orb::share {

struct ReceivedPaste {
  proto::Uuid transfer_id;
  proto::Uuid sender_device_id;
  std::string sender_name;
  std::string content_type;
  std::optional<std::string> mime;
  // The item as text, for every content type but "image".
  std::optional<std::string> text;
  // Where an "image" item was stored; absent when it could not be written.
  std::optional<std::string> image_path;
  // 64 lower-case hexadecimal digits of the item's BLAKE3 hash.
  std::string id;
  // Seconds since the Unix epoch; 0 when the clock reads earlier.
  std::uint64_t received_at = 0;
  bool operator==(const ReceivedPaste&) const = default;
};

class PasteReceiver {
 public:
  virtual ~PasteReceiver() = default;
  virtual void receive(ReceivedPaste paste) = 0;
};

// A slot filled at most once; readers see either nothing or the installed receiver.
class PasteReceiverSlot {
 public:
  // False, leaving the first one in place, when a receiver is installed already.
  bool install(std::shared_ptr<PasteReceiver> receiver) {
    std::lock_guard lock(mutex_);
    if (receiver_ || !receiver) return false;
    receiver_ = std::move(receiver);
    return true;
  }
  std::shared_ptr<PasteReceiver> get() const {
    std::lock_guard lock(mutex_);
    return receiver_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PasteReceiver> receiver_;
};

}  // namespace orb::share
