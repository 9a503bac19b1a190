// The record cache with time passed in: records expire at their TTL, are asked for
// again at 80, 85, 90 and 95 % of it, linger a second after a goodbye or a flush
// unless a fresh copy comes, and stay apart per interface.
#include "discovery/mdns/cache.h"

#include <gtest/gtest.h>

namespace orb::mesh::mdns {
namespace {

using namespace std::chrono_literals;

// The tests count from this fixed point and never read a clock, so an expected time can be written
// as kStart plus an offset. It also differs from TimePoint::min(), which next_event gives when a
// record is already waiting to be reported.
const TimePoint kStart = TimePoint() + std::chrono::hours(1);

// The port is the one part of the data a caller can vary: the same name with another port is a
// separate record, while the same port with another TTL is a new copy of the same record. A TTL of
// 0 makes a goodbye.
ResourceRecord srv(std::string name, std::uint16_t port, std::uint32_t ttl, bool flush = true) {
  return {std::move(name),
          record_type::kSrv,
          record_class::kIn,
          flush,
          ttl,
          SrvData{0, 0, port, "host.local."}};
}

ResourceRecord address(std::string name, const char* v4, std::uint32_t ttl, bool flush = true) {
  return {std::move(name),
          record_type::kA,
          record_class::kIn,
          flush,
          ttl,
          AData{boost::asio::ip::make_address_v4(v4)}};
}

// Keeps the order in which find returns the records, so a test can check order and content
// together. The ports are copied out because find hands back pointers.
std::vector<std::uint16_t> ports_of(const RecordCache& cache, std::string_view name) {
  std::vector<std::uint16_t> ports;
  for (const auto* cached : cache.find(name, record_type::kSrv)) {
    ports.push_back(std::get<SrvData>(cached->record.data).port);
  }
  return ports;
}

// The interest predicate decides whose re-query times count. Asking next_event with kEverything
// gives the next re-query or expiry, whichever is first; asking with kNothing leaves expiry alone,
// which is how the tests tell the two apart.
const CacheInterest kEverything = [](const CachedRecord&) { return true; };
const CacheInterest kNothing = [](const CachedRecord&) { return false; };

// The callback supplies the jitter. Fixed at 0, it puts the re-queries of a 100 s record at
// exactly 80, 85, 90 and 95 s.
RecordCache exact_cache() {
  return RecordCache([] { return 0.0; });
}

TEST(RecordCache, ExpiresAtTheTtl) {
  auto cache = exact_cache();
  const ResourceRecord records[] = {srv("a._x._tcp.local.", 1, 100)};
  cache.receive(records, 1, kStart);
  EXPECT_EQ(cache.next_event(kNothing), kStart + 100s);
  // The limit is inclusive: a millisecond before 100 s nothing goes, at 100 s sharp the record
  // does.
  EXPECT_TRUE(cache.expire(kStart + 100s - 1ms).empty());
  // Received in lower case and looked up in mixed case: names match without regard to ASCII case.
  EXPECT_EQ(cache.find("A._X._TCP.local.", record_type::kSrv).size(), 1u);
  EXPECT_EQ(cache.find("a._x._tcp.local.", record_type::kSrv)[0]->remaining_ttl(kStart + 30s), 70u);

  // Expire hands back what it removes, so the caller can still report a record that find no longer
  // returns.
  const auto gone = cache.expire(kStart + 100s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].record, records[0]);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.next_event(kEverything), std::nullopt);
}

TEST(RecordCache, AsksAgainAtEightyToNinetyFivePercentWhileOfInterest) {
  auto cache = exact_cache();
  const ResourceRecord records[] = {srv("a._x._tcp.local.", 1, 100)};
  cache.receive(records, 1, kStart);
  const std::vector<CacheQuestion> asked = {{"a._x._tcp.local.", record_type::kSrv}};

  // The steps share one cache and must run in time order, since taking a question uses up its
  // time. The 80 s question is gone at 81 s, the next is due at 85 s, and at 99 s all four have
  // been taken.
  const struct {
    Duration at;
    bool due;
  } steps[] = {
      {79s, false}, {80s, true}, {81s, false}, {85s, true},
      {89s, false}, {90s, true}, {95s, true},  {99s, false},
  };
  for (const auto& step : steps) {
    const auto questions = cache.take_due_requeries(kStart + step.at, kEverything);
    EXPECT_EQ(questions, step.due ? asked : std::vector<CacheQuestion>{})
        << std::chrono::duration_cast<std::chrono::seconds>(step.at).count();
  }
  EXPECT_EQ(cache.next_event(kEverything), kStart + 100s) << "no fifth re-query, only expiry";

  // A fresh copy starts the series again.
  cache.receive(records, 1, kStart + 99s);
  // Both times count from the new copy and not from the first: 99 + 80 = 179 s for the re-query
  // and 99 + 100 = 199 s for the expiry.
  EXPECT_EQ(cache.next_event(kEverything), kStart + 99s + 80s);
  EXPECT_EQ(cache.next_event(kNothing), kStart + 99s + 100s);
}

