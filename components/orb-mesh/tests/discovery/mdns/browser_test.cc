// The browser core with time passed in: what a browse reports as a peer's records come,
// refresh, change and go, and what it asks and when.
#include "discovery/mdns/browser.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orb::mesh::mdns {
namespace {

using namespace std::chrono_literals;

// An hour past the default time point, so no instant in these tests equals a default-constructed
// TimePoint.
const TimePoint kStart = TimePoint() + std::chrono::hours(1);
const std::string kType = "_veltrino._tcp.local.";
const std::string kInstance = "dev-a._veltrino._tcp.local.";
const std::string kHost = "dev-a.local.";
constexpr std::uint32_t kLan = 3;

// The PTR is marked false in the fourth field and the records below true: many instances answer
// for one type, so a PTR must not push out the others, while a new SRV, TXT or address set
// replaces the older one of its owner. Its longer lifetime lets a test expire the SRV with the PTR
// still cached.
ResourceRecord ptr(std::uint32_t ttl = 4500, std::string target = kInstance) {
  return {kType, record_type::kPtr, record_class::kIn, false, ttl, PtrData{std::move(target)}};
}
ResourceRecord srv(std::uint32_t ttl = 120, std::uint16_t port = 40000, std::string host = kHost) {
  return {kInstance,
          record_type::kSrv,
          record_class::kIn,
          true,
          ttl,
          SrvData{0, 0, port, std::move(host)}};
}
ResourceRecord txt(std::vector<std::string> entries, std::uint32_t ttl = 120) {
  return {kInstance, record_type::kTxt, record_class::kIn, true, ttl, TxtData{std::move(entries)}};
}
// The host can be changed, so that a test can add addresses that belong to no instance being
// followed.
ResourceRecord a(const char* address, std::uint32_t ttl = 120, std::string host = kHost) {
  return {std::move(host),
          record_type::kA,
          record_class::kIn,
          true,
          ttl,
          AData{boost::asio::ip::make_address_v4(address)}};
}
ResourceRecord aaaa(const char* address, std::uint32_t ttl = 120) {
  return {kHost,
          record_type::kAaaa,
          record_class::kIn,
          true,
          ttl,
          AaaaData{boost::asio::ip::make_address_v6(address)}};
}

// Records may be put in either section. The tests use both, since the browser has to learn the
// same from an additional record as from an answer.
DnsMessage response(std::vector<ResourceRecord> answers,
                    std::vector<ResourceRecord> additionals = {}) {
  DnsMessage message;
  message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
  message.answers = std::move(answers);
  message.additionals = std::move(additionals);
  return message;
}

// One line per event, so a whole sequence compares as text.
std::string describe(const BrowseEvent& event) {
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        std::ostringstream out;
        if constexpr (std::is_same_v<T, browse_event::SearchStarted>) {
          out << "started " << value.service_type;
        } else if constexpr (std::is_same_v<T, browse_event::ServiceFound>) {
          out << "found " << value.fullname;
        } else if constexpr (std::is_same_v<T, browse_event::ServiceResolved>) {
          const auto& service = value.service;
          out << "resolved " << service.fullname << " " << service.host_name << ":" << service.port;
          for (const auto& [key, entry] : service.txt)
            out << " " << key << "=" << entry;
          for (const auto& address : service.addresses) {
            // The scope as a number: its name depends on the machine.
            if (address.is_v6() && address.to_v6().scope_id() != 0) {
              // The scope is cleared in a copy and written as a number instead, so fe80::1 heard
              // on interface 3 reads "fe80::1%3" on any machine.
              auto unscoped = address.to_v6();
              unscoped.scope_id(0);
              out << " " << unscoped.to_string() << "%" << address.to_v6().scope_id();
            } else {
              out << " " << address.to_string();
            }
          }
        } else if constexpr (std::is_same_v<T, browse_event::ServiceRemoved>) {
          out << "removed " << value.fullname;
        } else {
          out << "stopped " << value.service_type;
        }
        return out.str();
      },
      event);
}

