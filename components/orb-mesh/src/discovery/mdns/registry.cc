/*
 * Keeps the registered mDNS services and decides which probes, announcements, answers and goodbyes
 * to send, and when. It does no network I/O: methods take the current time and return messages for
 * the caller to send. A new service is probed, then announced on each interface, and is left out
 * of answers while it probes. Records are not stored but derived from the service and the
 * interface whenever they are needed. Shared answers and timed work wait until due() is called,
 * and next_wakeup() tells when that should be. Multicast times are remembered per interface, so
 * that a later query can be answered by unicast.
 */
#include "discovery/mdns/registry.h"

#include <algorithm>

namespace orb::mesh::mdns {
namespace {

// Builds a byte key from name, type, class and data. TTL and cache_flush are left out on purpose,
// so a querier's copy with a partly expired TTL still matches ours. Type and class take two bytes
// each, high byte first: type 33 becomes 0, 33.
std::string record_identity(const ResourceRecord& record) {
  std::string identity = name_key(record.name);
  identity.push_back('\0');
  identity.push_back(static_cast<char>(record.type >> 8));
  identity.push_back(static_cast<char>(record.type));
  identity.push_back(static_cast<char>(record.rrclass >> 8));
  identity.push_back(static_cast<char>(record.rrclass));
  identity.append(record_data_key(record.data));
  return identity;
}

// Keeps the first of two records with equal identity, so an earlier TTL and flush flag win. Order
// of insertion is preserved.
void add_unique(std::vector<ResourceRecord>& records, const ResourceRecord& record) {
  const std::string identity = record_identity(record);
  const bool present = std::any_of(records.begin(), records.end(), [&](const auto& other) {
    return record_identity(other) == identity;
  });
  if (!present) records.push_back(record);
}

bool contains_record(const std::vector<ResourceRecord>& records, const ResourceRecord& record) {
  const std::string identity = record_identity(record);
  return std::any_of(records.begin(), records.end(),
                     [&](const auto& other) { return record_identity(other) == identity; });
}

// With auto_addresses off, the configured list is used as it is on each interface. With it on, the
// answer depends on the interface, which is why records are built per interface.
std::vector<boost::asio::ip::address> answered_addresses(const ServiceInfo& info,
                                                         const InterfaceInfo& on) {
  if (!info.auto_addresses) return info.addresses;
  std::vector<boost::asio::ip::address> addresses;
  for (const auto& address : on.addresses) {
    if (address.is_loopback() || address.is_unspecified()) continue;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) continue;
    addresses.push_back(address);
  }
  return addresses;
}

bool is_host_record(const ResourceRecord& record, const ServiceInfo& info) {
  return names_equal(record.name, info.host_name);
}

}  // namespace

