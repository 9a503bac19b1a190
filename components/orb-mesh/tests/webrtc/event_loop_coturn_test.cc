// The event loop's relay upkeep against a real coturn whose permissions last seconds and
// whose nonces go stale sooner still. A device behind a NAT reaches a wan peer only
// through its own allocation (relay-only), so every byte needs coturn's permission for
// the peer's address. The refresh runs on a manual clock that the test moves by whole
// periods, while the stack keeps real time for its consent checks and retransmissions.
// Whether the peer's address came in its SDP or was trickled in afterwards, bytes cross
// both ways after several refreshes, long after the first permission would have lapsed;
// coturn logs each refresh, and both sides label the path as relayed.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <numeric>
#include <sstream>
#include <thread>

#include "connection_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/webrtc/event_loop.h"
#include "orb/rt/concurrent_wait.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

// coturn forgets a permission this long after it was last asked for, on its own clock.
constexpr auto kPermissionLifetime = 10s;
// Real time between two refreshes: well inside a permission's life, so a renewal that
// comes late on a loaded machine still lands in time.
constexpr auto kTickSpacing = 3s;
// Bytes a round trip carries each way: more than one channel message.
constexpr std::size_t kRoundTripBytes = 3 * kWebRtcWriteChunk + 99;

// What coturn's log says of a renewed allocation, a granted permission and a request
// that came with a stale nonce.
constexpr const char* kRefreshed = "REFRESH processed, success";
constexpr const char* kPermitted = "CREATE_PERMISSION processed, success";
constexpr const char* kStaleNonce = "error 438: Stale nonce";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The SDP without its candidate lines, as a peer that trickles all of them sends it.
std::string without_candidates(const std::string& sdp) {
  std::istringstream lines(sdp);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("a=candidate:", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

asio::awaitable<tl::expected<IceGathering, MeshError>> gather(std::optional<TurnCredentials> turn, RelayPolicy policy,
                                                               webrtc::PeerRole role, std::string address) {
  WebRtcGatherEnvironment environment;
  environment.clock = std::make_shared<rt::SteadyClock>();
  environment.ranked_addresses = [address] { return std::vector{make_address(address)}; };
  environment.primary_address = [address] { return std::optional(make_address(address)); };
  co_return co_await webrtc_gather_and_connect(turn, policy, role, environment);
}

using Opened = tl::expected<WebRtcChannel, MeshError>;

asio::awaitable<std::optional<Opened>> open(IceGathering gathering, WebRtcRemote remote, RelayPolicy policy,
                                            TrickleReceiver candidates, std::shared_ptr<rt::Clock> clock) {
  co_return co_await webrtc_wait_data_channel_open(std::move(gathering), std::move(remote), policy,
                                                   std::move(candidates), std::move(clock));
}

// Writes `length` bytes and then reads as many back, within `limit` of real time; "" or
// what went wrong.
asio::awaitable<std::string> send_then_receive(WebRtcChannel& channel, std::size_t length, bool send_first,
                                               std::uint8_t seed) {
  auto body = [&]() -> asio::awaitable<std::string> {
    std::vector<std::uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), seed);
    auto write = [&]() -> asio::awaitable<std::string> {
      std::span<const std::uint8_t> rest(bytes);
      while (!rest.empty()) {
        auto written = co_await channel.write.write_some(rest);
        if (!written) co_return "write: " + written.error().message();
        rest = rest.subspan(*written);
      }
      co_return std::string();
    };
    auto read = [&]() -> asio::awaitable<std::string> {
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buffer(65536);
      while (got.size() < length) {
        auto taken = co_await channel.read.read_some(buffer);
        if (!taken) co_return "read: " + taken.error().message();
        if (*taken == 0) co_return "read: end of stream after " + std::to_string(got.size()) + " bytes";
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*taken));
      }
      if (got != bytes) co_return std::string("read: other bytes than were sent");
      co_return std::string();
    };
    if (send_first) {
      if (auto failed = co_await write(); !failed.empty()) co_return failed;
      co_return co_await read();
    }
    if (auto failed = co_await read(); !failed.empty()) co_return failed;
    co_return co_await write();
  };
  rt::SteadyClock real;
  auto outcome = co_await rt::select_biased(body(), real.sleep_for(30s));
  if (outcome.index() == 1) co_return std::string("nothing arrived within 30 s");
  co_return std::get<0>(std::move(outcome));
}

