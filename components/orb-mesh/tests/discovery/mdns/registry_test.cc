// What the registry says for our own services, with time passed in: the records, the
// probe and announcement schedule, answers to each kind of query, goodbyes, and
// conflicts with other hosts.
#include "discovery/mdns/registry.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orb::mesh::mdns {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Drives a Registry without sockets, threads or a real clock: a test hands it interfaces,
// services, queries and time stamps, and compares the messages it gives back. Times are offsets
// from kStart, so the schedule can be pinned down to the millisecond. Small builders make the
// input, while describe and summary turn records and messages into lines of text that can be
// compared whole. RegistryTest holds the one registry that the steps of a test share, so their
// order matters: a service must be added and due called through its probes and announcements
// before queries get answers.
const TimePoint kStart = TimePoint() + std::chrono::hours(1);
// The instance label and service type that service() passes in, joined into one name. The registry
// matches names without regard to letter case, as the DEV-A queries and removal below rely on.
const std::string kInstance = "dev-a._veltrino._tcp.local.";

// Subnets stay empty because the registry tests here pass interface indexes and never ask whether
// a sender is on the link. The default link-local address carries scope 3; the expected AAAA
// records show plain fe80::1, since a scope means nothing to another host.
InterfaceInfo lan(std::uint32_t index = 3,
                  std::vector<const char*> addresses = {"198.18.0.11", "fd00::11", "fe80::1%3"}) {
  InterfaceInfo interface {
    index, "lan" + std::to_string(index), {}, {}
  };
  for (const auto* address : addresses)
    interface.addresses.push_back(make_address(address));
  return interface;
}

// With auto_addresses true and an empty address list, the host's A and AAAA records come from
// whichever interface the records are made for. Passing other TXT pairs gives a new description
// under the same name, which is how the tests re-register.
ServiceInfo service(std::vector<std::pair<std::string, std::string>> txt = {{"id", "a"},
                                                                            {"name", "Alpha"}}) {
  auto info = service_info_build("_veltrino._tcp.local.", "dev-a", "dev-a.local.", {}, true, 40000,
                                 std::move(txt));
  EXPECT_TRUE(info.has_value());
  return *info;
}

// A type without a case falls through to its number, so an unexpected record still shows up
// readably in a failed comparison.
std::string type_name(std::uint16_t type) {
  switch (type) {
    case record_type::kA:
      return "A";
    case record_type::kPtr:
      return "PTR";
    case record_type::kTxt:
      return "TXT";
    case record_type::kAaaa:
      return "AAAA";
    case record_type::kSrv:
      return "SRV";
    case record_type::kNsec:
      return "NSEC";
    case record_type::kAny:
      return "ANY";
  }
  return std::to_string(type);
}

std::string describe(const ResourceRecord& record) {
  std::ostringstream out;
  out << record.name << " " << type_name(record.type) << " " << record.ttl
      << (record.cache_flush ? " flush" : "");
  std::visit(
      [&out](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, PtrData>) out << " " << data.target;
        if constexpr (std::is_same_v<T, SrvData>) {
          out << " " << data.priority << " " << data.weight << " " << data.port << " "
              << data.target;
        }
        if constexpr (std::is_same_v<T, TxtData>) {
          for (const auto& entry : data.entries)
            out << " " << entry;
        }
        if constexpr (std::is_same_v<T, AData>) out << " " << data.address.to_string();
        if constexpr (std::is_same_v<T, AaaaData>) out << " " << data.address.to_string();
        // The next name equals the record's own name in the expected lines, which is how mDNS uses
        // NSEC: it lists the types that exist for the name and so denies the others.
        if constexpr (std::is_same_v<T, NsecData>) {
          out << " " << data.next_name;
          for (auto type : data.types)
            out << " " << type_name(type);
        }
      },
      record.data);
  return out.str();
}

// Keeps the order of the records, so comparing the result also checks the order in which the
// registry emits them.
std::vector<std::string> describe(const std::vector<ResourceRecord>& records) {
  std::vector<std::string> lines;
  for (const auto& record : records)
    lines.push_back(describe(record));
  return lines;
}