TEST(RecordCache, JitterAddsUpToTwoPercentOfTheTtl) {
  // A jitter of 0.5 takes half of the 2 %: 0.01 of 100 s is 1 s, which moves the first re-query
  // from 80 s to 81 s.
  RecordCache cache([] { return 0.5; });
  const ResourceRecord records[] = {srv("a._x._tcp.local.", 1, 100)};
  cache.receive(records, 1, kStart);
  EXPECT_EQ(cache.next_event(kEverything), kStart + 81s);
}

TEST(RecordCache, ARecordOfInterestOnlyLateSkipsThePastTimes) {
  auto cache = exact_cache();
  const ResourceRecord records[] = {srv("a._x._tcp.local.", 1, 100)};
  cache.receive(records, 1, kStart);
  // Asking while the record is of no interest must not use up its re-query times, or the next call
  // at the same instant would have nothing left to return.
  EXPECT_TRUE(cache.take_due_requeries(kStart + 91s, kNothing).empty());
  // At 91 s the times 80, 85 and 90 s have all passed, yet they give one question and not three.
  // The series then goes on at 95 s.
  EXPECT_EQ(cache.take_due_requeries(kStart + 91s, kEverything).size(), 1u);
  EXPECT_EQ(cache.next_event(kEverything), kStart + 95s);
}

TEST(RecordCache, GoodbyeLingersOneSecondUnlessAFreshCopyComes) {
  auto cache = exact_cache();
  const ResourceRecord fresh[] = {srv("a._x._tcp.local.", 1, 120)};
  // The flush bit is off, so the TTL of 0 alone is what ends the record here.
  const ResourceRecord goodbye[] = {srv("a._x._tcp.local.", 1, 0, false)};
  cache.receive(fresh, 1, kStart);

  cache.receive(goodbye, 1, kStart + 10s);
  ASSERT_EQ(cache.find("a._x._tcp.local.", record_type::kSrv).size(), 1u);
  EXPECT_TRUE(cache.find("a._x._tcp.local.", record_type::kSrv)[0]->ending);
  EXPECT_TRUE(cache.take_due_requeries(kStart + 10s + 500ms, kEverything).empty());
  // Asked with kEverything, so a re-query planned inside the last second would show up first. Only
  // the end at 10 + 1 = 11 s is left.
  EXPECT_EQ(cache.next_event(kEverything), kStart + 11s);

  // Back within the second: it stays, with its full TTL from now.
  cache.receive(fresh, 1, kStart + 10s + 900ms);
  // At 12 s the end set by the goodbye, 11 s, has passed. The record survives only because the
  // fresh copy at 10.9 s cancelled that end; its new one is 130.9 s.
  EXPECT_TRUE(cache.expire(kStart + 12s).empty());
  ASSERT_EQ(cache.find("a._x._tcp.local.", record_type::kSrv).size(), 1u);
  EXPECT_FALSE(cache.find("a._x._tcp.local.", record_type::kSrv)[0]->ending);
  EXPECT_EQ(cache.next_event(kNothing), kStart + 10s + 900ms + 120s);

  // Not back: gone a second after the goodbye.
  cache.receive(goodbye, 1, kStart + 20s);
  EXPECT_TRUE(cache.expire(kStart + 21s - 1ms).empty());
  EXPECT_EQ(cache.expire(kStart + 21s).size(), 1u);

  // A goodbye for something never heard leaves nothing behind.
  cache.receive(goodbye, 1, kStart + 30s);
  // The cache was already empty after the expiry at 21 s, so a size of 0 shows that the goodbye
  // was not stored as a record of its own.
  EXPECT_EQ(cache.size(), 0u);
}

