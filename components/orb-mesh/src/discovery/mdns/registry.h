// The services this host answers for, and everything said on their behalf: the records
// of each service on each interface, the probes (three, 250 ms apart) before a new name
// is used, the announcements (three, a second apart) once it is, the answers to
// queries, and the goodbyes when a service goes.
//
// A name registered again while it is registered, or within ten seconds of being
// unregistered, is still ours: it is announced at once, without probing, so that an
// instance re-registered with new TXT data never disappears for its peers. Another
// host answering for one of our names with different data is reported as a conflict
// (once per registration and name); the name is kept, since instance names are device
// ids that no other host should hold.
//
// Pure: time and randomness come in from the caller, messages go out as values.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns/types.h"
#include "orb/mesh/discovery/mdns/dns_message.h"
#include "orb/mesh/discovery/mdns/service_info.h"

namespace orb::mesh::mdns {

inline constexpr std::string_view kServiceEnumerationName = "_services._dns-sd._udp.local.";

struct RecordTtls {
  std::uint32_t host_s = 120;
  std::uint32_t ptr_s = 4500;
};

// The records of one service as answered on one interface: the PTR of its type, the
// service-enumeration PTR, SRV, TXT, the host's A and AAAA records (with automatic
// addresses: those of the interface, loopback left out), then the NSEC records of the
// instance and of the host saying which types they have.
std::vector<ResourceRecord> service_records(const ServiceInfo& info, const InterfaceInfo& on,
                                            const RecordTtls& ttls);

class Registry {
 public:
  Registry(std::uint16_t mdns_port, RecordTtls ttls, RandomUnit random);

  // The interfaces answers go out on. Registered services are announced on those that
  // are new or whose addresses changed.
  void set_interfaces(std::vector<InterfaceInfo> interfaces, TimePoint now);

  // Registers a service, or replaces the description of one registered under the
  // same full name.
  void add(const ServiceInfo& info, TimePoint now);
  // The goodbyes for a registered service (none if it was never announced); nullopt
  // when no service has this full name.
  std::optional<std::vector<OutgoingMessage>> remove(std::string_view fullname, TimePoint now);
  // Goodbyes for everything, which is forgotten.
  std::vector<OutgoingMessage> remove_all(TimePoint now);
  bool registered(std::string_view fullname) const;

  // Probes, announcements and delayed answers whose time has come.
  std::vector<OutgoingMessage> due(TimePoint now);
  std::optional<TimePoint> next_wakeup() const;

  // What to answer, right now, to a query heard on an interface from `source`.
  // Answers holding shared records are delayed by 20 to 120 ms and gathered with
  // others due on the same interface; due() sends them.
  std::vector<OutgoingMessage> answer(const DnsMessage& query, std::uint32_t interface_index,
                                      const boost::asio::ip::udp::endpoint& source, TimePoint now);

  // Names of ours that this response gives other data for, each name reported once
  // per registration.
  std::vector<std::string> conflicts(const DnsMessage& response);

  // Every record answered for on an interface (services that are still probing have
  // none), without repeats.
  std::vector<ResourceRecord> records_on(std::uint32_t interface_index) const;

 private:
  struct Announcing {
    int sent = 0;
    TimePoint next;
  };
  struct Registration {
    ServiceInfo info;
    std::string fullname;
    bool probing = true;
    int probes_sent = 0;
    TimePoint next_probe;
    std::map<std::uint32_t, Announcing> announcing;  // by interface
    std::set<std::string> reported_conflicts;
  };
  struct PendingAnswer {
    TimePoint send_at;
    std::vector<Question> questions;
    std::vector<ResourceRecord> known_answers;
  };
  struct Answer {
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
  };

  const InterfaceInfo* find_interface(std::uint32_t interface_index) const;
  Registration* find(std::string_view fullname);
  const Registration* find(std::string_view fullname) const;
  void announce_everywhere(Registration& registration, TimePoint now);
  Answer build_answer(const std::vector<Question>& questions,
                      const std::vector<ResourceRecord>& known_answers,
                      const InterfaceInfo& on) const;
  std::vector<OutgoingMessage> goodbyes(const Registration& registration) const;
  DnsMessage response(Answer answer) const;
  void note_multicast(std::uint32_t interface_index, const std::vector<ResourceRecord>& records,
                      TimePoint now);
  bool recently_multicast(std::uint32_t interface_index, const std::vector<ResourceRecord>& records,
                          TimePoint now) const;

  std::uint16_t mdns_port_;
  RecordTtls ttls_;
  RandomUnit random_;
  std::vector<InterfaceInfo> interfaces_;
  std::map<std::string, Registration> registrations_;  // by name key of the full name
  std::map<std::string, TimePoint> unregistered_at_;   // by name key of the full name
  std::map<std::uint32_t, PendingAnswer> pending_;     // by interface
  // When each record was last multicast on each interface, by record identity.
  std::map<std::uint32_t, std::map<std::string, TimePoint>> multicast_at_;
};

}  // namespace orb::mesh::mdns
