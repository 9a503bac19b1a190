// The browsing half of the responder: which service types are browsed, which instances
// of them the cache holds, and what to report and ask about as records come and go.
// An instance is found when a PTR of its type names it, resolved when its SRV, its TXT
// and at least one address of the SRV target are all in the cache, and removed when
// its PTR or its last SRV is gone. A resolved instance is reported again when what it
// resolves to changes, and when a packet refreshes its records at least half an SRV
// lifetime (and at least a second) after it was last reported, so a live peer keeps
// being resolved at its re-queries while a host repeating itself is not echoed. An
// instance that said goodbye and answers again is reported again too.
//
// What one sender may plant is bounded: instances it names beyond kInstancesPerSource,
// or beyond kInstancesTotal in all, are refused (with their SRV and TXT of the same
// packet), as are its records beyond the cache's share per sender. Work per packet
// follows what the packet holds: instances are found by name and by SRV target.
//
// Questions come out in three kinds: the browse query for each type (at once, then
// after 1 s, 2 s, 4 s, ... up to an hour), re-queries the cache schedules for records
// of interest, and queries for what a found instance still lacks (SRV and TXT of the
// instance, A and AAAA of its host; again after 1 s, 2 s, ... up to a minute while
// something is missing).
//
// Pure: time comes in as a value and nothing is sent from here.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/mdns/cache.h"
#include "discovery/mdns/types.h"
#include "orb/mesh/discovery/mdns/browse_event.h"
#include "orb/mesh/discovery/mdns/dns_message.h"

namespace orb::mesh::mdns {

class Browser {
 public:
  explicit Browser(RandomUnit jitter);

  // Starts browsing `service_type` (a name ending in "."): the events a new reader of
  // the type starts with (SearchStarted, then what the cache already knows). Browsing
  // a type again only replays.
  std::vector<BrowseEvent> start(const std::string& service_type, TimePoint now);
  // Stops browsing a type; its instances are forgotten without events.
  void stop(const std::string& service_type);
  bool browsing(const std::string& service_type) const;

  static constexpr std::size_t kInstancesPerSource = 4;
  static constexpr std::size_t kInstancesTotal = 256;

  // A response heard on an interface from `source`: its answers and additionals go
  // into the cache.
  std::vector<BrowseEvent> on_response(const DnsMessage& response, std::uint32_t interface_index,
                                       TimePoint now, const boost::asio::ip::address& source = {});

  // What the last responses had refused, by which bound; taking it resets it.
  enum class Bound { kInstancesPerSource, kInstancesTotal, kRecordsPerSource };
  struct Refusal {
    Bound bound;
    std::size_t limit = 0;
    boost::asio::ip::address source;
    std::size_t refused = 0;
  };
  std::vector<Refusal> take_refusals();

  // The links changed: ask for every browsed type again, as when browsing started.
  void restart_queries(TimePoint now);
  // An interface went away: what was heard on it ends (reported by the next tick).
  void forget_interface(std::uint32_t interface_index, TimePoint now);

  struct TickResult {
    std::vector<BrowseEvent> events;
    std::vector<Question> questions;  // to ask on every interface
  };
  // Expires records and collects the questions whose time has come.
  TickResult tick(TimePoint now);

  std::optional<TimePoint> next_wakeup() const;

  // A query for `questions` as sent on one interface: with the cache's known answers.
  DnsMessage query(const std::vector<Question>& questions, std::uint32_t interface_index,
                   TimePoint now) const;

  const RecordCache& cache() const { return cache_; }

 private:
  struct BrowsedType {
    std::string service_type;
    TimePoint next_query;
    Duration interval{};
  };
  struct Instance {
    std::string type_key;
    std::string fullname;
    boost::asio::ip::address source;  // of the PTR that named it first
    // The name key of the SRV target the index files it under; empty for none.
    std::string target_key;
    // Found and not removed since: what a reader has been told.
    bool present = false;
    // What was last reported resolved; none while not resolved.
    std::optional<ResolvedService> resolved;
    TimePoint reported_at;
    // Said goodbye since the last report: coming back is news even when nothing
    // else changed (the host restarted, and its peers may have let go of it).
    bool said_goodbye = false;
    // The next query for missing records, while something is missing.
    std::optional<TimePoint> next_missing_query;
    Duration missing_interval = timing::kFirstQueryInterval;
  };

  std::optional<ResolvedService> resolve(const Instance& instance) const;
  std::optional<std::string> current_target(const Instance& instance) const;
  bool interesting(const CachedRecord& cached) const;
  bool has_ptr(const Instance& instance) const;
  // False when a bound refuses the instance.
  bool track(const std::string& type_key, const std::string& fullname,
             const boost::asio::ip::address& source, TimePoint now,
             std::vector<BrowseEvent>& events);
  // Files the instance under its current SRV target.
  void retarget(const std::string& key, Instance& instance);
  void forget(std::map<std::string, Instance>::iterator it);
  void refuse(Bound bound, std::size_t limit, const boost::asio::ip::address& source,
              std::size_t count);
  // Reports a change in what an instance resolves to. With `refreshed` (a packet
  // brought its records) an unchanged instance is reported when its last report is
  // old enough.
  void report(Instance& instance, bool refreshed, TimePoint now, std::vector<BrowseEvent>& events);
  void remove(Instance& instance, std::vector<BrowseEvent>& events);

  RecordCache cache_;
  std::map<std::string, BrowsedType> types_;   // by name key
  std::map<std::string, Instance> instances_;  // by name key of the full name
  // Instance keys by the name key of their SRV target.
  std::map<std::string, std::set<std::string>> by_target_;
  std::map<boost::asio::ip::address, std::size_t> instances_per_source_;
  std::vector<Refusal> refusals_;
};

// The TXT entries of a record as a browse reports them: "key=value" split at the first
// "=", a bare key with an empty value, keys and values that are not UTF-8 text and
// entries without a key left out, the first entry of a key kept.
std::map<std::string, std::string> txt_entries_to_map(const std::vector<std::string>& entries);

}  // namespace orb::mesh::mdns
