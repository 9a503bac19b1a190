// Real responders on a test LAN: every responder is created inside a device namespace
// of the LAN (its sockets and its thread stay there), so nothing they send leaves the
// namespaces this test builds. Device i has 198.18.0.(10+i) and fd00::(10+i).
#include "orb/mesh/discovery/mdns/responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <thread>

#include "orb/log/capture_sink.h"
#include "orb/mesh/discovery/mdns/dns_message.h"
#include "orb/proto/unique_fd.h"
#include "support/test_lan.h"

namespace orb::mesh::mdns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs responders with real sockets, threads and timing inside network namespaces, and judges them
// by what a peer's browse or a plain UDP socket gets to see. Responders are built in a device's
// namespace by responder_in and then used from the test's own thread. BrowseLog reads the events
// of a browse and waits for the one a test needs. As nothing here controls the clock, tests wait
// for an event with a generous limit, and prove that something did not happen by waiting for a
// later event first.
const std::string kType = "_veltrino._tcp.local.";
// Upper limit for a wait, not a delay: waits end as soon as their event arrives. It has to stay
// well above the probe time and the three-second TTLs used below.
constexpr auto kPatience = 15s;

std::string fullname_of(const std::string& instance) {
  return instance + "." + kType;
}

// The host name is derived from the instance, so two responders given the same instance also claim
// the same host name with different addresses.
ServiceInfo service(const std::string& instance, std::string name, std::uint16_t port = 40001) {
  auto info = service_info_build(kType, instance, instance + ".local.", {}, true, port,
                                 {{"id", instance}, {"name", std::move(name)}});
  EXPECT_TRUE(info.has_value());
  return *info;
}

// A socket belongs to the namespace of the thread that opens it, and a new thread inherits its
// creator's, so create has to run inside. A failed assertion leaves only the lambda, and the null
// pointer that results is what callers check for.
std::shared_ptr<Responder> responder_in(const std::filesystem::path& netns,
                                        ResponderOptions options = {}) {
  std::shared_ptr<Responder> responder;
  auto entered = test::in_network_namespace(netns, [&] {
    auto created = Responder::create(options);
    ASSERT_TRUE(created.has_value()) << created.error();
    responder = *created;
  });
  EXPECT_TRUE(entered.has_value()) << entered.error();
  return responder;
}

// The pointer refers into the event, so it is valid only as long as that event lives. Names are
// compared with names_equal because DNS names ignore letter case.
const ResolvedService* resolved_of(const BrowseEvent& event, const std::string& fullname) {
  const auto* resolved = std::get_if<browse_event::ServiceResolved>(&event);
  if (resolved == nullptr || !names_equal(resolved->service.fullname, fullname)) return nullptr;
  return &resolved->service;
}

bool is_removal_of(const BrowseEvent& event, const std::string& fullname) {
  const auto* removed = std::get_if<browse_event::ServiceRemoved>(&event);
  return removed != nullptr && names_equal(removed->fullname, fullname);
}

// A link-local address heard on a link carries that link's scope and would not equal the same
// address parsed from text. The scope is cleared on a copy before comparing, so fe80::1%3 matches
// "fe80::1".
bool has_address(const ResolvedService& service, const char* address) {
  const auto wanted = boost::asio::ip::make_address(address);
  return std::any_of(service.addresses.begin(), service.addresses.end(), [&](const auto& held) {
    auto plain = held;
    if (plain.is_v6()) {
      auto v6 = plain.to_v6();
      v6.scope_id(0);
      plain = v6;
    }
    return plain == wanted;
  });
}

// A browse's events as they come, every one kept, for waiting on one of them.
class BrowseLog {
 public:
  explicit BrowseLog(BrowseReceiver receiver) : receiver_(std::move(receiver)) {}