// "multicast 3 response: <answers> | <additionals>" or "... query: <questions> | <authorities>"
std::string summary(const OutgoingMessage& outgoing) {
  std::ostringstream out;
  // A unicast message is identified by its destination and a multicast one by its interface index,
  // so a test that expects the wrong kind of delivery fails on the first word.
  if (outgoing.unicast_to) {
    out << "unicast " << outgoing.unicast_to->address().to_string() << ":"
        << outgoing.unicast_to->port();
  } else {
    out << "multicast " << outgoing.interface_index;
  }
  const auto& message = outgoing.message;
  if (message.header.is_response()) {
    out << " response";
    // Multicast responses carry id 0 and print none; a legacy reply repeats the querier's id, so
    // there it becomes part of the text.
    if (message.header.id != 0) out << " id " << message.header.id;
    for (const auto& question : message.questions) {
      out << " ?" << question.name << " " << type_name(question.type);
    }
    out << ":";
    for (const auto& record : message.answers)
      out << " " << record.name << " " << type_name(record.type);
    out << " |";
    for (const auto& record : message.additionals) {
      out << " " << record.name << " " << type_name(record.type);
    }
  } else {
    out << " query:";
    for (const auto& question : message.questions) {
      out << " " << question.name << " " << type_name(question.type)
          << (question.unicast_response ? " QU" : "");
    }
    // Authorities are only counted here. They hold the records a probe proposes, and the count is
    // enough to tell whether one is absent.
    out << " | " << message.authorities.size() << " authorities";
  }
  return out.str();
}

std::vector<std::string> summaries(const std::vector<OutgoingMessage>& messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages)
    lines.push_back(summary(message));
  return lines;
}

// The header keeps its defaults, which make the message a standard query. Records passed as known
// go into the answer section, where a querier lists what it already holds so that responders can
// leave it out.
DnsMessage query(std::vector<Question> questions, std::vector<ResourceRecord> known = {}) {
  DnsMessage message;
  message.questions = std::move(questions);
  message.answers = std::move(known);
  return message;
}

// Setting unicast marks the question QU, asking for the answer to be sent straight to the querier
// instead of to the group.
Question ask(std::string name, std::uint16_t type, bool unicast = false) {
  return {std::move(name), type, record_class::kIn, unicast};
}

// Source port 5353 marks a full mDNS querier. The same address with another port is treated as a
// legacy resolver and answered quite differently.
const udp::endpoint kPeer(make_address("198.18.0.12"), 5353);

// Both names that must be unique are probed with type ANY. The five authorities match the SRV, the
// TXT, one A and two AAAA records that service() and lan() give; the shared PTR records need no
// probe.
const std::string kProbe =
    "multicast 3 query: dev-a._veltrino._tcp.local. ANY dev-a.local. ANY | 5 authorities";
// Form of the first probe, whose questions ask for unicast replies; the second and third use
// kProbe.
const std::string kProbeQu =
    "multicast 3 query: dev-a._veltrino._tcp.local. ANY QU dev-a.local. ANY QU | 5 authorities";
// Seven answers, shared PTR records first, with the two NSEC records as additionals.
const std::string kAnnouncement =
    "multicast 3 response: _veltrino._tcp.local. PTR _services._dns-sd._udp.local. PTR "
    "dev-a._veltrino._tcp.local. SRV dev-a._veltrino._tcp.local. TXT dev-a.local. A "
    "dev-a.local. AAAA dev-a.local. AAAA | dev-a._veltrino._tcp.local. NSEC dev-a.local. NSEC";

// Fixture with one interface, index 3, set before a service is added. Calls must pass times that
// do not run backwards, since due hands out what has fallen due and moves the schedule on.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { registry.set_interfaces({lan()}, kStart); }

  std::vector<std::string> due(Duration at) { return summaries(registry.due(kStart + at)); }

  // Registered, probed and announced by `at`.
  void announced(Duration at = 3s) {
    registry.add(service(), kStart);
    for (Duration step = 0ms; step <= at; step += 250ms)
      registry.due(kStart + step);
  }

  // Returns only what is sent at once. Delayed answers stay inside the registry and come out of a
  // later due call. The query is taken as arriving on interface 3.
  std::vector<std::string> answer(DnsMessage message, Duration at, udp::endpoint from = kPeer) {
    return summaries(registry.answer(message, 3, from, kStart + at));
  }

  // Host records live 120 s and PTR records 4500 s. The random source is fixed at 0, which puts
  // random delays at their lower end: the first probe leaves at 0 ms and shared answers wait 20
  // ms.
  Registry registry{5353, RecordTtls{120, 4500}, [] { return 0.0; }};
};