// Builds the full record set of one service as seen on one interface. Probes, announcements,
// answers, goodbyes and the conflict check all draw on it, so a change here reaches all of them.
std::vector<ResourceRecord> service_records(const ServiceInfo& info, const InterfaceInfo& on,
                                            const RecordTtls& ttls) {
  const std::string fullname = info.fullname();
  std::vector<ResourceRecord> records;
  // `unique` sets two things at once: the cache_flush flag and the choice of TTL. Other methods
  // rely on this and read cache_flush to tell unique records from shared ones.
  auto record = [&](std::string name, std::uint16_t type, bool unique, RecordData data) {
    records.push_back({std::move(name), type, record_class::kIn, unique,
                       unique ? ttls.host_s : ttls.ptr_s, std::move(data)});
  };
  record(info.service_type, record_type::kPtr, false, PtrData{fullname});
  record(std::string(kServiceEnumerationName), record_type::kPtr, false,
         PtrData{info.service_type});
  record(fullname, record_type::kSrv, true, SrvData{0, 0, info.port, info.host_name});
  TxtData txt;
  for (const auto& [key, value] : info.txt)
    txt.entries.push_back(key + "=" + value);
  record(fullname, record_type::kTxt, true, std::move(txt));

  bool any_v4 = false;
  bool any_v6 = false;
  std::vector<ResourceRecord> v6_records;
  for (const auto& address : answered_addresses(info, on)) {
    if (address.is_v4()) {
      any_v4 = true;
      record(info.host_name, record_type::kA, true, AData{address.to_v4()});
    } else {
      any_v6 = true;
      auto v6 = address.to_v6();
      // The scope only has meaning on this host. Clearing it can make two entries equal, hence
      // add_unique below.
      v6.scope_id(0);
      v6_records.push_back(
          {info.host_name, record_type::kAaaa, record_class::kIn, true, ttls.host_s, AaaaData{v6}});
    }
  }
  for (auto& v6 : v6_records)
    add_unique(records, v6);

  record(fullname, record_type::kNsec, true,
         NsecData{fullname, {record_type::kTxt, record_type::kSrv}});
  // The NSEC lists just the address types present, which tells a querier that the others do not
  // exist. A host with only IPv4 addresses lists A alone; one with no address gets an empty list.
  std::vector<std::uint16_t> host_types;
  if (any_v4) host_types.push_back(record_type::kA);
  if (any_v6) host_types.push_back(record_type::kAaaa);
  record(info.host_name, record_type::kNsec, true, NsecData{info.host_name, host_types});
  return records;
}

Registry::Registry(std::uint16_t mdns_port, RecordTtls ttls, RandomUnit random)
    : mdns_port_(mdns_port), ttls_(ttls), random_(std::move(random)) {}

// The pointer refers into interfaces_ and is valid only until set_interfaces() replaces that list.
const InterfaceInfo* Registry::find_interface(std::uint32_t interface_index) const {
  for (const auto& interface : interfaces_) {
    if (interface.index == interface_index) return &interface;
  }
  return nullptr;
}

Registry::Registration* Registry::find(std::string_view fullname) {
  auto found = registrations_.find(name_key(fullname));
  return found == registrations_.end() ? nullptr : &found->second;
}

const Registry::Registration* Registry::find(std::string_view fullname) const {
  auto found = registrations_.find(name_key(fullname));
  return found == registrations_.end() ? nullptr : &found->second;
}

bool Registry::registered(std::string_view fullname) const {
  return find(fullname) != nullptr;
}

// Ends probing and restarts the announcement count on each current interface, with the first one
// due at once. With no interfaces nothing is scheduled; set_interfaces() then adds an entry when
// one appears.
void Registry::announce_everywhere(Registration& registration, TimePoint now) {
  registration.probing = false;
  registration.announcing.clear();
  for (const auto& interface : interfaces_)
    registration.announcing[interface.index] = {0, now};
}

// Compares the new list with the old one, so interfaces_ must not be replaced before both loops
// have run. A change in subnets alone is stored but starts no announcement.
void Registry::set_interfaces(std::vector<InterfaceInfo> interfaces, TimePoint now) {
  for (const auto& interface : interfaces) {
    const auto* before = find_interface(interface.index);
    const bool is_new = before == nullptr;
    const bool addresses_changed = !is_new && before->addresses != interface.addresses;
    if (!is_new && !addresses_changed) continue;
    for (auto& [key, registration] : registrations_) {
      // A probing service needs no entry yet: announce_everywhere() covers all interfaces once
      // probing ends.
      if (registration.probing) continue;
      // A service with fixed addresses has the same records after an address change, so only a new
      // interface concerns it.
      if (is_new || registration.info.auto_addresses) {
        registration.announcing[interface.index] = {0, now};
      }
    }
  }
  for (const auto& interface : interfaces_) {
    const bool kept = std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& other) {
      return other.index == interface.index;
    });
    if (kept) continue;
    // due() walks only interfaces_, so an entry left for a vanished interface would never advance,
    // and next_wakeup() would keep returning its past time.
    for (auto& [key, registration] : registrations_)
      registration.announcing.erase(interface.index);
    pending_.erase(interface.index);
    // If the interface returns, its link starts with no multicast history, so answers are not sent
    // by unicast on the strength of old sends.
    multicast_at_.erase(interface.index);
  }
  interfaces_ = std::move(interfaces);
}