  template <class Match>
  std::optional<BrowseEvent> wait_for(Match match, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      bool timed_out = false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The deadline can pass between the loop's check and this call, which would make the
      // remaining time zero or negative; 1 ms is the least that is asked for. A timeout goes back
      // to the loop condition, while no event without a timeout means the channel is closed and
      // ends the wait early.
      auto event = receiver_.recv_for(std::max(left, 1ms), timed_out);
      if (!event) {
        if (timed_out) continue;
        return std::nullopt;  // closed
      }
      seen_.push_back(*event);
      if (match(*event)) return event;
    }
    return std::nullopt;
  }

  // The extra condition lets a caller skip over earlier, incomplete or outdated descriptions of
  // the same instance until the wanted one arrives.
  std::optional<ResolvedService> wait_resolved(
      const std::string& fullname,
      const std::function<bool(const ResolvedService&)>& also = [](const auto&) { return true; }) {
    auto event = wait_for([&](const BrowseEvent& event) {
      const auto* service = resolved_of(event, fullname);
      return service != nullptr && also(*service);
    });
    if (!event) return std::nullopt;
    // The event passed the match above, so resolved_of cannot return null here.
    return *resolved_of(*event, fullname);
  }

  bool wait_removed(const std::string& fullname) {
    return wait_for([&](const BrowseEvent& event) { return is_removal_of(event, fullname); })
        .has_value();
  }

  // Counts only events that a wait has already read. A count of 0 says something only after
  // waiting for an event that comes later than the removal would have.
  std::size_t removals_of(const std::string& fullname) const {
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const auto& event) { return is_removal_of(event, fullname); });
  }

  BrowseReceiver& receiver() { return receiver_; }

 private:
  BrowseReceiver receiver_;
  std::vector<BrowseEvent> seen_;
};

// Opens the browse for kType and hands its receiver to the log, which from then on is the one
// reader of its events.
BrowseLog browse_on(Responder& responder) {
  auto browse = responder.browse(kType);
  EXPECT_TRUE(browse.has_value()) << browse.error();
  return BrowseLog(std::move(*browse));
}

// Interface indexes are numbered per namespace, so the lookup has to run inside the device. The
// result is 0 if there is no lan0.
std::uint32_t lan0_index(const test::TestLan& lan, std::size_t device) {
  std::uint32_t index = 0;
  (void)lan.in_device(device, [&] { index = ::if_nametoindex("lan0"); });
  return index;
}

// Devices are numbered from 1. Responders are locals of the test body and so are destroyed before
// the fixture takes the LAN down.
class ResponderOnLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created.has_value()) << created.error();
    lan.emplace(std::move(*created));
  }

  std::optional<test::TestLan> lan;
};

