/*
 * Keeps heard DNS records in one ordered map, with an index by expiry and a count per sender that
 * have to agree with it after each change. Receiving a response adds, refreshes or shortens the
 * life of records. Expiring hands back those whose time is up together with those pushed out for
 * space, so the caller learns of both losses from one call. Re-query times are set when a record
 * is refreshed and move on as its questions are taken. The next event time tells the caller when
 * to come back.
 */
#include "discovery/mdns/cache.h"

#include <algorithm>
#include <set>

namespace orb::mesh::mdns {
namespace {

using namespace std::chrono_literals;

constexpr double kRequeryFirstFraction = 0.80;
constexpr double kRequeryStepFraction = 0.05;
constexpr double kRequeryJitterFraction = 0.02;

}  // namespace

// Rounds down, so 1.9 s left counts as 1. The early return keeps a negative difference from
// turning into a huge unsigned number.
std::uint32_t CachedRecord::remaining_ttl(TimePoint now) const {
  if (expires <= now) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(expires - now).count());
}

// A capacity of at least one lets make_room leave space for the record about to be added.
RecordCache::RecordCache(RandomUnit jitter, std::size_t capacity)
    : jitter_(std::move(jitter)), capacity_(std::max<std::size_t>(capacity, 1)) {}

// Counts from when the record was last received. With a TTL of 120 s the first re-query falls
// between 96 s and 98.4 s, and the fourth between 114 s and 116.4 s.
void RecordCache::schedule_requery(CachedRecord& cached) {
  const Duration ttl = std::chrono::seconds(cached.record.ttl);
  const double fraction = kRequeryFirstFraction + kRequeryStepFraction * cached.requeries_done +
                          kRequeryJitterFraction * jitter_();
  cached.next_requery = time_after(cached.received, ttl, fraction);
}

void RecordCache::set_expiry(Records::iterator it, TimePoint expires) {
  // The old index entry is found by its old expiry, so it has to go before the field changes. For
  // a new record there is no entry yet and the erase does nothing.
  by_expiry_.erase({it->second.expires, &it->first});
  it->second.expires = expires;
  by_expiry_.emplace(expires, &it->first);
}

void RecordCache::set_source(Records::iterator it, const boost::asio::ip::address& source) {
  auto& cached = it->second;
  if (cached.source == source) return;
  // A count that reaches zero is dropped, so the map holds only senders that own records now.
  if (auto held = per_source_.find(cached.source);
      held != per_source_.end() && --held->second == 0) {
    per_source_.erase(held);
  }
  cached.source = source;
  ++per_source_[source];
}

RecordCache::Records::iterator RecordCache::erase(Records::iterator it) {
  // Both side tables are cleared while the record still exists, since the index entry points at
  // its key.
  by_expiry_.erase({it->second.expires, &it->first});
  if (auto held = per_source_.find(it->second.source);
      held != per_source_.end() && --held->second == 0) {
    per_source_.erase(held);
  }
  return records_.erase(it);
}

void RecordCache::make_room() {
  while (records_.size() >= capacity_ && !by_expiry_.empty()) {
    auto soonest = records_.find(*by_expiry_.begin()->second);
    // The evicted record is kept for the next expire. The erase after it still reads the expiry
    // and source, which are plain values that a move leaves as they were.
    evicted_.push_back(std::move(soonest->second));
    erase(soonest);
  }
}

std::size_t RecordCache::receive(std::span<const ResourceRecord> records,
                                 std::uint32_t interface_index, TimePoint now,
                                 const boost::asio::ip::address& source) {
  std::size_t refused = 0;
  // Flushes are only collected here and applied after the loop, when the records of this packet
  // already carry `now` as their receive time and so survive their own flush.
  std::set<std::tuple<std::string, std::uint16_t, std::uint16_t>> flushed;
  for (const auto& record : records) {
    Key key{name_key(record.name), record.type, record.rrclass, interface_index,
            record_data_key(record.data)};
    auto found = records_.find(key);
    // A goodbye can shorten a life but not lengthen it: a record with 0.3 s left keeps its 0.3 s.
    // One for an unknown record is ignored, and its flush bit has no effect.
    if (record.ttl == 0) {
      if (found != records_.end()) {
        found->second.ending = true;
        set_expiry(found, std::min(found->second.expires, now + timing::kRemovalGrace));
      }
      continue;
    }
    if (found == records_.end()) {
      // The share applies only to records not yet held, so refreshing a known one is not refused.
      // A refused record does not flush older ones either.
      if (auto held = per_source_.find(source);
          held != per_source_.end() && held->second >= kRecordsPerSource) {
        ++refused;
        continue;
      }
      make_room();
      CachedRecord cached;
      cached.interface_index = interface_index;
      cached.first_heard = next_order_++;
      cached.source = source;
      found = records_.emplace(std::move(key), std::move(cached)).first;
      ++per_source_[source];
    } else {
      // The record now counts against whoever repeated it last.
      set_source(found, source);
    }
    auto& cached = found->second;
    // A fresh copy undoes a pending goodbye or flush and restarts the re-query count, while
    // `first_heard` stays, so the record keeps its place in the order.
    cached.record = record;
    cached.received = now;
    set_expiry(found, now + std::chrono::seconds(record.ttl));
    cached.ending = false;
    cached.requeries_done = 0;
    schedule_requery(cached);
    if (record.cache_flush) flushed.emplace(name_key(record.name), record.type, record.rrclass);
  }

  // Older records of a flushed name and type are stale, but not those heard within the
  // last second: several packets of one announcement may each carry part of the set.
  for (const auto& [name, type, rrclass] : flushed) {
    // The empty data key sorts before others, so the walk starts at the first record of this name,
    // type, class and interface and stops at the first key that differs.
    for (auto it = records_.lower_bound(Key{name, type, rrclass, interface_index, ""});
         it != records_.end(); ++it) {
      const auto& [key_name, key_type, key_class, key_interface, data] = it->first;
      if (key_name != name || key_type != type || key_class != rrclass ||
          key_interface != interface_index) {
        break;
      }
      auto& cached = it->second;
      if (now - cached.received > timing::kRemovalGrace) {
        cached.ending = true;
        set_expiry(it, std::min(cached.expires, now + timing::kRemovalGrace));
      }
    }
  }
  return refused;
}