// Registers a service or updates the one with the same full name. An update to an announced
// service is announced again without probing; one still probing keeps its probe count and schedule
// and uses the new data from then on.
void Registry::add(const ServiceInfo& info, TimePoint now) {
  const std::string key = name_key(info.fullname());
  auto existing = registrations_.find(key);
  if (existing != registrations_.end()) {
    auto& registration = existing->second;
    registration.info = info;
    registration.fullname = info.fullname();
    // Lets a conflict that was already reported be reported again for the new data.
    registration.reported_conflicts.clear();
    if (!registration.probing) announce_everywhere(registration, now);
    return;
  }
  Registration registration;
  registration.info = info;
  registration.fullname = info.fullname();
  auto unregistered = unregistered_at_.find(key);
  // A name given up within kRecentlyUnregistered, limit included, goes straight to announcing.
  // Otherwise the first probe waits for a random part of kProbeFirstDelayMax, so hosts starting
  // together do not all probe at once.
  if (unregistered != unregistered_at_.end() &&
      now - unregistered->second <= timing::kRecentlyUnregistered) {
    announce_everywhere(registration, now);
  } else {
    registration.probing = true;
    registration.next_probe = time_after(now, timing::kProbeFirstDelayMax, random_());
  }
  if (unregistered != unregistered_at_.end()) unregistered_at_.erase(unregistered);
  registrations_.emplace(key, std::move(registration));
}

// Builds one message per interface that repeats the service's records with TTL 0, which tells
// caches to drop them. `registration` must be the element inside registrations_, not a copy,
// because the host check below excludes it by address. A probing service yields nothing, as it was
// never announced.
std::vector<OutgoingMessage> Registry::goodbyes(const Registration& registration) const {
  std::vector<OutgoingMessage> messages;
  if (registration.probing) return messages;
  // Host records stay while another announced service still names the host.
  const bool host_shared =
      std::any_of(registrations_.begin(), registrations_.end(), [&](const auto& entry) {
        const auto& other = entry.second;
        return &other != &registration && !other.probing &&
               names_equal(other.info.host_name, registration.info.host_name);
      });
  for (const auto& interface : interfaces_) {
    DnsMessage message;
    message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
    for (auto record : service_records(registration.info, interface, ttls_)) {
      // The enumeration record names only the service type, which other services may still offer,
      // so it is not withdrawn.
      if (names_equal(record.name, kServiceEnumerationName)) continue;
      if (host_shared && is_host_record(record, registration.info)) continue;
      record.ttl = 0;
      record.cache_flush = false;
      message.answers.push_back(std::move(record));
    }
    messages.push_back({interface.index, std::nullopt, std::move(message)});
  }
  return messages;
}

// Returns nullopt for an unknown name, but an empty list for a service that was still probing.
std::optional<std::vector<OutgoingMessage>> Registry::remove(std::string_view fullname,
                                                             TimePoint now) {
  auto found = registrations_.find(name_key(fullname));
  if (found == registrations_.end()) return std::nullopt;
  // Must run before the erase, since it reads the entry and compares it with the others.
  auto messages = goodbyes(found->second);
  unregistered_at_[found->first] = now;
  registrations_.erase(found);
  // Forget names that can no longer skip probing.
  std::erase_if(unregistered_at_, [now](const auto& entry) {
    return now - entry.second > timing::kRecentlyUnregistered;
  });
  return messages;
}

std::vector<OutgoingMessage> Registry::remove_all(TimePoint now) {
  std::vector<OutgoingMessage> messages;
  while (!registrations_.empty()) {
    // The argument views a string inside the entry being removed; remove() uses it only for the
    // lookup, before erasing. Host records are held back while another announced service names the
    // same host, so they go out with the last one.
    auto removed = remove(registrations_.begin()->second.fullname, now);
    if (removed) messages.insert(messages.end(), removed->begin(), removed->end());
  }
  // Delayed answers would find no records any more.
  pending_.clear();
  return messages;
}

