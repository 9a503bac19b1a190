// Per-peer dial and punch budgets.
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "orb/crypto/sodium_init.h"
#include "orb/mesh/connection/peer_budget.h"

namespace orb::mesh {
namespace {

// Pairs a budget with its lock, because PeerBudget::admit changes its map and does no locking
// itself.
struct SharedBudget {
  explicit SharedBudget(std::size_t limit) : budget(kPeerBudgetWindow, limit) {}
  std::mutex mutex;
  PeerBudget budget;
};

bool admit_shared(SharedBudget& shared, const proto::Uuid& device_id, rt::Clock::time_point now) {
  std::lock_guard lock(shared.mutex);
  return shared.budget.admit(device_id, now);
}

}  // namespace

// The key is drawn anew for each budget, so bucket positions cannot be predicted from device ids.
// libsodium must be initialised first.
PeerBudget::KeyedHash PeerBudget::random_keyed_hash() {
  static_assert(crypto_shorthash_KEYBYTES == sizeof(KeyedHash{}.key));
  crypto::ensure_sodium();
  KeyedHash hash;
  crypto_shorthash_keygen(hash.key.data());
  return hash;
}

// The hash is 8 bytes long, which covers a size_t of 4 or 8 bytes; memcpy avoids an unaligned
// read.
std::size_t PeerBudget::KeyedHash::operator()(const proto::Uuid& id) const {
  std::uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, id.bytes.data(), id.bytes.size(), key.data());
  std::size_t value = 0;
  std::memcpy(&value, hash, sizeof value);
  return value;
}

PeerBudget::PeerBudget(rt::Clock::duration window, std::size_t limit)
    : window_(window), limit_(limit), entries_(0, random_keyed_hash()) {}

// Fixed window per device, started by its first call. With a limit of 13, call 13 finds a count of
// 12 and passes; call 14 finds 13 and is refused. Refusals do not extend the window. Expired
// entries of all devices are dropped first, which bounds the map.
bool PeerBudget::admit(const proto::Uuid& device_id, rt::Clock::time_point now) {
  std::erase_if(entries_,
                [&](const auto& entry) { return now - entry.second.window_start >= window_; });
  auto [found, inserted] = entries_.try_emplace(device_id, Entry{now, 0});
  Entry& entry = found->second;
  if (!inserted && now - entry.window_start >= window_) entry = Entry{now, 0};
  if (entry.count >= limit_) return false;
  ++entry.count;
  return true;
}

bool dial_budget_admit(const proto::Uuid& device_id, rt::Clock::time_point now) {
  static SharedBudget shared(kQuicDialLimit);
  return admit_shared(shared, device_id, now);
}

// The static makes this one budget for the whole process.
bool punch_budget_admit(const proto::Uuid& device_id, rt::Clock::time_point now) {
  static SharedBudget shared(kQuicPunchLimit);
  return admit_shared(shared, device_id, now);
}

}  // namespace orb::mesh
