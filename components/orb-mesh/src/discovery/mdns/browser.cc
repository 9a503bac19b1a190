/*
 * Turns received mDNS records into found, resolved and removed events for the browsed service
 * types, and works out which questions to send and when. on_response admits instances named by PTR
 * records, passes the records to the cache and reports the instances they touched. tick expires
 * records, updates the instances that lose them and collects due questions; next_wakeup says when
 * it should run again. Instances, the by_target_ index from SRV host to instances and the counts
 * per source have to change together, which is the work of track, retarget and forget. The current
 * time is passed in by the caller.
 */
#include "discovery/mdns/browser.h"

#include <algorithm>
#include <set>
#include <utility>

#include "orb/proto/utf8.h"

namespace orb::mesh::mdns {
namespace {

// The source is left out, so the same data heard from another sender is no change. Addresses are
// compared in order, which makes the sorting in resolve matter.
bool same_resolution(const ResolvedService& a, const ResolvedService& b) {
  return a.service_type == b.service_type && a.fullname == b.fullname &&
         a.host_name == b.host_name && a.port == b.port && a.txt == b.txt &&
         a.addresses == b.addresses;
}

// Of several copies (one per interface, or an old one on its way out), the one heard
// last is what the host says now.
const CachedRecord* latest_live(const std::vector<const CachedRecord*>& records) {
  const CachedRecord* latest = nullptr;
  for (const auto* cached : records) {
    if (cached->ending) continue;
    // When two copies were received at the same time, the one later in the list wins.
    if (latest == nullptr || cached->received >= latest->received) latest = cached;
  }
  return latest;
}

// Skips a question already listed with the same type and an equal name, so two instances on one
// host lead to a single A question.
void add_question(std::vector<Question>& questions, std::string name, std::uint16_t type) {
  const bool asked = std::any_of(questions.begin(), questions.end(), [&](const Question& other) {
    return other.type == type && names_equal(other.name, name);
  });
  if (!asked) questions.push_back({std::move(name), type, record_class::kIn, false});
}

}  // namespace

// Splits at the first '=', so "a=b=c" gives key "a" with value "b=c", and an entry without '='
// becomes a key with an empty value. Entries with an empty key or invalid UTF-8 are dropped. For a
// repeated key the first entry stays, as emplace does not overwrite.
std::map<std::string, std::string> txt_entries_to_map(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> map;
  for (const auto& entry : entries) {
    const auto equals = entry.find('=');
    std::string key = entry.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    if (key.empty() || !proto::utf8_is_valid(key) || !proto::utf8_is_valid(value)) continue;
    map.emplace(std::move(key), std::move(value));
  }
  return map;
}

Browser::Browser(RandomUnit jitter) : cache_(std::move(jitter)) {}

bool Browser::browsing(const std::string& service_type) const {
  return types_.contains(name_key(service_type));
}

// Browsing a new type first takes in the instances its cached PTR records name, so services
// already heard of are reported without waiting for the network. Starting a type that is already
// browsed leaves its query schedule alone and just replays what is present.
std::vector<BrowseEvent> Browser::start(const std::string& service_type, TimePoint now) {
  const std::string type_key = name_key(service_type);
  std::vector<BrowseEvent> events;
  events.push_back(browse_event::SearchStarted{service_type});
  if (!types_.contains(type_key)) {
    types_.emplace(type_key, BrowsedType{service_type, now, timing::kFirstQueryInterval});
    for (const auto* cached : cache_.find(service_type, record_type::kPtr)) {
      const auto* ptr = std::get_if<PtrData>(&cached->record.data);
      if (ptr == nullptr || cached->ending) continue;
      // Events from track are thrown away here, because the loop further down reports the same
      // instances; passing them on would announce them twice.
      std::vector<BrowseEvent> found;
      if (!track(type_key, ptr->target, cached->source, now, found)) continue;
      const std::string key = name_key(ptr->target);
      auto& instance = instances_.at(key);
      retarget(key, instance);
      instance.resolved = resolve(instance);
      instance.reported_at = now;
      // An instance that did not resolve keeps the query time track gave it, which is now, so the
      // next tick asks for its missing records.
      if (instance.resolved) instance.next_missing_query.reset();
    }
  }
  for (const auto& [key, instance] : instances_) {
    if (instance.type_key != type_key || !instance.present) continue;
    events.push_back(
        browse_event::ServiceFound{types_.at(type_key).service_type, instance.fullname});
    if (instance.resolved) events.push_back(browse_event::ServiceResolved{*instance.resolved});
  }
  return events;
}

// Drops the type and its instances without sending removal events. The cached records stay, and a
// later start can draw on them.
void Browser::stop(const std::string& service_type) {
  const std::string type_key = name_key(service_type);
  types_.erase(type_key);
  for (auto it = instances_.begin(); it != instances_.end();) {
    // The successor is taken first, since forget erases the element and invalidates its iterator.
    auto next = std::next(it);
    if (it->second.type_key == type_key) forget(it);
    it = next;
  }
}

// Moves the instance in by_target_ when its SRV host changes, say from a.local. to b.local., so
// that address records for the new host find it. Without a live SRV record the instance is filed
// under no host.
void Browser::retarget(const std::string& key, Instance& instance) {
  const auto target = current_target(instance);
  std::string target_key = target ? name_key(*target) : std::string();
  if (target_key == instance.target_key) return;
  if (!instance.target_key.empty()) {
    auto filed = by_target_.find(instance.target_key);
    if (filed != by_target_.end()) {
      filed->second.erase(key);
      // Empty sets have to go, because interesting() just checks whether the host is present and
      // would keep its address records being asked for.
      if (filed->second.empty()) by_target_.erase(filed);
    }
  }
  if (!target_key.empty()) by_target_[target_key].insert(key);
  instance.target_key = std::move(target_key);
}

// Takes the instance out of the host index and the source count before erasing it. Skipping the
// index would leave a key there that on_response later looks up with instances_.at, which throws.
void Browser::forget(std::map<std::string, Instance>::iterator it) {
  auto& instance = it->second;
  if (!instance.target_key.empty()) {
    auto filed = by_target_.find(instance.target_key);
    if (filed != by_target_.end()) {
      filed->second.erase(it->first);
      if (filed->second.empty()) by_target_.erase(filed);
    }
  }
  // The decrement happens inside the condition, and a source whose count reaches zero loses its
  // entry, so the map holds just the sources that have instances.
  if (auto held = instances_per_source_.find(instance.source);
      held != instances_per_source_.end() && --held->second == 0) {
    instances_per_source_.erase(held);
  }
  instances_.erase(it);
}

// Adds to an existing entry for the same bound and source, so a sender refused 500 times shows up
// as one refusal with a count of 500 until take_refusals empties the list.
void Browser::refuse(Bound bound, std::size_t limit, const boost::asio::ip::address& source,
                     std::size_t count) {
  for (auto& refusal : refusals_) {
    if (refusal.bound == bound && refusal.source == source) {
      refusal.refused += count;
      return;
    }
  }
  refusals_.push_back({bound, limit, source, count});
}

std::vector<Browser::Refusal> Browser::take_refusals() {
  return std::exchange(refusals_, {});
}

std::optional<std::string> Browser::current_target(const Instance& instance) const {
  const auto* srv = latest_live(cache_.find(instance.fullname, record_type::kSrv));
  if (srv == nullptr) return std::nullopt;
  const auto* data = std::get_if<SrvData>(&srv->record.data);
  if (data == nullptr) return std::nullopt;
  return data->target;
}

// Needs a live SRV record, a live TXT record and at least one address for the SRV host; if one of
// them is missing there is no result. Records on their way out count as missing.
std::optional<ResolvedService> Browser::resolve(const Instance& instance) const {
  const auto* srv_record = latest_live(cache_.find(instance.fullname, record_type::kSrv));
  const auto* txt_record = latest_live(cache_.find(instance.fullname, record_type::kTxt));
  if (srv_record == nullptr || txt_record == nullptr) return std::nullopt;
  const auto* srv = std::get_if<SrvData>(&srv_record->record.data);
  const auto* txt = std::get_if<TxtData>(&txt_record->record.data);
  if (srv == nullptr || txt == nullptr) return std::nullopt;

  ResolvedService resolved;
  resolved.service_type = types_.at(instance.type_key).service_type;
  resolved.fullname = instance.fullname;
  resolved.host_name = srv->target;
  resolved.source = srv_record->source;
  resolved.port = srv->port;
  resolved.txt = txt_entries_to_map(txt->entries);

  auto address_records = cache_.find(srv->target, record_type::kA);
  auto v6_records = cache_.find(srv->target, record_type::kAaaa);
  address_records.insert(address_records.end(), v6_records.begin(), v6_records.end());
  // Merges IPv4 and IPv6 addresses by when they were first heard, instead of listing one family
  // before the other.
  std::sort(address_records.begin(), address_records.end(),
            [](const auto* a, const auto* b) { return a->first_heard < b->first_heard; });
  for (const auto* cached : address_records) {
    if (cached->ending) continue;
    boost::asio::ip::address address;
    if (const auto* a = std::get_if<AData>(&cached->record.data)) {
      address = a->address;
    } else if (const auto* aaaa = std::get_if<AaaaData>(&cached->record.data)) {
      auto v6 = aaaa->address;
      // A link-local address is usable only together with its interface. Heard on interfaces 2 and
      // 3, the same fe80:: address therefore yields two entries, while an ordinary address heard
      // on both is listed once.
      if (v6.is_link_local()) v6.scope_id(cached->interface_index);
      address = v6;
    } else {
      continue;
    }
    if (std::find(resolved.addresses.begin(), resolved.addresses.end(), address) ==
        resolved.addresses.end()) {
      resolved.addresses.push_back(address);
    }
  }
  if (resolved.addresses.empty()) return std::nullopt;
  return resolved;
}

// Copies that are ending still count, unlike in latest_live, so tick does not drop an instance
// while a PTR record for it remains in the cache.
bool Browser::has_ptr(const Instance& instance) const {
  const auto& type = types_.at(instance.type_key).service_type;
  for (const auto* cached : cache_.find(type, record_type::kPtr)) {
    const auto* ptr = std::get_if<PtrData>(&cached->record.data);
    if (ptr != nullptr && names_equal(ptr->target, instance.fullname)) return true;
  }
  return false;
}

// Returns false when a new instance would exceed a bound, which is then noted through refuse.
// Instances already known pass without a check, and those not currently present are announced as
// found.
bool Browser::track(const std::string& type_key, const std::string& fullname,
                    const boost::asio::ip::address& source, TimePoint now,
                    std::vector<BrowseEvent>& events) {
  const std::string key = name_key(fullname);
  auto known = instances_.find(key);
  if (known == instances_.end()) {
    const auto held = instances_per_source_.find(source);
    // The count is taken before adding, so a source may hold exactly kInstancesPerSource instances
    // and the next new one is refused.
    if (held != instances_per_source_.end() && held->second >= kInstancesPerSource) {
      refuse(Bound::kInstancesPerSource, kInstancesPerSource, source, 1);
      return false;
    }
    if (instances_.size() >= kInstancesTotal) {
      refuse(Bound::kInstancesTotal, kInstancesTotal, source, 1);
      return false;
    }
    known = instances_.try_emplace(key).first;
    auto& instance = known->second;
    instance.type_key = type_key;
    instance.fullname = fullname;
    // Must stay as first set, because forget uses it to lower the same count that is raised here.
    instance.source = source;
    instance.next_missing_query = now;
    ++instances_per_source_[source];
  }
  auto& instance = known->second;
  if (!instance.present) {
    instance.present = true;
    events.push_back(
        browse_event::ServiceFound{types_.at(type_key).service_type, instance.fullname});
  }
  return true;
}

// Resolves the instance again and sends an event if the result changed, or if a refresh comes long
// enough after the last report. The host index is updated first, so it follows a new SRV target
// even when no address is known yet.
void Browser::report(Instance& instance, bool refreshed, TimePoint now,
                     std::vector<BrowseEvent>& events) {
  retarget(name_key(instance.fullname), instance);
  auto resolved = resolve(instance);
  if (!resolved) {
    // The old resolution is dropped without an event. A query already scheduled is left as it is,
    // so repeated incomplete reports do not reset its growing interval.
    instance.resolved.reset();
    if (!instance.next_missing_query) {
      instance.next_missing_query = now;
      instance.missing_interval = timing::kFirstQueryInterval;
    }
    return;
  }
  if (!instance.present) {
    instance.present = true;
    events.push_back(browse_event::ServiceFound{resolved->service_type, instance.fullname});
  }
  // After a goodbye even identical data counts as a change, so a service that comes back is
  // reported again.
  const bool changed = !instance.resolved || instance.said_goodbye ||
                       !same_resolution(*instance.resolved, *resolved);
  bool due = false;
  if (refreshed && !changed) {
    const auto* srv = latest_live(cache_.find(instance.fullname, record_type::kSrv));
    // Unchanged data is reported again after half the SRV lifetime, but not sooner than
    // kRefreshReportMin: a TTL of 120 gives 60 seconds, unless that minimum is longer.
    const Duration gap = std::max<Duration>(
        timing::kRefreshReportMin, std::chrono::seconds(srv == nullptr ? 0 : srv->record.ttl) / 2);
    due = now - instance.reported_at >= gap;
  }
  if (changed || due) {
    events.push_back(browse_event::ServiceResolved{*resolved});
    instance.reported_at = now;
    instance.said_goodbye = false;
  }
  instance.resolved = std::move(resolved);
  instance.next_missing_query.reset();
  instance.missing_interval = timing::kFirstQueryInterval;
}

// Sends the event only if the instance was present, so a second call stays silent. The entry
// itself remains in instances_ until forget is called.
void Browser::remove(Instance& instance, std::vector<BrowseEvent>& events) {
  if (instance.present) {
    events.push_back(
        browse_event::ServiceRemoved{types_.at(instance.type_key).service_type, instance.fullname});
  }
  instance.present = false;
  instance.resolved.reset();
}

// PTR records are handled first, whatever their place in the message, so that SRV and TXT records
// listed ahead of them still find their instance.
std::vector<BrowseEvent> Browser::on_response(const DnsMessage& response,
                                              std::uint32_t interface_index, TimePoint now,
                                              const boost::asio::ip::address& source) {
  std::vector<ResourceRecord> records = response.answers;
  records.insert(records.end(), response.additionals.begin(), response.additionals.end());

  std::vector<BrowseEvent> events;
  std::set<std::string> touched;
  std::set<std::string> refused;
  for (const auto& record : records) {
    // A TTL of zero is a goodbye and must not create an instance.
    if (record.ttl == 0 || record.type != record_type::kPtr) continue;
    const auto type = types_.find(name_key(record.name));
    const auto* ptr = std::get_if<PtrData>(&record.data);
    if (type == types_.end() || ptr == nullptr) continue;
    if (track(type->first, ptr->target, source, now, events)) {
      touched.insert(name_key(ptr->target));
    } else {
      refused.insert(name_key(ptr->target));
    }
  }
  // A refused instance's records would only take room from those we follow.
  if (!refused.empty()) {
    // Removes PTR records pointing at a refused instance and the records under its own name.
    // Address records carry the host's name and are not matched by this.
    std::erase_if(records, [&](const ResourceRecord& record) {
      const auto* ptr = std::get_if<PtrData>(&record.data);
      return refused.contains(name_key(record.name)) ||
             (ptr != nullptr && refused.contains(name_key(ptr->target)));
    });
  }
  if (const auto dropped = cache_.receive(records, interface_index, now, source); dropped > 0) {
    refuse(Bound::kRecordsPerSource, RecordCache::kRecordsPerSource, source, dropped);
  }

  for (const auto& record : records) {
    if (record.ttl == 0) {
      const auto* ptr = std::get_if<PtrData>(&record.data);
      const auto named = instances_.find(
          name_key(ptr != nullptr && record.type == record_type::kPtr ? ptr->target : record.name));
      if (named != instances_.end() &&
          (record.type == record_type::kPtr || record.type == record_type::kSrv)) {
        // Only a mark: the removal event comes from tick, once the cache hands out the expired
        // record.
        named->second.said_goodbye = true;
      }
      continue;
    }
    if (record.type == record_type::kSrv || record.type == record_type::kTxt) {
      if (instances_.contains(name_key(record.name))) touched.insert(name_key(record.name));
    } else if (record.type == record_type::kA || record.type == record_type::kAaaa) {
      // Several instances may share a host, so one address record can touch them all. An instance
      // whose SRV record arrives in this same message may not be filed under its host yet, but
      // that SRV record already marks it as touched.
      const auto filed = by_target_.find(name_key(record.name));
      if (filed != by_target_.end()) touched.insert(filed->second.begin(), filed->second.end());
    }
  }
  // Reporting waits until the whole message is cached, and the set holds a key once, so SRV, TXT
  // and address records arriving together give one resolved event instead of several partial
  // steps.
  for (const auto& key : touched)
    report(instances_.at(key), true, now, events);
  return events;
}

// Makes the browse questions due at the next tick and starts their intervals from the shortest
// again.
void Browser::restart_queries(TimePoint now) {
  for (auto& [key, type] : types_) {
    type.next_query = now;
    type.interval = timing::kFirstQueryInterval;
  }
}

void Browser::forget_interface(std::uint32_t interface_index, TimePoint now) {
  cache_.forget_interface(interface_index, now);
}

// Limits repeat questions to browsed types, followed instances and the hosts these point to; other
// cached records simply run out.
bool Browser::interesting(const CachedRecord& cached) const {
  const auto& record = cached.record;
  switch (record.type) {
    case record_type::kPtr:
      return types_.contains(name_key(record.name));
    case record_type::kSrv:
    case record_type::kTxt:
      return instances_.contains(name_key(record.name));
    case record_type::kA:
    case record_type::kAaaa:
      return by_target_.contains(name_key(record.name));
    default:
      return false;
  }
}

// Expiry comes before the questions, so an instance that has just lost a record can have it asked
// for in the same tick.
Browser::TickResult Browser::tick(TimePoint now) {
  TickResult result;
  std::set<std::string> affected;
  for (const auto& gone : cache_.expire(now)) {
    const auto& record = gone.record;
    if (record.type == record_type::kPtr) {
      const auto* ptr = std::get_if<PtrData>(&record.data);
      if (ptr != nullptr && instances_.contains(name_key(ptr->target))) {
        affected.insert(name_key(ptr->target));
      }
    } else if (record.type == record_type::kSrv || record.type == record_type::kTxt) {
      if (instances_.contains(name_key(record.name))) affected.insert(name_key(record.name));
    } else if (record.type == record_type::kA || record.type == record_type::kAaaa) {
      const auto filed = by_target_.find(name_key(record.name));
      if (filed != by_target_.end()) affected.insert(filed->second.begin(), filed->second.end());
    }
  }
  for (const auto& key : affected) {
    auto found = instances_.find(key);
    // The lookup cannot miss: keys were added for existing instances, by_target_ holds no
    // forgotten ones, and the loop erases just the key it is on.
    auto& instance = found->second;
    // Without a PTR record the instance is gone for good, and forgetting it also frees its place
    // in the source's count.
    if (!has_ptr(instance)) {
      remove(instance, result.events);
      forget(found);
      continue;
    }
    // With the PTR record still there, a lost SRV record removes the service for listeners but
    // keeps the instance, so it is asked for again and announced as found when it resolves.
    if (cache_.find(instance.fullname, record_type::kSrv).empty()) {
      retarget(key, instance);
      remove(instance, result.events);
      if (!instance.next_missing_query) {
        instance.next_missing_query = now;
        instance.missing_interval = timing::kFirstQueryInterval;
      }
      continue;
    }
    // Passes false because an expired record is no refresh: an event follows only if what remains
    // resolves differently.
    report(instance, false, now, result.events);
  }

  for (auto& [key, type] : types_) {
    if (type.next_query > now) continue;
    add_question(result.questions, type.service_type, record_type::kPtr);
    // Uses the interval before it is doubled, so the waits run as one, two and four times
    // kFirstQueryInterval and so on, up to kBrowseQueryIntervalMax.
    type.next_query = now + type.interval;
    type.interval = std::min<Duration>(type.interval * 2, timing::kBrowseQueryIntervalMax);
  }
  for (auto& asked : cache_.take_due_requeries(
           now, [this](const CachedRecord& cached) { return interesting(cached); })) {
    add_question(result.questions, std::move(asked.name), asked.type);
  }
  for (auto& [key, instance] : instances_) {
    if (!instance.next_missing_query || *instance.next_missing_query > now) continue;
    if (resolve(instance)) {
      instance.next_missing_query.reset();
      continue;
    }
    const auto target = current_target(instance);
    const bool has_txt = latest_live(cache_.find(instance.fullname, record_type::kTxt)) != nullptr;
    // If either record is missing both are asked for. The address questions need the host name
    // from the SRV record, so without one they wait for a later round.
    if (!target || !has_txt) {
      add_question(result.questions, instance.fullname, record_type::kSrv);
      add_question(result.questions, instance.fullname, record_type::kTxt);
    }
    if (target) {
      add_question(result.questions, *target, record_type::kA);
      add_question(result.questions, *target, record_type::kAaaa);
    }
    instance.next_missing_query = now + instance.missing_interval;
    instance.missing_interval =
        std::min<Duration>(instance.missing_interval * 2, timing::kMissingRecordQueryIntervalMax);
  }
  return result;
}

std::optional<TimePoint> Browser::next_wakeup() const {
  // Uses the same filter as the requeries in tick, so the two agree on which cached records
  // matter. The result is empty when nothing is scheduled.
  std::optional<TimePoint> next =
      cache_.next_event([this](const CachedRecord& cached) { return interesting(cached); });
  auto consider = [&next](TimePoint when) {
    if (!next || when < *next) next = when;
  };
  for (const auto& [key, type] : types_)
    consider(type.next_query);
  for (const auto& [key, instance] : instances_) {
    if (instance.next_missing_query) consider(*instance.next_missing_query);
  }
  return next;
}

// Lists the answers already cached for this interface along with the questions, so that responders
// need not repeat them.
DnsMessage Browser::query(const std::vector<Question>& questions, std::uint32_t interface_index,
                          TimePoint now) const {
  DnsMessage message;
  message.questions = questions;
  for (const auto& question : questions) {
    for (auto& known : cache_.known_answers(question.name, question.type, interface_index, now)) {
      // Two questions can bring up the same record, so name, type and data are compared before it
      // is added.
      const bool listed =
          std::any_of(message.answers.begin(), message.answers.end(), [&](const auto& other) {
            return other.type == known.type && names_equal(other.name, known.name) &&
                   record_data_key(other.data) == record_data_key(known.data);
          });
      if (!listed) message.answers.push_back(std::move(known));
    }
  }
  return message;
}

}  // namespace orb::mesh::mdns