// Collects the records that may be claimed on one interface, skipping services still probing
// because their names are not yet settled. Services on the same host yield equal address records,
// which add_unique merges. An unknown index gives an empty list.
std::vector<ResourceRecord> Registry::records_on(std::uint32_t interface_index) const {
  std::vector<ResourceRecord> records;
  const auto* interface = find_interface(interface_index);
  if (interface == nullptr) return records;
  for (const auto& [key, registration] : registrations_) {
    if (registration.probing) continue;
    for (const auto& record : service_records(registration.info, *interface, ttls_)) {
      add_unique(records, record);
    }
  }
  return records;
}

// Works in a fixed order: match the questions, drop what the querier knows, then add related
// records. Since extras are chosen after suppression, a suppressed record brings none along. The
// result can have additionals but no answers, when only NSEC records apply.
Registry::Answer Registry::build_answer(const std::vector<Question>& questions,
                                        const std::vector<ResourceRecord>& known_answers,
                                        const InterfaceInfo& on) const {
  const auto ours = records_on(on.index);
  Answer answer;
  auto ours_named = [&](std::string_view name, std::uint16_t type) {
    std::vector<ResourceRecord> found;
    for (const auto& record : ours) {
      if (record.type == type && names_equal(record.name, name)) found.push_back(record);
    }
    return found;
  };

  std::vector<ResourceRecord> negative;  // NSEC for names of ours without the type asked
  for (const auto& question : questions) {
    if (question.qclass != record_class::kIn && question.qclass != record_class::kAny) continue;
    bool name_is_ours = false;
    bool matched = false;
    for (const auto& record : ours) {
      if (!names_equal(record.name, question.name)) continue;
      name_is_ours = true;
      // A query for any type does not return NSEC as an answer. If NSEC is all a name has, as for
      // a host without addresses, the name counts as unmatched and the NSEC goes out as a negative
      // reply.
      const bool wanted = question.type == record.type ||
                          (question.type == record_type::kAny && record.type != record_type::kNsec);
      if (!wanted) continue;
      matched = true;
      add_unique(answer.answers, record);
    }
    if (name_is_ours && !matched) {
      for (const auto& nsec : ours_named(question.name, record_type::kNsec))
        add_unique(negative, nsec);
    }
  }

  // Known-answer suppression: the querier already holds these with at least half
  // their TTL left.
  std::erase_if(answer.answers, [&](const ResourceRecord& record) {
    const std::string identity = record_identity(record);
    return std::any_of(known_answers.begin(), known_answers.end(), [&](const auto& known) {
      // A record with TTL 120 is suppressed by a known copy at 60 or more, but not at 59.
      return known.ttl >= record.ttl / 2 && record_identity(known) == identity;
    });
  });

  std::vector<ResourceRecord> additionals = negative;
  auto add_host = [&](std::string_view host) {
    for (auto type : {record_type::kA, record_type::kAaaa, record_type::kNsec}) {
      for (const auto& record : ours_named(host, type))
        add_unique(additionals, record);
    }
  };
  // Follows what a querier would ask next: a PTR brings the instance's SRV, TXT and NSEC and then
  // its host's addresses, an SRV brings the host's addresses, and an address brings the host's
  // other addresses and NSEC.
  for (const auto& record : answer.answers) {
    if (const auto* ptr = std::get_if<PtrData>(&record.data)) {
      for (auto type : {record_type::kSrv, record_type::kTxt, record_type::kNsec}) {
        for (const auto& extra : ours_named(ptr->target, type))
          add_unique(additionals, extra);
      }
      for (const auto& srv : ours_named(ptr->target, record_type::kSrv)) {
        add_host(std::get<SrvData>(srv.data).target);
      }
    } else if (const auto* srv = std::get_if<SrvData>(&record.data)) {
      add_host(srv->target);
    } else if (record.type == record_type::kA || record.type == record_type::kAaaa) {
      add_host(record.name);
    }
  }
  // Related records can already be answers, for example when both PTR and SRV were asked, and each
  // should appear once.
  for (const auto& record : additionals) {
    if (!contains_record(answer.answers, record)) answer.additionals.push_back(record);
  }
  return answer;
}