std::vector<std::string> describe(const std::vector<BrowseEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events)
    lines.push_back(describe(event));
  return lines;
}

// The type is turned into text and the class is left out, so a comparison covers the name and the
// type asked for. A type the tests do not expect shows as "?" rather than passing for another.
std::vector<std::string> describe(const std::vector<Question>& questions) {
  std::vector<std::string> lines;
  for (const auto& question : questions) {
    const char* type = question.type == record_type::kPtr    ? "PTR"
                       : question.type == record_type::kSrv  ? "SRV"
                       : question.type == record_type::kTxt  ? "TXT"
                       : question.type == record_type::kA    ? "A"
                       : question.type == record_type::kAaaa ? "AAAA"
                                                             : "?";
    lines.push_back(question.name + " " + type);
  }
  return lines;
}

// What the records of start_resolved read as once resolved. A test that changes one of them has to
// spell out its own line.
const std::string kResolved =
    "resolved dev-a._veltrino._tcp.local. dev-a.local.:40000 id=a name=Alpha 198.18.0.11";

// Tests give times as offsets from kStart, and the browser reads no clock of its own here. The
// callback it is built with returns the same number on every call, so the exact instants expected
// below hold in each run.
class BrowserTest : public ::testing::Test {
 protected:
  Browser browser{[] { return 0.0; }};

