/*
 * Keeps one entry per partial path, with the holder's key and a callback that ends it. Dropping
 * the token from hold() removes the entry; end_holder() lets a caller with the same key end the
 * holder.
 */
#include "orb/share/transfer/partial_writers.h"

#include <utility>

namespace orb::share {

std::shared_ptr<void> PartialWriters::hold(const std::filesystem::path& partial, const PeerKey& key,
                                           Ending end) {
  std::string name = partial.lexically_normal().string();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(state_->mutex);
    serial = ++state_->next_serial;
    // A second hold on a path replaces the first. If serial 1 is replaced by 2, releasing 1 finds
    // 2 and leaves it alone.
    state_->holders[name] = Holder{serial, key, std::move(end)};
  }
  auto release = [state = state_, name = std::move(name), serial](void*) {
    std::lock_guard lock(state->mutex);
    // A newer holder of the same partial keeps its entry.
    const auto found = state->holders.find(name);
    if (found != state->holders.end() && found->second.serial == serial) {
      state->holders.erase(found);
    }
  };
  // The pointer is null, yet its deleter still runs when the last copy goes; do not test the token
  // for truth.
  return std::shared_ptr<void>(nullptr, std::move(release));
}

bool PartialWriters::end_holder(const std::filesystem::path& partial, const PeerKey& key) {
  Ending end;
  {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->holders.find(partial.lexically_normal().string());
    if (found == state_->holders.end() || found->second.key != key || !found->second.end) {
      return false;
    }
    // Taking the callback out lets it run once at most. It is called after unlocking, since
    // releasing the token inside it takes this mutex.
    end = std::exchange(found->second.end, nullptr);
  }
  end();
  return true;
}

}  // namespace orb::share