struct PeerCase {
  const char* name;
  bool trickled;  // the peer's candidates come trickled, none in its SDP
};

void PrintTo(const PeerCase& row, std::ostream* out) { *out << row.name; }

class WebRtcLoopCoturn : public ::testing::TestWithParam<PeerCase>, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn([](test::CoturnOptions& options) {
                options.permission_lifetime = kPermissionLifetime;
                options.stale_nonce = 2s;
              }),
              "");
    auto device = add_device_behind(test::Nat::PortPreserving);
    ASSERT_TRUE(device) << device.error();
    near_host = device->host;
    near = std::move(device->io);
    auto wan = internet->add_wan_device();
    ASSERT_TRUE(wan) << wan.error();
    far_host = *wan;
    auto io = test::NamespaceIoThread::start(wan->netns_path());
    ASSERT_TRUE(io) << io.error();
    far = std::move(*io);
  }

  void TearDown() override {
    if (near_channel) end_on(*near, near_channel);
    if (far_channel) end_on(*far, far_channel);
    // The refresh waits the loops left behind end here, on their threads.
    clock->abort_sleepers();
    if (near) near->run(CoturnRig::call([] {}));
  }

  // Drops the channel on its thread and waits there for its loop to end.
  static void end_on(test::NamespaceIoThread& io, std::optional<WebRtcChannel>& channel) {
    auto loop = channel->event_loop;
    io.run(CoturnRig::call([&] { channel.reset(); }));
    (void)io.run(loop.join(), 30s);
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  test::InternetHost near_host;
  test::InternetHost far_host;
  std::unique_ptr<test::NamespaceIoThread> near;  // behind the NAT, with the allocation
  std::unique_ptr<test::NamespaceIoThread> far;   // on the wan, without a relay
  std::optional<WebRtcChannel> near_channel;
  std::optional<WebRtcChannel> far_channel;
};