TEST(RecordCache, CacheFlushEndsOlderRecordsOfTheNameAndTypeAfterOneSecond) {
  auto cache = exact_cache();
  // Both records carry the flush bit and arrive in one call, yet neither may end the other: a set
  // of addresses announced together stays whole.
  const ResourceRecord old_set[] = {address("host.local.", "198.18.0.1", 120),
                                    address("host.local.", "198.18.0.2", 120)};
  cache.receive(old_set, 1, kStart);
  // Heard on another interface: a different link's view, untouched.
  const ResourceRecord other_link[] = {address("host.local.", "198.18.0.9", 120)};
  cache.receive(other_link, 2, kStart);
  // Without the flush bit this address joins the set and ends nothing when it is received at 8 s.
  const ResourceRecord shared_other[] = {address("host.local.", "198.18.0.7", 120, false)};

  // A flush within a second of the old set keeps it: one announcement may span packets.
  const ResourceRecord same_burst[] = {address("host.local.", "198.18.0.3", 120)};
  cache.receive(same_burst, 1, kStart + 500ms);
  // Three addresses on interface 1 (.1, .2 and .3) and one on interface 2 (.9): find looks across
  // interfaces.
  EXPECT_EQ(cache.find("host.local.", record_type::kA).size(), 4u);
  EXPECT_TRUE(cache.expire(kStart + 5s).empty());

  cache.receive(shared_other, 1, kStart + 8s);
  const ResourceRecord new_set[] = {address("host.local.", "198.18.0.2", 120),
                                    address("host.local.", "198.18.0.4", 120)};
  // At 10 s the flush ends whatever on interface 1 was last heard more than a second ago and is
  // not in the new set: .1 from 0 s, .3 from 0.5 s and .7 from 8 s. It does not matter that .7
  // came without the flush bit. The address .2 is in the new set and so is refreshed.
  cache.receive(new_set, 1, kStart + 10s);
  EXPECT_TRUE(cache.expire(kStart + 11s - 1ms).empty()) << "flushed records linger a second";
  std::vector<std::string> gone;
  for (const auto& cached : cache.expire(kStart + 11s)) {
    gone.push_back(std::get<AData>(cached.record.data).address.to_string());
  }
  // Sorted because this test makes no demand on the order in which expire returns records.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"198.18.0.1", "198.18.0.3", "198.18.0.7"}));

  std::vector<std::string> kept;
  for (const auto* cached : cache.find("host.local.", record_type::kA)) {
    kept.push_back(std::get<AData>(cached->record.data).address.to_string() + "@" +
                   std::to_string(cached->interface_index));
  }
  // The refresh at 10 s does not move .2 to the back: a record keeps the place of its first copy,
  // so the new .4 comes last.
  EXPECT_EQ(kept, (std::vector<std::string>{"198.18.0.2@1", "198.18.0.9@2", "198.18.0.4@1"}))
      << "first heard first";
}