// PTR records take the second TTL and carry no flush bit, because other hosts may hold records
// under the same name. The remaining ones belong to this host alone, take the first TTL and tell
// listeners to replace what they had.
TEST(ServiceRecords, AreTheInstancesAndTheHostsRecordsOnTheInterface) {
  EXPECT_EQ(describe(service_records(service(), lan(), RecordTtls{120, 4500})),
            (std::vector<std::string>{
                "_veltrino._tcp.local. PTR 4500 dev-a._veltrino._tcp.local.",
                "_services._dns-sd._udp.local. PTR 4500 _veltrino._tcp.local.",
                "dev-a._veltrino._tcp.local. SRV 120 flush 0 0 40000 dev-a.local.",
                "dev-a._veltrino._tcp.local. TXT 120 flush id=a name=Alpha",
                "dev-a.local. A 120 flush 198.18.0.11",
                "dev-a.local. AAAA 120 flush fd00::11",
                "dev-a.local. AAAA 120 flush fe80::1",
                "dev-a._veltrino._tcp.local. NSEC 120 flush dev-a._veltrino._tcp.local. TXT SRV",
                "dev-a.local. NSEC 120 flush dev-a.local. A AAAA",
            }));

  // Loopback is never answered; an interface with IPv4 alone has no AAAA.
  const auto v4_only = describe(
      service_records(service({}), lan(4, {"127.0.0.1", "198.18.0.11", "::1"}), RecordTtls{5, 7}));
  // TTLs 5 and 7 differ so that a swap of the two would show. The loopback addresses leave no
  // trace, and the host's NSEC lists A alone, matching the one address record that remains.
  EXPECT_EQ(v4_only,
            (std::vector<std::string>{
                "_veltrino._tcp.local. PTR 7 dev-a._veltrino._tcp.local.",
                "_services._dns-sd._udp.local. PTR 7 _veltrino._tcp.local.",
                "dev-a._veltrino._tcp.local. SRV 5 flush 0 0 40000 dev-a.local.",
                "dev-a._veltrino._tcp.local. TXT 5 flush",
                "dev-a.local. A 5 flush 198.18.0.11",
                "dev-a._veltrino._tcp.local. NSEC 5 flush dev-a._veltrino._tcp.local. TXT SRV",
                "dev-a.local. NSEC 5 flush dev-a.local. A",
            }));

  // With auto_addresses off, the service's own list replaces the interface's addresses.
  auto fixed = service();
  fixed.auto_addresses = false;
  fixed.addresses = {make_address("10.1.2.3")};
  const auto records = describe(service_records(fixed, lan(), RecordTtls{120, 4500}));
  // The prefix "dev-a.local. A" matches A and AAAA lines alike, so a count of 1 proves that none
  // of the three interface addresses slipped in beside the fixed one.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& line) { return line.starts_with("dev-a.local. A"); }),
            1);
  EXPECT_NE(std::find(records.begin(), records.end(), "dev-a.local. A 120 flush 10.1.2.3"),
            records.end());
}