// Follows one instance through its life: resolved, renamed, removed, registered again, and
// withdrawn by the shutdown of its responder.
TEST_F(ResponderOnLan, APeerResolvesFollowsChangesAndSeesGoodbyes) {
  auto a = responder_in(lan->netns_path(1));
  auto b = responder_in(lan->netns_path(2));
  ASSERT_TRUE(a && b);
  const std::string fullname = fullname_of("dev-a");
  ASSERT_TRUE(a->register_service(service("dev-a", "Alpha")).has_value());
  auto browse = browse_on(*b);

  const auto started = Clock::now();
  // The addresses may not arrive together, so a first event with just one of them is passed over.
  auto resolved = browse.wait_resolved(fullname, [](const ResolvedService& service) {
    return has_address(service, "198.18.0.11") && has_address(service, "fd00::11");
  });
  ASSERT_TRUE(resolved.has_value());
  const auto resolve_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  RecordProperty("resolve_ms", static_cast<int>(resolve_ms));
  std::cout << "resolved a peer on the LAN after " << resolve_ms << " ms\n";
  EXPECT_EQ(resolved->service_type, kType);
  EXPECT_EQ(resolved->host_name, "dev-a.local.");
  EXPECT_EQ(resolved->port, 40001);
  EXPECT_EQ(resolved->txt,
            (std::map<std::string, std::string>{{"id", "dev-a"}, {"name", "Alpha"}}));
  const auto b_lan0 = lan0_index(*lan, 2);
  // A link-local address is usable only with the scope of the receiving side, so B must fill in
  // its own index of lan0 and not the one A has in its namespace.
  for (const auto& address : resolved->addresses) {
    EXPECT_FALSE(address.is_loopback()) << address.to_string();
    if (address.is_v6() && address.to_v6().is_link_local()) {
      EXPECT_EQ(address.to_v6().scope_id(), b_lan0) << "scope of the link it was heard on";
    }
  }

  // A rename: goodbye and the new description back to back. The peer sees a change,
  // never a loss, also once the goodbye's second of grace is over.
  ASSERT_TRUE(a->unregister(fullname).has_value());
  ASSERT_TRUE(a->register_service(service("dev-a", "Beta")).has_value());
  ASSERT_TRUE(browse.wait_resolved(
      fullname, [](const ResolvedService& service) { return service.txt.at("name") == "Beta"; }));
  // The grace ends a second after the goodbye; anything it removed would show up before
  // this second instance, registered later and resolved after it, is.
  std::this_thread::sleep_for(1500ms);
  // The marker has to be probed before it is announced, and waiting for it reads everything queued
  // earlier, including any removal of dev-a, so the count below covers the whole grace period.
  ASSERT_TRUE(a->register_service(service("dev-a2", "Marker", 40002)).has_value());
  ASSERT_TRUE(browse.wait_resolved(fullname_of("dev-a2")));
  EXPECT_EQ(browse.removals_of(fullname), 0u);

  const auto unregistered = Clock::now();
  ASSERT_TRUE(a->unregister(fullname).has_value());
  ASSERT_TRUE(browse.wait_removed(fullname));
  std::cout
      << "removal seen after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - unregistered).count()
      << " ms\n";
  // A second unregister reports an error and does not pass quietly, so a caller can tell that the
  // name was already gone.
  EXPECT_EQ(a->unregister(fullname).error(), "service not registered: " + fullname);

  // Back without probing, then the responder shuts down: goodbyes for all it had.
  ASSERT_TRUE(a->register_service(service("dev-a", "Gamma")).has_value());
  ASSERT_TRUE(browse.wait_resolved(
      fullname, [](const ResolvedService& service) { return service.txt.at("name") == "Gamma"; }));
  // Both dev-a and the marker dev-a2 are still registered at this point, so the shutdown has to
  // send a goodbye for each.
  ASSERT_TRUE(a->shutdown().has_value());
  EXPECT_TRUE(browse.wait_removed(fullname));
  EXPECT_TRUE(browse.wait_removed(fullname_of("dev-a2")));
  EXPECT_EQ(a->shutdown().error(), "responder already shut down");
}

// Caching has two sides: records still in use must be asked for again before they run out, and
// those whose host no longer answers must go.
TEST_F(ResponderOnLan, RecordsAreKeptFreshAndExpireWhenTheHostFallsSilent) {
  // Three seconds let several lifetimes pass within the test. B keeps the default options, since
  // the lifetime a peer works with is the one A sends.
  ResponderOptions short_lived;
  short_lived.host_record_ttl_s = 3;
  short_lived.ptr_record_ttl_s = 3;
  auto a = responder_in(lan->netns_path(1), short_lived);
  auto b = responder_in(lan->netns_path(2));
  ASSERT_TRUE(a && b);
  const std::string fullname = fullname_of("dev-a");
  ASSERT_TRUE(a->register_service(service("dev-a", "Alpha")).has_value());
  auto browse = browse_on(*b);
  ASSERT_TRUE(browse.wait_resolved(fullname));

  // Three-second records outlive several TTLs only because B asks again in time, and
  // every answer resolves the instance again.
  const auto resolved_at = Clock::now();
  // Ten seconds cover three full TTLs. Should B stop asking, no further resolved event would come
  // and the wait inside the loop would run into its limit.
  while (Clock::now() - resolved_at < 10s)
    ASSERT_TRUE(browse.wait_resolved(fullname));
  EXPECT_EQ(browse.removals_of(fullname), 0u);

  // A's link goes down: no goodbye can leave, so B drops the records at their TTL.
  auto down =
      lan->run_expecting_success(lan->namespace_name(1), {"ip", "link", "set", "lan0", "down"});
  ASSERT_TRUE(down.has_value()) << down.error();
  EXPECT_TRUE(browse.wait_removed(fullname));
}

