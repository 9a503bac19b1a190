// The records this host has heard answered on its links, kept until their TTL runs out,
// with the times at which to ask for them again before they do (at 80, 85, 90 and 95 %
// of the TTL, each plus up to 2 % at random so that hosts sharing a record do not ask
// at the same instant). A goodbye (TTL 0) or an answer that flushes older records of
// its name and type does not remove a record at once: it goes a second later unless a
// fresh copy arrives first, so that an instance re-registered straight after its
// goodbye is never seen gone.
//
// Records are kept per interface, since what one link says says nothing about
// another. One sender's share of the cache is bounded, so a host that answers with
// thousands of records cannot push out what everyone else said: its records beyond
// the share are refused. Pure: time comes in as a value, so expiry and re-query scheduling are
// tested without waiting.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/mdns/types.h"
#include "orb/mesh/discovery/mdns/dns_message.h"

namespace orb::mesh::mdns {

struct CachedRecord {
  ResourceRecord record;  // as last heard; `ttl` is the TTL it came with
  std::uint32_t interface_index = 0;
  TimePoint received;
  TimePoint expires;
  // Said goodbye or flushed: goes at `expires` and is not asked for again.
  bool ending = false;
  int requeries_done = 0;
  TimePoint next_requery;
  std::uint64_t first_heard = 0;  // orders records by when they first came
  boost::asio::ip::address source;  // the sender it was last heard from

  // Whole seconds of TTL left at `now`.
  std::uint32_t remaining_ttl(TimePoint now) const;
};

// Which records the caller still cares about; only those are asked for again.
using CacheInterest = std::function<bool(const CachedRecord&)>;

// A name and type to ask about.
struct CacheQuestion {
  std::string name;
  std::uint16_t type = 0;
  friend bool operator==(const CacheQuestion&, const CacheQuestion&) = default;
};

class RecordCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr int kRequeryCount = 4;
  // A few services' worth of records (each about ten: PTRs, SRV, TXT, addresses, NSECs).
  static constexpr std::size_t kRecordsPerSource = 64;

  // `jitter` gives the random part of each re-query time.
  explicit RecordCache(RandomUnit jitter, std::size_t capacity = kDefaultCapacity);
  // The expiry index points into the records, so a copy would point into the original.
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;
  RecordCache(RecordCache&&) = default;
  RecordCache& operator=(RecordCache&&) = default;

  // The answer and additional records of one response heard on `interface_index`.
  // When full, the record closest to expiry makes room for a new one. New records
  // from a `source` already holding kRecordsPerSource are refused: how many were.
  std::size_t receive(std::span<const ResourceRecord> records, std::uint32_t interface_index,
                      TimePoint now, const boost::asio::ip::address& source = {});

  // Removes and returns the records whose time is up.
  std::vector<CachedRecord> expire(TimePoint now);

  // Records of an interface that went away end now: the next expire returns them.
  void forget_interface(std::uint32_t interface_index, TimePoint now);

  // The name and type of each record of interest whose re-query time has come (each
  // pair once), moving those records on to their next re-query time.
  std::vector<CacheQuestion> take_due_requeries(TimePoint now, const CacheInterest& interest);

  // When expire or take_due_requeries next has something to do.
  std::optional<TimePoint> next_event(const CacheInterest& interest) const;

  // Every record of this name and type, on any interface, first heard first.
  std::vector<const CachedRecord*> find(std::string_view name, std::uint16_t type) const;

  // Records of this name and type (ANY: every type) on the interface that may go into
  // a query as known answers: not ending and with more than half their TTL left, with
  // the TTL they have left.
  std::vector<ResourceRecord> known_answers(std::string_view name, std::uint16_t type,
                                            std::uint32_t interface_index, TimePoint now) const;

  std::size_t size() const { return records_.size(); }

 private:
  // name key, type, class, interface, data key
  using Key = std::tuple<std::string, std::uint16_t, std::uint16_t, std::uint32_t, std::string>;

  using Records = std::map<Key, CachedRecord>;

  void schedule_requery(CachedRecord& cached);
  void make_room();
  // Every change of a record's `expires` or `source` goes through these, so the
  // expiry index and the per-sender counts stay in step with the records.
  void set_expiry(Records::iterator it, TimePoint expires);
  void set_source(Records::iterator it, const boost::asio::ip::address& source);
  Records::iterator erase(Records::iterator it);

  RandomUnit jitter_;
  std::size_t capacity_;
  std::uint64_t next_order_ = 0;
  Records records_;
  // Soonest expiry first: eviction and expiry take from the front.
  std::set<std::pair<TimePoint, const Key*>> by_expiry_;
  std::map<boost::asio::ip::address, std::size_t> per_source_;
  // Pushed out to make room; the next expire hands them back with the rest.
  std::vector<CachedRecord> evicted_;
};

}  // namespace orb::mesh::mdns