// The steps at 249, 749 and 1749 ms check that nothing leaves a millisecond early. Announcements
// start 250 ms after the third probe and then follow a second apart.
TEST_F(RegistryTest, ProbesThreeTimesThenAnnouncesThreeTimes) {
  registry.add(service(), kStart);
  const struct {
    Duration at;
    std::vector<std::string> sent;
  } steps[] = {
      {0ms, {kProbeQu}},
      {249ms, {}},
      {250ms, {kProbe}},
      {500ms, {kProbe}},
      {749ms, {}},
      {750ms, {kAnnouncement}},
      {1749ms, {}},
      {1750ms, {kAnnouncement}},
      {2750ms, {kAnnouncement}},
      {10s, {}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(due(step.at), step.sent) << step.at.count();
  }
  // No wakeup means no timed work is left, so whoever drives the registry need not call due again
  // until something changes.
  EXPECT_EQ(registry.next_wakeup(), std::nullopt);
}

// Until probing has shown that the name is free, answering for it would claim it too early. That
// is why records_on is empty as well, even though the service is registered.
TEST_F(RegistryTest, NothingIsAnsweredWhileProbing) {
  registry.add(service(), kStart);
  registry.due(kStart);
  EXPECT_TRUE(answer(query({ask(kInstance, record_type::kSrv)}), 10ms).empty());
  EXPECT_TRUE(registry.records_on(3).empty());
}

// A name already held, or given up no more than ten seconds ago, skips the probes, so a changed
// description reaches peers without the 750 ms that probing costs.
TEST_F(RegistryTest, ANameOfOursAgainIsAnnouncedWithoutProbing) {
  announced();
  // Registered: the new description goes out at once.
  registry.add(service({{"id", "a"}, {"name", "Beta"}}), kStart + 4s);
  EXPECT_EQ(due(4s), std::vector<std::string>{kAnnouncement});

  // The result has three forms: no value for an unknown name, an empty list when nothing had been
  // announced, and otherwise the goodbye messages, here one for the single interface.
  const auto goodbyes = registry.remove(kInstance, kStart + 5s);
  ASSERT_TRUE(goodbyes.has_value());
  ASSERT_EQ(goodbyes->size(), 1u);
  // TTL 0 tells peers to drop a record. The service enumeration PTR stays out because other
  // instances or hosts may still offer that type.
  EXPECT_EQ(describe(goodbyes->at(0).message.answers),
            (std::vector<std::string>{
                "_veltrino._tcp.local. PTR 0 dev-a._veltrino._tcp.local.",
                "dev-a._veltrino._tcp.local. SRV 0 0 0 40000 dev-a.local.",
                "dev-a._veltrino._tcp.local. TXT 0 id=a name=Beta",
                "dev-a.local. A 0 198.18.0.11",
                "dev-a.local. AAAA 0 fd00::11",
                "dev-a.local. AAAA 0 fe80::1",
                "dev-a._veltrino._tcp.local. NSEC 0 dev-a._veltrino._tcp.local. TXT SRV",
                "dev-a.local. NSEC 0 dev-a.local. A AAAA",
            }))
      << "everything but the service enumeration, without cache flush";
  EXPECT_FALSE(registry.registered(kInstance));
  EXPECT_EQ(registry.remove(kInstance, kStart + 5s), std::nullopt);

  // Unregistered within ten seconds: still ours.
  registry.add(service(), kStart + 15s);
  // Removed at 5 s and added at 15 s is exactly ten seconds, which still counts as ours.
  EXPECT_EQ(due(15s), std::vector<std::string>{kAnnouncement});
  registry.remove(kInstance, kStart + 16s);
  // Longer ago: probed like a new name.
  registry.add(service(), kStart + 26s + 1ms);
  // Removed at 16 s and added at 26.001 s is one millisecond over the limit, so the first probe
  // goes out again.
  EXPECT_EQ(due(26s + 1ms), std::vector<std::string>{kProbeQu});
  // Unregistered before it was ever announced: nothing to take back.
  const auto unannounced = registry.remove("DEV-A._veltrino._tcp.local.", kStart + 27s);
  ASSERT_TRUE(unannounced.has_value());
  EXPECT_TRUE(unannounced->empty());
}

// Two services share dev-a.local. here. Taking the host's addresses back with the first one would
// leave the second without a reachable host, so the goodbye covers just the removed instance's
// four records.
TEST_F(RegistryTest, GoodbyeKeepsTheHostWhileAnotherServiceNamesIt) {
  announced();
  auto other = service_info_build("_other._udp.local.", "dev-a", "dev-a.local.", {}, true, 9, {});
  ASSERT_TRUE(other.has_value());
  registry.add(*other, kStart + 4s);
  // The second service is new and goes through its own probes and announcements; the loop carries
  // it far enough for remove_all to have something to take back.
  for (Duration step = 4s; step <= 8s; step += 250ms)
    registry.due(kStart + step);
  const auto goodbyes = registry.remove(kInstance, kStart + 9s);
  ASSERT_TRUE(goodbyes.has_value());
  EXPECT_EQ(describe(goodbyes->at(0).message.answers),
            (std::vector<std::string>{
                "_veltrino._tcp.local. PTR 0 dev-a._veltrino._tcp.local.",
                "dev-a._veltrino._tcp.local. SRV 0 0 0 40000 dev-a.local.",
                "dev-a._veltrino._tcp.local. TXT 0 id=a name=Alpha",
                "dev-a._veltrino._tcp.local. NSEC 0 dev-a._veltrino._tcp.local. TXT SRV",
            }));
  const auto rest = registry.remove_all(kStart + 10s);
  ASSERT_EQ(rest.size(), 1u);
  // Eight are the PTR, SRV and TXT, three addresses and two NSEC records: now that no service
  // names the host, its records go too.
  EXPECT_EQ(rest[0].message.answers.size(), 8u);
  EXPECT_TRUE(registry.records_on(3).empty());
}

// Each case asks at the same moment, 10 s, and an answer is not held back because an earlier case
// just multicast the same record. The known-answer limit is half the real TTL: of 120 s, a known
// 60 suppresses the answer and a known 59 does not. Different data never suppresses it.
TEST_F(RegistryTest, AnswersEachKindOfQuery) {
  announced();
  const std::string host_additionals =
      "dev-a.local. A dev-a.local. AAAA dev-a.local. AAAA dev-a.local. NSEC";
  const struct {
    const char* what;
    DnsMessage query;
    std::vector<std::string> sent;
  } cases[] = {
      {"SRV, answered at once with the host's addresses",
       query({ask(kInstance, record_type::kSrv)}),
       {"multicast 3 response: dev-a._veltrino._tcp.local. SRV | " + host_additionals}},
      {"A, with the other family and the NSEC",
       query({ask("DEV-A.local.", record_type::kA)}),
       {"multicast 3 response: dev-a.local. A | dev-a.local. AAAA dev-a.local. AAAA "
        "dev-a.local. NSEC"}},
      {"ANY of the instance",
       query({ask(kInstance, record_type::kAny)}),
       {"multicast 3 response: dev-a._veltrino._tcp.local. SRV dev-a._veltrino._tcp.local. TXT | " +
        host_additionals}},
      {"a type the instance does not have: its NSEC",
       query({ask(kInstance, record_type::kA)}),
       {"multicast 3 response: | dev-a._veltrino._tcp.local. NSEC"}},
      {"another host's name", query({ask("dev-b.local.", record_type::kA)}), {}},
      {"a class other than IN or ANY",
       query({Question{kInstance, record_type::kSrv, 3, false}}),
       {}},
      {"SRV already known with more than half its TTL",
       query({ask(kInstance, record_type::kSrv)},
             {{kInstance, record_type::kSrv, record_class::kIn, true, 60,
               SrvData{0, 0, 40000, "dev-a.local."}}}),
       {}},
      {"SRV known with less than half its TTL",
       query({ask(kInstance, record_type::kSrv)},
             {{kInstance, record_type::kSrv, record_class::kIn, true, 59,
               SrvData{0, 0, 40000, "dev-a.local."}}}),
       {"multicast 3 response: dev-a._veltrino._tcp.local. SRV | " + host_additionals}},
      {"SRV known with other data",
       query({ask(kInstance, record_type::kSrv)}, {{kInstance, record_type::kSrv, record_class::kIn,
                                                    true, 120, SrvData{0, 0, 1, "dev-a.local."}}}),
       {"multicast 3 response: dev-a._veltrino._tcp.local. SRV | " + host_additionals}},
      {"the service enumeration, shared, so delayed",
       query({ask("_services._dns-sd._udp.local.", record_type::kPtr)}),
       {}},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(answer(test_case.query, 10s), test_case.sent) << test_case.what;
  }

  // The question itself would be answered, so silence here comes from the header alone: first
  // another opcode, then the response flag.
  DnsMessage not_a_query = query({ask(kInstance, record_type::kSrv)});
  not_a_query.header.flags = 0x2000;  // opcode 4
  EXPECT_TRUE(answer(not_a_query, 10s).empty());
  not_a_query.header.flags = DnsHeader::kResponse;
  EXPECT_TRUE(answer(not_a_query, 10s).empty());
  EXPECT_TRUE(
      summaries(registry.answer(query({ask(kInstance, record_type::kSrv)}), 9, kPeer, kStart + 10s))
          .empty())
      << "an interface that is not ours";
}

// Several hosts can answer a PTR question, so each waits a random time to avoid all replying at
// once, and questions that come in during the wait share one message.
TEST_F(RegistryTest, SharedAnswersWaitAndAreGathered) {
  announced();
  EXPECT_TRUE(answer(query({ask("_veltrino._tcp.local.", record_type::kPtr)}), 10s).empty());
  EXPECT_TRUE(
      answer(query({ask("_services._dns-sd._udp.local.", record_type::kPtr)}), 10s + 5ms).empty());
  // The wait runs from the first question, 10 s plus 20 ms. The second question, 5 ms later, joins
  // it without pushing it back.
  EXPECT_EQ(registry.next_wakeup(), kStart + 10s + 20ms);
  EXPECT_TRUE(due(10s + 19ms).empty());
  // The additionals spare the querier further questions: SRV and TXT for the instance, then the
  // host's addresses.
  EXPECT_EQ(
      due(10s + 20ms),
      std::vector<std::string>{
          "multicast 3 response: _veltrino._tcp.local. PTR _services._dns-sd._udp.local. PTR | "
          "dev-a._veltrino._tcp.local. SRV dev-a._veltrino._tcp.local. TXT "
          "dev-a._veltrino._tcp.local. NSEC dev-a.local. A dev-a.local. AAAA "
          "dev-a.local. AAAA dev-a.local. NSEC"});
  EXPECT_TRUE(due(11s).empty());

  // A PTR the querier holds already is left out when the answer is made.
  answer(query({ask("_veltrino._tcp.local.", record_type::kPtr)},
               {{"_veltrino._tcp.local.", record_type::kPtr, record_class::kIn, false, 4000,
                 PtrData{kInstance}}}),
         20s);
  // The querier's copy has 4000 of 4500 s left, more than half, so no message is made at all.
  EXPECT_TRUE(due(21s).empty());

  // With 0.999 the wait comes close to the upper end of its 20 to 120 ms range: 20 + 0.999 × 100 =
  // 119.9 ms, inside the bounds checked below.
  Registry late_random(5353, RecordTtls{120, 4500}, [] { return 0.999; });
  late_random.set_interfaces({lan()}, kStart);
  late_random.add(service(), kStart);
  // Probes and announcements have to be finished first, or the next wakeup could belong to them
  // instead of to the delayed answer.
  for (Duration step = 0ms; step <= 4s; step += 250ms)
    late_random.due(kStart + step);
  late_random.answer(query({ask("_veltrino._tcp.local.", record_type::kPtr)}), 3, kPeer,
                     kStart + 10s);
  const auto next = late_random.next_wakeup();
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, kStart + 10s + 119ms);
  EXPECT_LE(*next, kStart + 10s + 120ms);
}