TEST(RecordCache, SameNameDifferentDataAreSeparateRecords) {
  auto cache = exact_cache();
  // The first and third records have the same port and so are one record, whose TTL drops from 120
  // to 60 s. The second differs in port, and its upper-case name still puts it under the same
  // lookup.
  const ResourceRecord records[] = {srv("a._x._tcp.local.", 1, 120, false),
                                    srv("A._X._TCP.LOCAL.", 2, 120, false),
                                    srv("a._x._tcp.local.", 1, 60, false)};
  cache.receive(records, 1, kStart);
  EXPECT_EQ(ports_of(cache, "a._x._tcp.local."), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(cache.find("a._x._tcp.local.", record_type::kSrv)[0]->record.ttl, 60u)
      << "the last copy heard sets the TTL";
  EXPECT_TRUE(cache.find("a._x._tcp.local.", record_type::kTxt).empty());
}

TEST(RecordCache, KnownAnswersAreThoseWithMoreThanHalfTheirTtlLeft) {
  auto cache = exact_cache();
  const ResourceRecord records[] = {
      {"_x._tcp.local.", record_type::kPtr, record_class::kIn, false, 100,
       PtrData{"a._x._tcp.local."}},
      {"_x._tcp.local.", record_type::kPtr, record_class::kIn, false, 100,
       PtrData{"b._x._tcp.local."}},
  };
  cache.receive(records, 1, kStart);
  // Only the second record is heard again, so from 40 s on the two have different times left
  // although both were sent with a TTL of 100 s.
  const ResourceRecord later[] = {records[1]};
  cache.receive(later, 1, kStart + 40s);

  auto known = cache.known_answers("_X._tcp.local.", record_type::kPtr, 1, kStart + 45s);
  ASSERT_EQ(known.size(), 2u);
  // A known answer carries the TTL it has left and not the one it came with: 100 - 45 = 55 s for
  // the first, and 100 - (45 - 40) = 95 s for the second.
  EXPECT_EQ(known[0].ttl, 55u);
  EXPECT_EQ(known[1].ttl, 95u);

  // At 50 s the first has exactly 50 of its 100 s left and drops out; the second still has 90 s.
  known = cache.known_answers("_x._tcp.local.", record_type::kPtr, 1, kStart + 50s);
  ASSERT_EQ(known.size(), 1u) << "exactly half left is not enough";
  EXPECT_EQ(std::get<PtrData>(known[0].data).target, "b._x._tcp.local.");
  EXPECT_EQ(cache.known_answers("_x._tcp.local.", record_type::kAny, 1, kStart + 50s).size(), 1u);
  EXPECT_TRUE(cache.known_answers("_x._tcp.local.", record_type::kPtr, 2, kStart).empty())
      << "another interface's records are not known there";
  EXPECT_TRUE(cache.known_answers("_x._tcp.local.", record_type::kSrv, 1, kStart).empty());
}

TEST(RecordCache, ForgottenInterfaceEndsItsRecordsAtOnce) {
  auto cache = exact_cache();
  const ResourceRecord records[] = {srv("a._x._tcp.local.", 1, 120)};
  cache.receive(records, 1, kStart);
  // The same record heard on two interfaces makes two entries, so forgetting one interface leaves
  // the other entry in place.
  cache.receive(records, 2, kStart);
  cache.forget_interface(1, kStart + 5s);
  // Expire is called with the very time given to forget_interface: these records get no second of
  // grace, unlike those ended by a goodbye or a flush.
  const auto gone = cache.expire(kStart + 5s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].interface_index, 1u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(RecordCache, AFullCacheMakesRoomByDroppingWhatExpiresFirst) {
  // The second argument is the capacity. When c arrives as the third record, b has the nearest
  // expiry (10 s against 50 and 30) and makes way.
  RecordCache cache([] { return 0.0; }, 2);
  const ResourceRecord records[] = {srv("a.local.", 1, 50), srv("b.local.", 2, 10),
                                    srv("c.local.", 3, 30)};
  cache.receive(records, 1, kStart);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.find("b.local.", record_type::kSrv).empty());
  // TimePoint::min() lies before any time a caller can pass, so the dropped record counts as due
  // at once. The expire at kStart then returns it, though its own 10 s have not begun to run.
  EXPECT_EQ(cache.next_event(kNothing), TimePoint::min()) << "the dropped one is reported";
  const auto gone = cache.expire(kStart);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].record.name, "b.local.");
}

TEST(RecordCache, ASenderHoldsNoMoreThanItsShare) {
  auto cache = exact_cache();
  const auto flooder = boost::asio::ip::make_address("198.18.0.66");
  const auto honest = boost::asio::ip::make_address("198.18.0.11");
  std::vector<ResourceRecord> flood;
  // The loop runs up to and including the limit, which makes one record more than the share. The
  // names differ, so none of them counts as a refresh of another.
  for (std::size_t number = 0; number <= RecordCache::kRecordsPerSource; ++number)
    flood.push_back(srv("f" + std::to_string(number) + ".local.", 1, 4500));
  struct Case {
    const char* what;
    std::vector<ResourceRecord> records;
    boost::asio::ip::address source;
    std::size_t refused;
    std::size_t size_after;
  };
  const auto limit = RecordCache::kRecordsPerSource;
  // The cases run in order on one cache, each building on what the last left there. All arrive at
  // kStart, so no expiry can free space between them, and receive returns how many records it
  // refused.
  for (const auto& entry : {
           Case{"up to the share and one more", flood, flooder, 1, limit},
           Case{"refreshing what it holds", {flood[0]}, flooder, 0, limit},
           Case{"a new one while full", {srv("g.local.", 1, 4500)}, flooder, 1, limit},
           Case{"another sender", {srv("h.local.", 1, 120)}, honest, 0, limit + 1},
       }) {
    EXPECT_EQ(cache.receive(entry.records, 1, kStart, entry.source), entry.refused) << entry.what;
    EXPECT_EQ(cache.size(), entry.size_after) << entry.what;
  }
  // Once its records expire, the sender has its share back.
  cache.expire(kStart + 4500s);
  // The expiry and the new record fall on the same instant, 4500 s: a record that has ended no
  // longer counts against its sender.
  EXPECT_EQ(cache.receive(std::vector<ResourceRecord>{srv("g.local.", 1, 4500)}, 1, kStart + 4500s,
                          flooder),
            0u);
}

}  // namespace
}  // namespace orb::mesh::mdns