TEST_P(WebRtcLoopCoturn, BytesCrossAfterSeveralRefreshesPastThePermissionsLife) {
  const auto login = credentials();
  const auto server = coturn->udp_address_v4();
  const TurnCredentials turn{server.address().to_string() + ":" + std::to_string(server.port()), login.first,
                             login.second, std::nullopt, std::nullopt};
  auto near_gathered = near->run(gather(turn, RelayPolicy::RelayOnly, webrtc::PeerRole::Offerer, near_host.ipv4), 30s);
  ASSERT_TRUE(near_gathered) << near_gathered.error().display();
  ASSERT_TRUE(near_gathered->relay);
  const udp::endpoint relayed = near_gathered->relay->relayed;
  auto far_gathered = far->run(gather(std::nullopt, RelayPolicy::Auto, webrtc::PeerRole::Answerer, far_host.ipv4));
  ASSERT_TRUE(far_gathered) << far_gathered.error().display();
  const std::vector<webrtc::Candidate> far_candidates = far_gathered->candidates;

  // The SDP by hand; neither stack is driven by a loop yet.
  near_gathered->peer->add_data_channel("veltrino-transfer", true, true);
  auto parsed_offer = webrtc::Peer::parse_description(near_gathered->peer->create_offer());
  ASSERT_TRUE(parsed_offer);
  auto answered = far_gathered->peer->accept_offer(*parsed_offer, far_gathered->stack_clock->now());
  ASSERT_TRUE(answered) << answered.error().message;
  auto parsed_answer =
      webrtc::Peer::parse_description(GetParam().trickled ? without_candidates(*answered) : *answered);
  ASSERT_TRUE(parsed_answer);
  std::vector<udp::endpoint> far_addresses;
  for (const auto& candidate : parsed_answer->candidates) far_addresses.push_back(candidate.address);
  EXPECT_EQ(far_addresses.empty(), GetParam().trickled);
  ASSERT_TRUE(near_gathered->peer->accept_answer(*parsed_answer, near_gathered->stack_clock->now()));

  log::ScopedCapture capture;
  auto near_queue = rt::unbounded_queue<webrtc::Candidate>();
  auto far_queue = rt::unbounded_queue<webrtc::Candidate>();
  auto near_opened = near->spawn(open(std::move(*near_gathered), WebRtcRemote{std::nullopt, far_addresses, "far"},
                                      RelayPolicy::RelayOnly, std::move(near_queue.second), clock));
  // The far side waits on real time: nothing of it is refreshed.
  auto far_opened = far->spawn(open(std::move(*far_gathered), WebRtcRemote{relayed, {}, "near"}, RelayPolicy::Auto,
                                    std::move(far_queue.second), std::make_shared<rt::SteadyClock>()));
  if (GetParam().trickled) {
    for (const auto& candidate : far_candidates) ASSERT_TRUE(near_queue.first.try_send(candidate));
  }
  ASSERT_EQ(far_opened.wait_for(60s), std::future_status::ready) << coturn->log_text();
  auto far_result = far_opened.get();
  ASSERT_TRUE(far_result && *far_result) << (far_result ? far_result->error().display() : "none");
  far_channel.emplace(std::move(**far_result));
  ASSERT_EQ(near_opened.wait_for(30s), std::future_status::ready);
  auto near_result = near_opened.get();
  ASSERT_TRUE(near_result && *near_result) << (near_result ? near_result->error().display() : "none");
  near_channel.emplace(std::move(**near_result));
  const auto opened_at = std::chrono::steady_clock::now();

  // Refresh after refresh until the first permissions are twice over their life. Each
  // one meets a stale nonce at coturn, is repeated with the new one and succeeds, and
  // then bytes cross both ways.
  std::size_t ticks = 0;
  std::uint8_t seed = 1;
  while (std::chrono::steady_clock::now() < opened_at + 2 * kPermissionLifetime) {
    std::this_thread::sleep_for(kTickSpacing);
    const std::string before = coturn->log_file_text();
    clock->advance(kWebRtcRefreshPeriod);
    ++ticks;
    SCOPED_TRACE("tick " + std::to_string(ticks));
    ASSERT_TRUE(testing::eventually([&] {
      const std::string now = coturn->log_file_text();
      return occurrences(now, kRefreshed) > occurrences(before, kRefreshed) &&
             occurrences(now, kPermitted) > occurrences(before, kPermitted);
    })) << coturn->log_file_text();
    EXPECT_GT(occurrences(coturn->log_file_text(), kStaleNonce), occurrences(before, kStaleNonce));
    auto near_round = near->spawn(send_then_receive(*near_channel, kRoundTripBytes, true, seed));
    auto far_round = far->spawn(send_then_receive(*far_channel, kRoundTripBytes, false, seed));
    ASSERT_EQ(far_round.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(near_round.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(far_round.get(), "");
    EXPECT_EQ(near_round.get(), "");
    ++seed;
  }
  EXPECT_GE(ticks, 3u);
  EXPECT_TRUE(capture.find("the relay refused a request").empty());
  EXPECT_TRUE(capture.find("ICE disconnected, closing").empty());
  // Our own relayed address on one side, the peer's on the other: both cross the relay.
  EXPECT_EQ(near_channel->path->load(), WebRtcPath::Relay);
  EXPECT_EQ(far_channel->path->load(), WebRtcPath::Relay);
}

INSTANTIATE_TEST_SUITE_P(Table, WebRtcLoopCoturn,
                         ::testing::Values(PeerCase{"sdp_candidates", false}, PeerCase{"trickled_candidates", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