// Only one responder exists here, so the event has to come from A's own registration: a browser
// sees local services the same way as remote ones.
TEST_F(ResponderOnLan, OwnInstanceIsReportedToo) {
  auto a = responder_in(lan->netns_path(1));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->register_service(service("dev-a", "Alpha")).has_value());
  auto browse = browse_on(*a);
  auto resolved = browse.wait_resolved(fullname_of("dev-a"), [](const ResolvedService& service) {
    return has_address(service, "198.18.0.11");
  });
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->txt.at("name"), "Alpha");
}

// Neither side steps back or picks another name, so the conflict has to be made visible to an
// operator through the log.
TEST_F(ResponderOnLan, TwoHostsClaimingOneNameEachWarnAndKeepIt) {
  // Created before the responders so that no warning of theirs is missed. Both run in this process
  // and write to the same capture.
  log::ScopedCapture capture;
  auto a = responder_in(lan->netns_path(1));
  auto b = responder_in(lan->netns_path(2));
  ASSERT_TRUE(a && b);
  const std::string fullname = fullname_of("same-id");
  // Ports 1111 and 2222 make the two SRV records differ; with identical data there would be no
  // conflict over that name.
  ASSERT_TRUE(a->register_service(service("same-id", "On A", 1111)).has_value());
  ASSERT_TRUE(b->register_service(service("same-id", "On B", 2222)).has_value());

  const auto deadline = Clock::now() + kPatience;
  std::vector<log::CapturedEvent> warnings;
  while (Clock::now() < deadline) {
    // The warnings come from the responders' threads at a time the test cannot know, so it polls
    // until two have been captured or the limit is reached.
    warnings = capture.find("another host answers for one of our names");
    if (warnings.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.level, log::Level::Warn);
    EXPECT_EQ(warning.target, "orb_mesh::discovery::service");
    EXPECT_EQ(warning.field("interface"), "lan0");
    const auto name = warning.field("name");
    ASSERT_TRUE(name.has_value());
    // Both the instance and the host name are claimed twice, so a warning may name either one.
    EXPECT_TRUE(names_equal(*name, fullname) || names_equal(*name, "same-id.local.")) << *name;
  }
  // Neither gives the name up.
  auto browse = browse_on(*b);
  // Port 1111 belongs to A, so B, which holds the same name itself, must still be hearing A's
  // answer.
  EXPECT_TRUE(browse.wait_resolved(
      fullname, [](const ResolvedService& service) { return service.port == 1111; }));
}

// Sends from a plain UDP socket on device 2 and reads what comes back to it.
class PlainSocket {
 public:
  // A failure to enter the namespace or to open the socket both leave fd_ empty, which valid()
  // reports; a constructor has no result to return.
  explicit PlainSocket(const test::TestLan& lan) {
    (void)lan.in_device(2, [&] { fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  }
  bool valid() const { return fd_.valid(); }

  // Send errors are ignored because UDP may lose a datagram anyway; callers repeat the query until
  // a reply comes. An empty vector goes out as a datagram without payload.
  void send_to(const char* address, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    (void)::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to));
  }

  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_.get(), POLLIN, 0};
    // A timeout gives 0 and an error -1, and both end as no datagram.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> bytes(9000);
    const ssize_t got = ::recv(fd_.get(), bytes.data(), bytes.size(), 0);
    if (got < 0) return std::nullopt;
    // Cuts the buffer to what arrived. A datagram without payload yields an empty vector, which is
    // not the same as no value.
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }

 private:
  proto::UniqueFd fd_;
};