  std::vector<std::string> heard(DnsMessage message, Duration at) {
    return describe(browser.on_response(message, kLan, kStart + at));
  }
  // A tick yields events and questions together and advances the schedules. This helper drops the
  // questions and the next one drops the events, so calling both for one instant loses part of
  // what was due.
  std::vector<std::string> events_at(Duration at) {
    return describe(browser.tick(kStart + at).events);
  }
  std::vector<std::string> questions_at(Duration at) {
    return describe(browser.tick(kStart + at).questions);
  }
  // The questions but the browse query of the type, which runs on its own schedule.
  std::vector<std::string> instance_questions_at(Duration at) {
    auto lines = questions_at(at);
    // The browse query is taken out because its own doubling schedule would otherwise show up
    // among the questions about the instance. The rest are sorted, since their order is not what
    // the tests are about.
    std::erase(lines, "_veltrino._tcp.local. PTR");
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The tick before the response uses up the first browse query, so it can't turn up later in a
  // test that counts questions. The events of this first resolution are dropped.
  void start_resolved() {
    browser.start(kType, kStart);
    browser.tick(kStart);
    heard(response({ptr()}, {srv(), txt({"id=a", "name=Alpha"}), a("198.18.0.11")}), 0s);
  }
};

// One packet gives two events, and "found" has to come before "resolved" so that a reader knows
// the instance before it gets its details.
TEST_F(BrowserTest, OneAnnouncementFindsAndResolves) {
  EXPECT_EQ(describe(browser.start(kType, kStart)),
            std::vector<std::string>{"started _veltrino._tcp.local."});
  EXPECT_EQ(heard(response({ptr(), srv(), txt({"id=a", "name=Alpha"}), a("198.18.0.11")}), 100ms),
            (std::vector<std::string>{"found dev-a._veltrino._tcp.local.", kResolved}));
}

TEST_F(BrowserTest, BrowseQueriesAtOnceThenWithDoublingIntervalsUpToAnHour) {
  browser.start(kType, kStart);
  const std::vector<std::string> query = {"_veltrino._tcp.local. PTR"};
  EXPECT_EQ(browser.next_wakeup(), kStart);
  EXPECT_EQ(questions_at(0s), query);
  Duration at = 0s;
  // The queries fall at 0, 1, 3, 7, 15, 31, 63 and 127 seconds. Each one is checked a millisecond
  // early as well, so a query sent too soon fails as surely as one that is missing.
  for (Duration interval : {1s, 2s, 4s, 8s, 16s, 32s, 64s}) {
    EXPECT_TRUE(questions_at(at + interval - 1ms).empty());
    at += interval;
    EXPECT_EQ(questions_at(at), query);
  }
  // From here the intervals go on as 128, 256, 512, 1024 and 2048 seconds. The next doubling,
  // 4096, would pass the hour and is held at 3600, so ten steps are enough to reach the limit, and
  // the last check finds exactly sixty minutes.
  for (int step = 0; step < 10; ++step) {
    const auto next = browser.next_wakeup();
    ASSERT_TRUE(next.has_value());
    EXPECT_LE(*next - (kStart + at), std::chrono::minutes(60));
    at = *next - kStart;
    browser.tick(*next);
  }
  EXPECT_EQ(*browser.next_wakeup() - (kStart + at), std::chrono::minutes(60));
}

// At 60 s the first PTR has 40 of its 100 seconds left, under half, so it is left out and its
// owner will answer and refresh it. The second was refreshed at 30 s and has 70 left, so it is
// sent along and its owner can stay silent.
TEST_F(BrowserTest, QueriesCarryKnownAnswersWithMoreThanHalfTheirTtl) {
  browser.start(kType, kStart);
  heard(response({ptr(100), ptr(100, "dev-b._veltrino._tcp.local.")}), 0s);
  heard(response({ptr(100, "dev-b._veltrino._tcp.local.")}), 30s);
  const Question question{kType, record_type::kPtr, record_class::kIn, false};
  const auto query = browser.query({question}, kLan, kStart + 60s);
  EXPECT_EQ(query.questions, std::vector<Question>{question});
  ASSERT_EQ(query.answers.size(), 1u);
  EXPECT_EQ(std::get<PtrData>(query.answers[0].data).target, "dev-b._veltrino._tcp.local.");
  // The answer carries the time that remains, 100 less the 30 seconds since the refresh, and not
  // the original lifetime.
  EXPECT_EQ(query.answers[0].ttl, 70u);
  // Known answers belong to the interface they were heard on. On another link they would silence a
  // peer that was not heard there.
  EXPECT_TRUE(browser.query({question}, kLan + 1, kStart + 60s).answers.empty());
  EXPECT_FALSE(query.header.is_response());
}

// The SRV lives 120 s, so an unchanged instance may be reported again 60 s after its last report.
// The report at 0 s allows the one at 96 s, and that one puts the next off until 156 s. A changed
// TXT at 157 s does not wait.
TEST_F(BrowserTest, AnUnchangedInstanceIsReportedAgainOnlyHalfAnSrvLifetimeLater) {
  start_resolved();  // reported at 0 s; the SRV lives 120 s
  // One packet, several refreshed records: one event.
  EXPECT_EQ(heard(response({srv(), txt({"id=a", "name=Alpha"})}, {a("198.18.0.11")}), 96s),
            std::vector<std::string>{kResolved});
  // Refreshes that change nothing are not echoed until 60 s after that report.
  EXPECT_TRUE(heard(response({a("198.18.0.11")}), 97s).empty());
  EXPECT_TRUE(heard(response({srv(), a("198.18.0.11")}), 156s - 1ms).empty());
  EXPECT_EQ(heard(response({a("198.18.0.11")}), 156s), std::vector<std::string>{kResolved});
  // A change is reported at once.
  EXPECT_EQ(heard(response({txt({"id=a", "name=Beta"})}), 157s),
            std::vector<std::string>{
                "resolved dev-a._veltrino._tcp.local. dev-a.local.:40000 id=a name=Beta "
                "198.18.0.11"});
  // Records of nobody we follow, and a packet of goodbyes, resolve nothing.
  EXPECT_TRUE(heard(response({a("198.18.0.99", 120, "other.local.")}), 158s).empty());
  EXPECT_TRUE(heard(response({a("198.18.0.11", 0)}), 159s).empty());
}

// Half of a two-second lifetime is one second, so the refresh at 999 ms is silent and the one at 1
// s is reported. The same records are sent again each time because they would expire at 2 s.
TEST_F(BrowserTest, ShortLivedRecordsAreReportedAgainAtLeastASecondApart) {
  browser.start(kType, kStart);
  browser.tick(kStart);
  heard(response({ptr(2)}, {srv(2), txt({"id=a", "name=Alpha"}, 2), a("198.18.0.11", 2)}), 0s);
  EXPECT_TRUE(heard(response({srv(2), a("198.18.0.11", 2)}), 999ms).empty());
  EXPECT_EQ(heard(response({srv(2), a("198.18.0.11", 2)}), 1s),
            std::vector<std::string>{kResolved});
}

// One packet naming many instances of one host, from `source`.
DnsMessage flood_packet(int instances, const std::string& host, const char* address) {
  DnsMessage message = response({});
  for (int number = 0; number < instances; ++number) {
    // For the host "flood.local." and number 0 this gives "flood-0._veltrino._tcp.local.". The
    // host's label is part of the name, so packets from different hosts never name the same
    // instance.
    const std::string name =
        host.substr(0, host.find('.')) + "-" + std::to_string(number) + "." + kType;
    message.answers.push_back(ptr(4500, name));
    message.answers.push_back(
        {name, record_type::kSrv, record_class::kIn, true, 4500, SrvData{0, 0, 40000, host}});
    message.answers.push_back(
        {name, record_type::kTxt, record_class::kIn, true, 4500, TxtData{{"id=x"}}});
  }
  // One address serves the whole packet, since every SRV in it points to the same host. A packet
  // of n instances therefore has 3n + 1 records.
  message.additionals.push_back(a(address, 4500, host));
  return message;
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); }));
}