// A unicast reply is seen by one host only, so the registry multicasts instead once a quarter of
// the record's TTL, 30 s of 120, has passed since the link last heard it.
TEST_F(RegistryTest, UnicastQuestionsGetUnicastAnswersWhenTheLinkHeardThemRecently) {
  announced();  // the last announcement went out at 2.75 s
  const auto qu = query({ask(kInstance, record_type::kSrv, true)});
  // 10 s is 7.25 s after the last announcement, well within the 30 s.
  EXPECT_EQ(answer(qu, 10s), std::vector<std::string>{"unicast 198.18.0.12:5353 response: "
                                                      "dev-a._veltrino._tcp.local. SRV | "
                                                      "dev-a.local. A dev-a.local. AAAA "
                                                      "dev-a.local. AAAA dev-a.local. NSEC"});
  // A quarter of the TTL later the link should hear it again.
  EXPECT_EQ(answer(qu, 33s),
            std::vector<std::string>{"multicast 3 response: dev-a._veltrino._tcp.local. SRV | "
                                     "dev-a.local. A dev-a.local. AAAA dev-a.local. AAAA "
                                     "dev-a.local. NSEC"});
  // The multicast at 33 s restarted the quarter. The unicast reply at 10 s had not, or 33 s would
  // have been only 23 s into it.
  EXPECT_EQ(answer(qu, 34s).at(0).substr(0, 7), "unicast");
}