// The noise goes out first and the checks follow, so a responder that crashed, hung or took in
// false records would fail the ordinary query and the browse at the end.
TEST_F(ResponderOnLan, HostilePacketsChangeNothingAndLegacyQueriesGetPlainReplies) {
  auto a = responder_in(lan->netns_path(1));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->register_service(service("dev-a", "Alpha")).has_value());
  PlainSocket plain(*lan);
  ASSERT_TRUE(plain.valid());

  // A fixed seed gives the same packets on every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  // The first two are shorter than the 12-byte DNS header. In the third, the bytes 0xc0, 12 point
  // to offset 12, where that very name starts, so a decoder that follows pointers without a limit
  // would never finish. The last promises far more questions than its few bytes can hold.
  const std::vector<std::vector<std::uint8_t>> crafted = {
      {},
      {0x00, 0x00, 0x84, 0x00},
      // A response whose one answer is named by a pointer to itself.
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4},
      // A query claiming 65535 questions.
      {0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 1, 'a', 0},
  };
  // Rounds 0 to 3 send the crafted packets and the other 296 send random ones of 0 to 699 bytes.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes;
    if (round < static_cast<int>(crafted.size())) {
      bytes = crafted[static_cast<std::size_t>(round)];
    } else {
      bytes.resize(random() % 700);
      for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
      // Half of them look like the start of a response, so they get further in.
      if (round % 2 == 0 && bytes.size() >= 4) {
        bytes[2] = 0x84;
        bytes[3] = 0;
      }
    }
    // One packet in three goes to A's own address and the others to the mDNS group, so both ways
    // in are covered.
    plain.send_to(round % 3 == 0 ? "198.18.0.11" : "224.0.0.251", bytes);
  }

  DnsMessage query;
  // The id is how the reply is told apart from anything else that reaches the socket.
  query.header.id = 0x5151;
  query.questions = {{kType, record_type::kPtr, record_class::kIn, false}};
  auto bytes = encode_message(query);
  ASSERT_TRUE(bytes.has_value());
  std::optional<DnsMessage> reply;
  // A is still probing at first and answers nothing; ask until it answers.
  for (int attempt = 0; attempt < 30 && !reply; ++attempt) {
    plain.send_to("198.18.0.11", *bytes);
    while (auto received = plain.receive(500ms)) {
      auto decoded = decode_message(*received);
      if (decoded && decoded->header.is_response() && decoded->header.id == 0x5151) {
        reply = std::move(*decoded);
        break;
      }
    }
  }
  ASSERT_TRUE(reply.has_value()) << "no legacy unicast reply";
  // Plain DNS resolvers expect their question back, and it has to be the one that was sent.
  EXPECT_EQ(reply->questions, query.questions);
  ASSERT_FALSE(reply->answers.empty());
  EXPECT_EQ(std::get<PtrData>(reply->answers[0].data).target, fullname_of("dev-a"));
  for (const auto* section : {&reply->answers, &reply->additionals}) {
    for (const auto& record : *section) {
      // The same limits as for the registry's legacy replies, checked here after the message has
      // been encoded, sent and decoded.
      EXPECT_LE(record.ttl, 10u) << record.name;
      EXPECT_FALSE(record.cache_flush) << record.name;
    }
  }

  // B starts only after the noise, so it knows nothing yet and can resolve dev-a only if A still
  // works.
  auto b = responder_in(lan->netns_path(2));
  ASSERT_TRUE(b);
  auto browse = browse_on(*b);
  EXPECT_TRUE(browse.wait_resolved(fullname_of("dev-a")));
}