DnsMessage Registry::response(Answer answer) const {
  DnsMessage message;
  message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
  message.answers = std::move(answer.answers);
  message.additionals = std::move(answer.additionals);
  return message;
}

// Stamps each record with its latest multicast time on this interface. To be called for multicast
// sends only, as a unicast reply does not refresh the link's caches.
void Registry::note_multicast(std::uint32_t interface_index,
                              const std::vector<ResourceRecord>& records, TimePoint now) {
  auto& sent = multicast_at_[interface_index];
  for (const auto& record : records)
    sent[record_identity(record)] = now;
}

// True only if all the records went out recently; a single stale or unsent one gives false. An
// empty list gives true once the interface has any history.
bool Registry::recently_multicast(std::uint32_t interface_index,
                                  const std::vector<ResourceRecord>& records, TimePoint now) const {
  auto on_interface = multicast_at_.find(interface_index);
  if (on_interface == multicast_at_.end()) return false;
  return std::all_of(records.begin(), records.end(), [&](const ResourceRecord& record) {
    auto sent = on_interface->second.find(record_identity(record));
    // Within a quarter of its TTL the link's caches hold it still.
    return sent != on_interface->second.end() &&
           now - sent->second < std::chrono::seconds(record.ttl) / 4;
  });
}

// Chooses between four outcomes: a plain DNS reply, a unicast reply, an immediate multicast, or a
// delayed multicast. In the delayed case the returned list is empty and the answer comes out of
// due(), so the caller has to look at next_wakeup() again after this call.
std::vector<OutgoingMessage> Registry::answer(const DnsMessage& query,
                                              std::uint32_t interface_index,
                                              const boost::asio::ip::udp::endpoint& source,
                                              TimePoint now) {
  std::vector<OutgoingMessage> messages;
  if (query.header.is_response() || query.header.opcode() != 0 || query.header.rcode() != 0) {
    return messages;
  }
  const auto* interface = find_interface(interface_index);
  if (interface == nullptr) return messages;

  if (source.port() != mdns_port_) {
    // A plain DNS resolver asking the group: it wants one unicast reply in plain DNS
    // terms, and will not keep what it learns for long.
    auto answer = build_answer(query.questions, {}, *interface);
    // A plain resolver gets no reply made of NSEC alone, unlike the multicast path below.
    if (answer.answers.empty()) return messages;
    auto reply = response(std::move(answer));
    // The resolver matches the reply to its request by id and question, so both are echoed.
    reply.header.id = query.header.id;
    reply.questions = query.questions;
    for (auto& question : reply.questions)
      question.unicast_response = false;
    for (auto* section : {&reply.answers, &reply.additionals}) {
      for (auto& record : *section) {
        record.ttl = std::min(record.ttl, timing::kLegacyTtlMax);
        // In plain DNS this bit is part of the class field, and the record's class would be
        // misread.
        record.cache_flush = false;
      }
    }
    messages.push_back({interface_index, source, std::move(reply)});
    return messages;
  }

  auto answer = build_answer(query.questions, query.answers, *interface);
  if (answer.answers.empty() && answer.additionals.empty()) return messages;

  const bool unicast_asked =
      std::any_of(query.questions.begin(), query.questions.end(),
                  [](const Question& question) { return question.unicast_response; });
  // Unicast is used only while the link's caches are still fresh; otherwise the answer is
  // multicast so that they are refreshed too.
  if (unicast_asked && recently_multicast(interface_index, answer.answers, now)) {
    messages.push_back({interface_index, source, response(std::move(answer))});
    return messages;
  }

  // One shared record is enough to delay the whole answer. A reply holding only NSEC additionals
  // has no shared answers and goes out at once.
  const bool shared = std::any_of(answer.answers.begin(), answer.answers.end(),
                                  [](const ResourceRecord& record) { return !record.cache_flush; });
  if (!shared) {
    // Must come before the next line, which moves the answer away.
    note_multicast(interface_index, answer.answers, now);
    messages.push_back({interface_index, std::nullopt, response(std::move(answer))});
    return messages;
  }
  // Several hosts may hold a shared record: a random delay spreads their answers, and
  // lets this one answer several queries at once.
  const auto delay =
      timing::kSharedAnswerDelayMin +
      std::chrono::duration_cast<Duration>(
          (timing::kSharedAnswerDelayMax - timing::kSharedAnswerDelayMin) * random_());
  auto [pending, added] = pending_.try_emplace(interface_index);
  // The send time can only move earlier. With a send pending in 60 ms, a new delay of 40 ms brings
  // it forward to 40, while one of 80 ms leaves it.
  if (added || now + delay < pending->second.send_at) pending->second.send_at = now + delay;
  for (const auto& question : query.questions)
    pending->second.questions.push_back(question);
  for (const auto& known : query.answers)
    pending->second.known_answers.push_back(known);
  return messages;
}