// A resolver sending from a port other than 5353 does plain DNS, so its reply goes to that port at
// once, without the wait for shared answers, and repeats its id and question. 0x4242 prints as
// 16962.
TEST_F(RegistryTest, LegacyQueriesGetAPlainUnicastReply) {
  announced();
  auto legacy = query({ask("_veltrino._tcp.local.", record_type::kPtr, true)});
  legacy.header.id = 0x4242;
  const udp::endpoint resolver(make_address("198.18.0.12"), 40123);
  const auto replies = registry.answer(legacy, 3, resolver, kStart + 10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(summary(replies[0]),
            "unicast 198.18.0.12:40123 response id 16962 ?_veltrino._tcp.local. PTR: "
            "_veltrino._tcp.local. PTR | dev-a._veltrino._tcp.local. SRV "
            "dev-a._veltrino._tcp.local. TXT dev-a._veltrino._tcp.local. NSEC dev-a.local. A "
            "dev-a.local. AAAA dev-a.local. AAAA dev-a.local. NSEC");
  // The unicast bit is an mDNS extension that plain DNS would read as part of the class, so the
  // echoed question has it cleared. The flush bit below is dropped for the same reason.
  EXPECT_FALSE(replies[0].message.questions[0].unicast_response);
  for (const auto* section : {&replies[0].message.answers, &replies[0].message.additionals}) {
    for (const auto& record : *section) {
      // Such a resolver hears no goodbyes, so a short TTL limits how long it can keep stale data.
      EXPECT_LE(record.ttl, 10u) << describe(record);
      EXPECT_FALSE(record.cache_flush) << describe(record);
    }
  }
}

// A conflict is a live record under a unique name of ours with data we do not have. Conflicts are
// found right after add, without waiting for the probes.
TEST_F(RegistryTest, OtherHostsAnsweringForOurNamesAreConflictsOncePerName) {
  registry.add(service(), kStart);
  auto response_with = [](std::vector<ResourceRecord> records) {
    DnsMessage message;
    message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
    message.answers = std::move(records);
    return message;
  };
  // Port 1 and target dev-b.local. both differ from what service() registers, so this SRV cannot
  // be taken for our own.
  const ResourceRecord other_srv{
      kInstance, record_type::kSrv, record_class::kIn, true, 120, SrvData{0, 0, 1, "dev-b.local."}};
  const ResourceRecord other_address{"dev-a.local.",
                                     record_type::kA,
                                     record_class::kIn,
                                     true,
                                     120,
                                     AData{boost::asio::ip::make_address_v4("198.18.0.99")}};
  // The data still differs, but TTL 0 withdraws a record instead of claiming the name, so it is no
  // conflict.
  ResourceRecord goodbye = other_srv;
  goodbye.ttl = 0;

  EXPECT_TRUE(registry.conflicts(response_with(service_records(service(), lan(), {}))).empty())
      << "hearing ourselves";
  EXPECT_TRUE(registry.conflicts(response_with({goodbye})).empty());
  // Names come back once each, in the order of the answers.
  EXPECT_EQ(registry.conflicts(response_with({other_srv, other_address})),
            (std::vector<std::string>{kInstance, "dev-a.local."}));
  EXPECT_TRUE(registry.conflicts(response_with({other_srv})).empty()) << "reported once";
  // Adding the service again clears what was already reported, so a conflict that persists is
  // reported anew.
  registry.add(service({{"id", "a"}}), kStart + 1s);
  EXPECT_EQ(registry.conflicts(response_with({other_srv})), std::vector<std::string>{kInstance})
      << "a new description starts afresh";
}

// The host's names are already established, so a new link gets the three announcements without
// probes. Interface 3 did not change and stays silent, hence one message per step.
TEST_F(RegistryTest, NewInterfacesAndNewAddressesAreAnnouncedOn) {
  announced();
  registry.set_interfaces({lan(), lan(5, {"198.18.1.5"})}, kStart + 5s);
  const auto sent = due(5s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("multicast 5 response:")) << sent[0];
  EXPECT_EQ(due(6s).size(), 1u);
  EXPECT_EQ(due(7s).size(), 1u);
  EXPECT_TRUE(due(8s).empty());

  // The index stays 5 and only the address changes, which is enough to announce there again so
  // that peers replace the old address.
  registry.set_interfaces({lan(), lan(5, {"198.18.1.6"})}, kStart + 9s);
  const auto moved = registry.due(kStart + 9s);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].interface_index, 5u);
  const auto lines = describe(moved[0].message.answers);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dev-a.local. A 120 flush 198.18.1.6"),
            lines.end());

  // Without this call a second announcement would follow at 10 s, one second after the first;
  // removing the interface drops what was still scheduled on it.
  registry.set_interfaces({lan()}, kStart + 9s + 500ms);
  EXPECT_TRUE(due(10s).empty()) << "gone interfaces are not announced on";
  EXPECT_TRUE(registry.records_on(5).empty());
}

}  // namespace
}  // namespace orb::mesh::mdns