// The responder starts in a namespace that has no lan0 yet and must find it by polling, without
// being created anew.
TEST_F(ResponderOnLan, InterfacesThatAppearLaterAreJoinedAndAnnouncedOn) {
  ResponderOptions quick;
  // Shortens the wait until the new interface is noticed.
  quick.interface_poll = 200ms;
  auto late = lan->add_namespace("late");
  ASSERT_TRUE(late.has_value()) << late.error();
  auto a = responder_in(test::TestLan::path_of(*late), quick);
  ASSERT_TRUE(a);
  // Registered before there is a link to announce on, so the service has to be kept and announced
  // once lan0 appears.
  ASSERT_TRUE(a->register_service(service("dev-late", "Late")).has_value());
  auto b = responder_in(lan->netns_path(2));
  ASSERT_TRUE(b);
  auto browse = browse_on(*b);

  auto port = lan->plug_into_bridge(*late, "lan0", test::TestLan::kBridgeName);
  ASSERT_TRUE(port.has_value()) << port.error();
  // The interface gains its addresses step by step while A is already polling, so it may first be
  // seen incomplete. nodad skips duplicate address detection, which would delay the use of the
  // IPv6 address, and the route sends multicast out through lan0.
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"ip", "-4", "address", "add", "198.18.0.40/15", "dev", "lan0"},
           {"ip", "-6", "address", "add", "fd00::40/64", "dev", "lan0", "nodad"},
           {"ip", "route", "add", "224.0.0.0/4", "dev", "lan0"}}) {
    auto done = lan->run_expecting_success(*late, command);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  EXPECT_TRUE(browse.wait_resolved(fullname_of("dev-late"), [](const ResolvedService& service) {
    return has_address(service, "198.18.0.40");
  }));
}

// Having no network is a normal state, not an error: registering and browsing work as usual, and
// the life of a browse can be followed without a peer.
TEST(Responder, RunsWithoutAnyUsableInterfaceAndShutsDownOnce) {
  auto created = test::TestLan::create(0);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto quiet = created->add_namespace("quiet");
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  auto responder = responder_in(test::TestLan::path_of(*quiet));
  ASSERT_TRUE(responder);

  ASSERT_TRUE(responder->register_service(service("dev-q", "Quiet")).has_value());
  EXPECT_EQ(responder->unregister("nobody._veltrino._tcp.local.").error(),
            "service not registered: nobody._veltrino._tcp.local.");
  EXPECT_EQ(responder->browse("_veltrino._tcp.example.").error(),
            "not a service type under local.: \"_veltrino._tcp.example.\"");
  // The type is given without its final dot, and the event below shows it in the full form with
  // the dot.
  auto browse = responder->browse("_veltrino._tcp.local");
  ASSERT_TRUE(browse.has_value());
  auto first = browse->recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<browse_event::SearchStarted>(*first).service_type, kType);

  // A browse ends in a fixed order: SearchStopped is delivered first, and only then is the channel
  // closed, so a reader can tell a shutdown from a lost channel.
  ASSERT_TRUE(responder->shutdown().has_value());
  auto last = browse->recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<browse_event::SearchStopped>(*last).service_type, kType);
  EXPECT_FALSE(browse->recv().has_value());
  EXPECT_TRUE(browse->closed());

  // After the shutdown the calls below return this same error, whatever their arguments;
  // unregister does not even get to looking up the name.
  const std::string shut = "responder already shut down";
  EXPECT_EQ(responder->shutdown().error(), shut);
  EXPECT_EQ(responder->register_service(service("dev-q", "Quiet")).error(), shut);
  EXPECT_EQ(responder->unregister(fullname_of("dev-q")).error(), shut);
  EXPECT_EQ(responder->browse(kType).error(), shut);
}

TEST(Responder, CreationFailsWithTheReasonWhenThePortCannotBeShared) {
  auto created = test::TestLan::create(1);
  ASSERT_TRUE(created.has_value()) << created.error();
  auto entered = created->in_device(1, [] {
    // This socket binds the port without address reuse, which on Linux keeps other sockets from
    // sharing it even if they ask to. It has to stay open until create has returned.
    proto::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5353);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    auto responder = Responder::create();
    ASSERT_FALSE(responder.has_value());
    // The message names the step, the address and the system's reason, enough to find the program
    // that holds the port.
    EXPECT_EQ(responder.error(), "binding 0.0.0.0:5353: Address already in use");
  });
  ASSERT_TRUE(entered.has_value()) << entered.error();
}

}  // namespace
}  // namespace orb::mesh::mdns