// Two bounds are reached in turn. One sender naming 1000 instances gets four in and has 996
// refused. With 65 senders of four, the first 64 fill the 256 places, and the last has all four
// refused although it is within its own share.
TEST_F(BrowserTest, ASenderPlantsNoMoreThanItsShareOfInstances) {
  browser.start(kType, kStart);
  browser.tick(kStart);
  struct Case {
    int senders;
    int instances_each;
    std::size_t found;
    Browser::Bound bound;
    std::size_t refused_by_last;
  };
  for (const auto& entry : {
           Case{1, 1000, Browser::kInstancesPerSource, Browser::Bound::kInstancesPerSource, 996},
           // 64 senders of four fill the table; the next sender gets nothing in.
           Case{65, 4, Browser::kInstancesTotal, Browser::Bound::kInstancesTotal, 4},
       }) {
    // Each case gets a new browser, which hides the one of the fixture, so instances from one case
    // take no places in the next.
    Browser browser{[] { return 0.0; }};
    browser.start(kType, kStart);
    std::vector<std::string> lines;
    std::vector<Browser::Refusal> refusals;
    for (int sender = 0; sender < entry.senders; ++sender) {
      const std::string host = "flood" + std::to_string(sender) + ".local.";
      const auto address = boost::asio::ip::make_address_v4(0xc6120000u + 100u + sender);
      for (auto& line : describe(browser.on_response(
               flood_packet(entry.instances_each, host, address.to_string().c_str()), kLan, kStart,
               address))) {
        lines.push_back(std::move(line));
      }
      // The refusals are taken after every packet and overwrite the earlier ones, so what is left
      // after the loop belongs to the last sender.
      refusals = browser.take_refusals();
    }
    EXPECT_EQ(count_of(lines, "found "), entry.found) << entry.senders;
    EXPECT_EQ(count_of(lines, "resolved "), entry.found) << entry.senders;
    // Refusals are summed up by bound: 996 refused instances make one entry with a count, not 996
    // entries.
    ASSERT_EQ(refusals.size(), 1u) << entry.senders;
    EXPECT_EQ(refusals[0].bound, entry.bound);
    EXPECT_EQ(refusals[0].refused, entry.refused_by_last);
    // The refused instances left nothing behind to crowd the cache.
    EXPECT_LE(browser.cache().size(), entry.found * 3 + entry.senders);
  }
}