std::vector<CachedRecord> RecordCache::expire(TimePoint now) {
  std::vector<CachedRecord> gone = std::move(evicted_);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  evicted_.clear();
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    auto it = records_.find(*by_expiry_.begin()->second);
    gone.push_back(std::move(it->second));
    erase(it);
  }
  // Gone in the order they were first heard, as a scan of the records gave them.
  std::sort(gone.begin(), gone.end(),
            [](const auto& a, const auto& b) { return a.first_heard < b.first_heard; });
  return gone;
}

void RecordCache::forget_interface(std::uint32_t interface_index, TimePoint now) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.interface_index != interface_index) continue;
    it->second.ending = true;
    // Expiry is only brought forward, to `now` at the latest, so an expire at the same instant
    // already takes the record.
    set_expiry(it, std::min(it->second.expires, now));
  }
}

std::vector<CacheQuestion> RecordCache::take_due_requeries(TimePoint now,
                                                           const CacheInterest& interest) {
  std::vector<CacheQuestion> questions;
  for (auto& [key, cached] : records_) {
    if (cached.ending || cached.requeries_done >= kRequeryCount || cached.next_requery > now) {
      continue;
    }
    if (!interest(cached)) continue;
    CacheQuestion question{cached.record.name, cached.record.type};
    // The same name and type may be cached on several interfaces or with different data; one
    // question covers them, yet each record still moves on below.
    const bool asked = std::any_of(questions.begin(), questions.end(), [&](const auto& other) {
      return other.type == question.type && names_equal(other.name, question.name);
    });
    if (!asked) questions.push_back(std::move(question));
    // A record that became interesting late skips the times already past.
    while (cached.requeries_done < kRequeryCount && cached.next_requery <= now) {
      ++cached.requeries_done;
      schedule_requery(cached);
    }
  }
  return questions;
}

std::optional<TimePoint> RecordCache::next_event(const CacheInterest& interest) const {
  // Evicted records are waiting to be reported, so the earliest possible time makes the caller run
  // expire at once.
  if (!evicted_.empty()) return TimePoint::min();
  std::optional<TimePoint> next;
  auto consider = [&next](TimePoint when) {
    if (!next || when < *next) next = when;
  };
  if (!by_expiry_.empty()) consider(by_expiry_.begin()->first);
  for (const auto& [key, cached] : records_) {
    if (!cached.ending && cached.requeries_done < kRequeryCount && interest(cached)) {
      consider(cached.next_requery);
    }
  }
  return next;
}

std::vector<const CachedRecord*> RecordCache::find(std::string_view name,
                                                   std::uint16_t type) const {
  std::vector<const CachedRecord*> found;
  const std::string key_name = name_key(name);
  // Zero class, zero interface and empty data form the lowest key of this name and type. The map
  // orders by interface and data after that, hence the sort below.
  for (auto it = records_.lower_bound(Key{key_name, type, 0, 0, ""}); it != records_.end(); ++it) {
    if (std::get<0>(it->first) != key_name || std::get<1>(it->first) != type) break;
    found.push_back(&it->second);
  }
  std::sort(found.begin(), found.end(), [](const CachedRecord* a, const CachedRecord* b) {
    return a->first_heard < b->first_heard;
  });
  return found;
}

std::vector<ResourceRecord> RecordCache::known_answers(std::string_view name, std::uint16_t type,
                                                       std::uint32_t interface_index,
                                                       TimePoint now) const {
  std::vector<ResourceRecord> answers;
  const std::string key_name = name_key(name);
  // For ANY the walk starts at type zero and runs through each type under the name.
  const std::uint16_t first_type = type == record_type::kAny ? 0 : type;
  for (auto it = records_.lower_bound(Key{key_name, first_type, 0, 0, ""}); it != records_.end();
       ++it) {
    const auto& [record_name, record_type_value, record_class, record_interface, data] = it->first;
    if (record_name != key_name) break;
    if (type != record_type::kAny && record_type_value != type) break;
    const auto& cached = it->second;
    if (record_interface != interface_index || cached.ending) continue;
    const std::uint32_t remaining = cached.remaining_ttl(now);
    // Exactly half is not enough: with a TTL of 120 s, 61 s left is listed and 60 s is not.
    if (remaining <= cached.record.ttl / 2) continue;
    ResourceRecord answer = cached.record;
    answer.ttl = remaining;
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace orb::mesh::mdns