// Returns names of ours for which another responder gave different data. Each registration reports
// a name once until add() updates it, so two services sharing a host name can each contribute that
// name to the result. Probing services are checked too, and nothing but the set of reported names
// changes.
std::vector<std::string> Registry::conflicts(const DnsMessage& response) {
  std::vector<std::string> names;
  auto claim = [&](Registration& registration, const std::string& name) {
    if (registration.reported_conflicts.insert(name_key(name)).second) names.push_back(name);
  };
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& record : *section) {
      // TTL 0 is a goodbye: the sender is giving the record up, not claiming it.
      if (record.ttl == 0) continue;
      for (auto& [key, registration] : registrations_) {
        const auto& info = registration.info;
        const bool instance_record =
            (record.type == record_type::kSrv || record.type == record_type::kTxt) &&
            names_equal(record.name, registration.fullname);
        const bool host_record =
            (record.type == record_type::kA || record.type == record_type::kAaaa) &&
            names_equal(record.name, info.host_name);
        if (!instance_record && !host_record) continue;
        // What we say for this name and type on any interface is not a conflict: the
        // same host may hear itself on several links.
        bool ours = false;
        // Data is compared across all interfaces, as an address announced on one link may be heard
        // on another.
        for (const auto& interface : interfaces_) {
          for (const auto& mine : service_records(info, interface, ttls_)) {
            if (mine.type == record.type && names_equal(mine.name, record.name) &&
                record_data_key(mine.data) == record_data_key(record.data)) {
              ours = true;
            }
          }
        }
        // Without interfaces there is nothing to compare with, and even our own records would look
        // foreign.
        if (!ours && !interfaces_.empty()) claim(registration, record.name);
      }
    }
  }
  return names;
}