// The first packet brings events for the instances that fit. The 84 repeats arrive within 84 ms,
// far short of half the SRV lifetime of 4500 s, and the refused names are refused again, so none
// of them brings an event.
TEST_F(BrowserTest, AFloodRepeatedChangesNothingAndAnHonestPeerStillResolves) {
  browser.start(kType, kStart);
  browser.tick(kStart);
  const auto attacker = boost::asio::ip::make_address("198.18.0.66");
  const auto flood = flood_packet(1000, "flood.local.", "198.18.0.66");
  EXPECT_FALSE(browser.on_response(flood, kLan, kStart, attacker).empty());
  for (int repeat = 1; repeat <= 84; ++repeat) {
    EXPECT_TRUE(
        browser.on_response(flood, kLan, kStart + std::chrono::milliseconds(repeat), attacker)
            .empty());
  }
  // This peer is not counted against the share of the flooding address, and the table still has
  // room, so it is found and resolved at its first announcement.
  EXPECT_EQ(heard(response({ptr()}, {srv(), txt({"id=a", "name=Alpha"}), a("198.18.0.11")}), 1s),
            (std::vector<std::string>{"found dev-a._veltrino._tcp.local.", kResolved}));
}

// A record with a zero TTL is kept for one more second instead of being dropped on arrival. The
// goodbye at 10 s thus brings the removal at 11 s, not a millisecond before, and just once.
TEST_F(BrowserTest, GoodbyeRemovesAfterOneSecond) {
  start_resolved();
  EXPECT_TRUE(
      heard(response({ptr(0), srv(0), txt({"id=a", "name=Alpha"}, 0), a("198.18.0.11", 0)}), 10s)
          .empty());
  EXPECT_TRUE(events_at(11s - 1ms).empty());
  EXPECT_EQ(events_at(11s), std::vector<std::string>{"removed dev-a._veltrino._tcp.local."});
  EXPECT_TRUE(events_at(20s).empty());
}

// The second of grace is what makes this work: the new records arrive 5 ms after the goodbye,
// while the old ones are still cached, so PTR and SRV are renewed in place. The reader gets one
// event with the new name, and no removal followed by a new find.
TEST_F(BrowserTest, ReRegistrationRightAfterGoodbyeIsAChangeNotARemoval) {
  start_resolved();
  heard(response({ptr(0), srv(0), txt({"id=a", "name=Alpha"}, 0), a("198.18.0.11", 0)}), 10s);
  EXPECT_TRUE(events_at(10s + 4ms).empty());
  EXPECT_EQ(
      heard(response({ptr(), srv(), txt({"id=a", "name=Beta"}), a("198.18.0.11")}), 10s + 5ms),
      std::vector<std::string>{
          "resolved dev-a._veltrino._tcp.local. dev-a.local.:40000 id=a name=Beta "
          "198.18.0.11"});
  // The old TXT goes a second later without changing what the instance resolves to.
  EXPECT_TRUE(events_at(11s).empty());
  EXPECT_TRUE(events_at(12s).empty());
  // "Alpha" has left the cache and "Beta" is the one TXT remaining, so the old text can't come
  // back in a later report.
  EXPECT_EQ(browser.cache().find(kInstance, record_type::kTxt).size(), 1u);
}

TEST_F(BrowserTest, AHostBackUnchangedRightAfterItsGoodbyeIsReportedAgain) {
  start_resolved();
  heard(response({ptr(0), srv(0), txt({"id=a", "name=Alpha"}, 0), a("198.18.0.11", 0)}), 10s);
  // The restarted host says the very same: its peers may have let go of it, so it is
  // news all the same, once.
  EXPECT_EQ(
      heard(response({ptr(), srv(), txt({"id=a", "name=Alpha"}), a("198.18.0.11")}), 10s + 500ms),
      std::vector<std::string>{kResolved});
  // The exception is used up by the report at 10.5 s. After it the ordinary rule holds again, and
  // an unchanged refresh half a second later stays silent.
  EXPECT_TRUE(heard(response({a("198.18.0.11")}), 11s).empty());
  EXPECT_TRUE(events_at(12s).empty());
}

