// The browsing half of the responder: which service types are browsed, which instances
// of them the cache holds, and what to report and ask about as records come and go.
// An instance is found when a PTR of its type names it, resolved when its SRV, its TXT
// and at least one address of the SRV target are all in the cache, and removed when
// its PTR or its last SRV is gone. A resolved instance is reported again for every
// packet that refreshes or changes one of those records (once per packet), so a live
// peer keeps being resolved at each re-query.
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

  // A response heard on an interface: its answers and additionals go into the cache.
  std::vector<BrowseEvent> on_response(const DnsMessage& response, std::uint32_t interface_index,
                                       TimePoint now);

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
    // Found and not removed since: what a reader has been told.
    bool present = false;
    // What was last reported resolved; none while not resolved.
    std::optional<ResolvedService> resolved;
    // The next query for missing records, while something is missing.
    std::optional<TimePoint> next_missing_query;
    Duration missing_interval = timing::kFirstQueryInterval;
  };

  std::optional<ResolvedService> resolve(const Instance& instance) const;
  std::optional<std::string> current_target(const Instance& instance) const;
  bool interesting(const CachedRecord& cached) const;
  bool has_ptr(const Instance& instance) const;
  void track(const std::string& type_key, const std::string& fullname, TimePoint now,
             std::vector<BrowseEvent>& events);
  // Reports a change in what an instance resolves to. With `refreshed` (a packet
  // brought its records) a resolved instance is reported even when nothing changed.
  void report(Instance& instance, bool refreshed, TimePoint now, std::vector<BrowseEvent>& events);
  void remove(Instance& instance, std::vector<BrowseEvent>& events);

  RecordCache cache_;
  std::map<std::string, BrowsedType> types_;   // by name key
  std::map<std::string, Instance> instances_;  // by name key of the full name
};

// The TXT entries of a record as a browse reports them: "key=value" split at the first
// "=", a bare key with an empty value, keys and values that are not UTF-8 text and
// entries without a key left out, the first entry of a key kept.
std::map<std::string, std::string> txt_entries_to_map(const std::vector<std::string>& entries);

}  // namespace orb::mesh::mdns