// Does all the work whose time has come, in the order probes, announcements, delayed answers. A
// service that finishes probing here is announced in the same call. Each item advances at most one
// step per call and is rescheduled from `now`, so a late call does not send a burst to catch up.
std::vector<OutgoingMessage> Registry::due(TimePoint now) {
  std::vector<OutgoingMessage> messages;

  std::vector<Registration*> probing_now;
  for (auto& [key, registration] : registrations_) {
    if (!registration.probing || registration.next_probe > now) continue;
    // The interval after the last probe is also waited out, leaving time for objections. With a
    // count of 3, three due times send probes and the fourth starts announcing.
    if (registration.probes_sent < timing::kProbeCount) {
      probing_now.push_back(&registration);
      ++registration.probes_sent;
      registration.next_probe = now + timing::kProbeInterval;
    } else {
      announce_everywhere(registration, now);
    }
  }
  if (!probing_now.empty()) {
    for (const auto& interface : interfaces_) {
      DnsMessage probe;
      for (const auto* registration : probing_now) {
        // The first probe asks for unicast answers; later ones are multicast answered.
        const bool unicast = registration->probes_sent == 1;
        const std::string& fullname = registration->fullname;
        const std::string& host = registration->info.host_name;
        for (const auto* name : {&fullname, &host}) {
          // Services on the same host share one question for it; the first service in the loop
          // decides its unicast flag.
          const bool asked = std::any_of(probe.questions.begin(), probe.questions.end(),
                                         [&](const auto& q) { return names_equal(q.name, *name); });
          if (!asked)
            probe.questions.push_back({*name, record_type::kAny, record_class::kIn, unicast});
        }
        for (const auto& record : service_records(registration->info, interface, ttls_)) {
          // The authority section carries the unique records we intend to claim, so that hosts
          // probing for the same name at once can compare. Shared records need no claim.
          if (record.cache_flush && record.type != record_type::kNsec) {
            add_unique(probe.authorities, record);
          }
        }
      }
      messages.push_back({interface.index, std::nullopt, std::move(probe)});
    }
  }

  for (const auto& interface : interfaces_) {
    DnsMessage announcement;
    announcement.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
    std::vector<ResourceRecord> nsec;
    for (auto& [key, registration] : registrations_) {
      auto progress = registration.announcing.find(interface.index);
      if (progress == registration.announcing.end() || progress->second.next > now) continue;
      for (const auto& record : service_records(registration.info, interface, ttls_)) {
        // NSEC records are collected apart and travel as additionals.
        add_unique(record.type == record_type::kNsec ? nsec : announcement.answers, record);
      }
      // Dropping the entry after the last announcement also ends its wakeups.
      if (++progress->second.sent >= timing::kAnnouncementCount) {
        registration.announcing.erase(progress);
      } else {
        progress->second.next = now + timing::kAnnouncementInterval;
      }
    }
    if (announcement.answers.empty()) continue;
    announcement.additionals = std::move(nsec);
    // Record the send before the message is moved, so that queries soon after can be answered by
    // unicast.
    note_multicast(interface.index, announcement.answers, now);
    messages.push_back({interface.index, std::nullopt, std::move(announcement)});
  }

  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.send_at > now) {
      ++it;
      continue;
    }
    const auto* interface = find_interface(it->first);
    if (interface != nullptr) {
      // The answer is built only now, from all the questions merged since the first one, so it
      // reflects the services registered at this moment. A service removed during the delay is no
      // longer answered for.
      auto answer = build_answer(it->second.questions, it->second.known_answers, *interface);
      if (!answer.answers.empty() || !answer.additionals.empty()) {
        note_multicast(it->first, answer.answers, now);
        messages.push_back({it->first, std::nullopt, response(std::move(answer))});
      }
    }
    // Erased even if nothing was sent or the interface is gone; erase returns the next entry, so
    // the loop does not advance by itself here.
    it = pending_.erase(it);
  }
  return messages;
}

// Returns the earliest time among the things due() acts on: probes, announcements and delayed
// answers. The result may already lie in the past, meaning due() should run now; nullopt means
// nothing is scheduled. Any new kind of timed work in due() has to be considered here as well, or
// it would wait for an unrelated wakeup.
std::optional<TimePoint> Registry::next_wakeup() const {
  std::optional<TimePoint> next;
  auto consider = [&next](TimePoint when) {
    if (!next || when < *next) next = when;
  };
  for (const auto& [key, registration] : registrations_) {
    if (registration.probing) consider(registration.next_probe);
    for (const auto& [index, progress] : registration.announcing)
      consider(progress.next);
  }
  for (const auto& [index, pending] : pending_)
    consider(pending.send_at);
  return next;
}

}  // namespace orb::mesh::mdns