TEST_F(BrowserTest, ExpiryOfPtrOrSrvRemovesAndTxtOrAddressChangesAreReported) {
  start_resolved();
  // The second address arrives one second after the first and joins it. Its 30 s lifetime ends at
  // 31 s, and the instance is then reported with the first address alone.
  heard(response({a("198.18.0.12", 30)}), 1s);
  EXPECT_EQ(events_at(31s), std::vector<std::string>{kResolved}) << "the second address expired";
  // SRV, TXT and address expire at 120 s: the SRV alone is enough to remove.
  EXPECT_EQ(events_at(120s), std::vector<std::string>{"removed dev-a._veltrino._tcp.local."});
  // The PTR is still there: the instance comes back once it answers again.
  EXPECT_EQ(heard(response({srv(), txt({"id=a"}), a("198.18.0.11")}), 130s),
            (std::vector<std::string>{
                "found dev-a._veltrino._tcp.local.",
                "resolved dev-a._veltrino._tcp.local. dev-a.local.:40000 id=a 198.18.0.11"}));
  heard(response({srv(4500), txt({"id=a"}, 4500), a("198.18.0.11", 4500)}), 131s);
  // The refresh at 131 s gave the SRV, TXT and address 4500 s more, up to 4631 s. The PTR was last
  // heard at 0 s, so it alone runs out here, and that is enough for a removal.
  EXPECT_EQ(events_at(4500s), std::vector<std::string>{"removed dev-a._veltrino._tcp.local."})
      << "PTR expiry";
  EXPECT_TRUE(events_at(4600s).empty()) << "removed once";
}

// With a lifetime of 100 s, percentages read as seconds: the records are asked for again at 80,
// 85, 90 and 95 s. Nobody answers, so the instance is removed at 100 s. The address of
// unrelated.local. is cached too but not asked for, because no instance followed points to that
// host.
TEST_F(BrowserTest, ReQueriesRecordsOfInterestBeforeTheyExpire) {
  browser.start(kType, kStart);
  browser.tick(kStart);
  heard(response({ptr(100)}, {srv(100), txt({"id=a"}, 100), a("198.18.0.11", 100),
                              a("198.18.0.77", 100, "unrelated.local.")}),
        0s);
  // The PTR is asked again on the same schedule, but so is the type by the browse
  // query: the cache's own tests show it apart.
  const std::vector<std::string> instance_records = {
      "dev-a._veltrino._tcp.local. SRV", "dev-a._veltrino._tcp.local. TXT", "dev-a.local. A"};
  EXPECT_TRUE(instance_questions_at(79s).empty());
  EXPECT_EQ(instance_questions_at(80s), instance_records);
  EXPECT_TRUE(instance_questions_at(84s).empty());
  EXPECT_EQ(instance_questions_at(85s), instance_records);
  EXPECT_EQ(instance_questions_at(90s), instance_records);
  EXPECT_EQ(instance_questions_at(95s), instance_records);
  EXPECT_TRUE(instance_questions_at(99s).empty());
  EXPECT_EQ(events_at(100s), std::vector<std::string>{"removed dev-a._veltrino._tcp.local."});
}

