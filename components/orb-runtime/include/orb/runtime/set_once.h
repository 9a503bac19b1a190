// A slot that takes its value once and keeps it for the life of its owner: the runtime's
// installable hooks (failure reporter, report-id sink, visibility revert action,
// candidate-exchange service). A value offered to a filled slot is dropped and the
// first stays; nothing reports that, because a second installation is harmless. Reads
// and the one write may come from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace orb::runtime {

template <class T>
class SetOnce {
 public:
  // Stores `value` when the slot is empty; true when it was stored.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }

  // A copy of the value, or none while the slot is empty.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace orb::runtime