// Questions about a missing record go out at 0, 1, 3 and 7 s, with the gap doubling each time. The
// tick at 4 s less is not needed: what is asked at 7 s depends on what is still missing then, so
// the answers at 4 s turn the questions from SRV and TXT to the addresses.
TEST_F(BrowserTest, AsksForWhatAFoundInstanceLacks) {
  browser.start(kType, kStart);
  browser.tick(kStart);
  EXPECT_EQ(heard(response({ptr()}), 0s),
            std::vector<std::string>{"found dev-a._veltrino._tcp.local."});
  const std::vector<std::string> instance = {"dev-a._veltrino._tcp.local. SRV",
                                             "dev-a._veltrino._tcp.local. TXT"};
  EXPECT_EQ(instance_questions_at(0s), instance);
  EXPECT_TRUE(instance_questions_at(999ms).empty());
  EXPECT_EQ(instance_questions_at(1s), instance);
  EXPECT_TRUE(instance_questions_at(3s - 1ms).empty());
  EXPECT_EQ(instance_questions_at(3s), instance);

  // Without an address the instance can't be reached, so an SRV and a TXT alone do not resolve it
  // and no event is sent.
  EXPECT_TRUE(heard(response({srv(), txt({"id=a"})}), 4s).empty());
  EXPECT_EQ(instance_questions_at(7s),
            (std::vector<std::string>{"dev-a.local. A", "dev-a.local. AAAA"}));
  // IPv6 addresses are enough, and the unanswered A question does not hold the result back. The
  // link-local fe80::1 gets the scope 3 of kLan because it means nothing without an interface,
  // while fd00::11 stays as it is.
  EXPECT_EQ(heard(response({aaaa("fe80::1"), aaaa("fd00::11")}), 8s),
            std::vector<std::string>{
                "resolved dev-a._veltrino._tcp.local. dev-a.local.:40000 id=a fe80::1%3 fd00::11"})
      << "link-local addresses carry the interface they were heard on";
  // The next question would have been due at 15 s, eight seconds after the one at 7 s.
  EXPECT_TRUE(instance_questions_at(15s).empty()) << "nothing is missing any more";
}

TEST_F(BrowserTest, StartingLateReplaysWhatTheCacheHolds) {
  browser.start(kType, kStart);
  heard(response({ptr()}, {srv(), txt({"id=a", "name=Alpha"}), a("198.18.0.11")}), 0s);
  // A second start of a type already browsed brings no new records, yet its reader has seen
  // nothing so far. The find and the resolution are replayed at 1 s, and the wait of half an SRV
  // lifetime does not hold them back.
  EXPECT_EQ(describe(browser.start(kType, kStart + 1s)),
            (std::vector<std::string>{"started _veltrino._tcp.local.",
                                      "found dev-a._veltrino._tcp.local.", kResolved}));

  // Records heard before a type was browsed are in the cache too.
  Browser late([] { return 0.0; });
  late.on_response(response({ptr()}, {srv(), txt({"id=a", "name=Alpha"}), a("198.18.0.11")}), kLan,
                   kStart);
  EXPECT_EQ(describe(late.start(kType, kStart + 1s)),
            (std::vector<std::string>{"started _veltrino._tcp.local.",
                                      "found dev-a._veltrino._tcp.local.", kResolved}));
  late.stop(kType);
  EXPECT_FALSE(late.browsing(kType));
  // This browse has not been ticked since its start, so its first query would be due at this tick.
  // An empty list shows that stopping took it off the schedule.
  EXPECT_TRUE(late.tick(kStart + 2s).questions.empty());
}

// Losing the interface takes effect at the same instant, without the second of grace that a
// goodbye gets, since nothing can be heard there to renew the records.
TEST_F(BrowserTest, ForgottenInterfaceRemovesWhatWasHeardThere) {
  start_resolved();
  browser.forget_interface(kLan, kStart + 5s);
  EXPECT_EQ(events_at(5s), std::vector<std::string>{"removed dev-a._veltrino._tcp.local."});
}

// Eight entries give four keys. "id=a=b" splits at the first '=' and keeps "a=b", and the later
// "id" is dropped. "flag" and "empty=" both give an empty value. "=novalue" has no key and is
// dropped. The bytes \xff and \xfe can't occur in UTF-8, so an entry with one in its value or key
// is dropped, while the valid "Zoë" stays.
TEST(TxtEntriesToMap, SplitsAtTheFirstEqualsAndKeepsTheFirstOfAKey) {
  const std::vector<std::string> entries = {"id=a=b", "flag",     "id=second", "=novalue",
                                            "empty=", "bad=\xff", "\xfe=x",    "name=Zoë"};
  const std::map<std::string, std::string> expected = {
      {"id", "a=b"}, {"flag", ""}, {"empty", ""}, {"name", "Zoë"}};
  EXPECT_EQ(txt_entries_to_map(entries), expected);
}

}  // namespace
}  // namespace orb::mesh::mdns
