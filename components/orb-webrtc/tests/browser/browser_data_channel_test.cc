// A real browser at the other end: Debian's chromium, headless, in a network namespace
// of the test's own with only a loopback interface, loads a page from the test's HTTP
// server at 127.0.0.1 and opens a data channel with a Peer of ours, offering or
// answering; both send 8 MiB and compare SHA-256 of what arrived, then one side closes
// and the other must see it. The browser is driven over its DevTools pipe.
//
// With its address hiding on, the browser writes its host candidates as random ".local"
// names, which we do not resolve: that offer reaches us with no candidate we take, and
// the path comes from the browser's checks to ours. Its mDNS responder needs an
// interface that can multicast, so that row runs on a device of the test LAN.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/data_channel_page.h"
#include "orb/webrtc/peer.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/test_lan.h"

namespace orb::webrtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::uint64_t kTransferSize = 8ull << 20;
constexpr auto kBrowserWait = 90s;

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + (i >> 13)) & 255); }

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

std::string pattern_digest(std::uint64_t total) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> block(1 << 16);
  for (std::uint64_t at = 0; at < total; at += block.size()) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - at));
    for (std::size_t i = 0; i < size; ++i) block[i] = pattern(at + i);
    EVP_DigestUpdate(context, block.data(), size);
  }
  unsigned char digest[32];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return hex(digest, 32);
}

// The browser's DevTools protocol over two FIFOs: NUL-terminated JSON each way.
class DevToolsPipe {
 public:
  DevToolsPipe(int to_browser, int from_browser) : to_browser_(to_browser), from_browser_(from_browser) {}

  json call(const std::string& method, json params, bool in_session = true) {
    const int id = next_id_++;
    json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (in_session && session_) message["sessionId"] = *session_;
    const std::string text = message.dump() + std::string(1, '\0');
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t written = ::write(to_browser_, text.data() + at, text.size() - at);
      if (written <= 0) throw std::runtime_error("writing to the browser failed");
      at += static_cast<std::size_t>(written);
    }
    const auto deadline = std::chrono::steady_clock::now() + kBrowserWait;
    while (true) {
      const auto end = buffer_.find('\0');
      if (end != std::string::npos) {
        json answer = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (answer.contains("id") && answer["id"] == id) {
          if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
          return answer["result"];
        }
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error(method + ": the browser did not answer");
      pollfd readable{from_browser_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(from_browser_, chunk, sizeof chunk);
      if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Evaluates `expression` in the page, awaiting a promise, and gives its value.
  json evaluate(const std::string& expression) {
    const json result = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (result.contains("exceptionDetails")) throw std::runtime_error(expression + ": " + result["exceptionDetails"].dump());
    return result["result"].value("value", json());
  }

  void attach(const std::string& url) {
    const json target = call("Target.createTarget", {{"url", url}}, false);
    const json attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    session_ = attached["sessionId"].get<std::string>();
    const auto deadline = std::chrono::steady_clock::now() + kBrowserWait;
    while (evaluate("typeof makeOffer") != "function") {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the page did not load");
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  int to_browser_;
  int from_browser_;
  int next_id_ = 1;
  std::string buffer_;
  std::optional<std::string> session_;
};

// Our end: a Peer on a UDP socket in the browser's namespace, driven by a thread of
// its own on the real clock. It sends the pattern once the channel opens and hashes
// what arrives.
class OurEnd {
 public:
  OurEnd(std::unique_ptr<Peer> peer, int socket, SocketAddress local)
      : peer_(std::move(peer)), socket_(socket), local_(local) {}
  ~OurEnd() { stop(); }

  void start() { thread_ = std::thread([this] { drive(); }); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void request_close() { close_requested_ = true; }
  bool received_all() const { return received_ >= kTransferSize; }
  bool closed() const { return closed_; }
  std::string received_digest() {
    std::lock_guard lock(mutex_);
    return digest_;
  }

 private:
  void drive() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::optional<std::uint16_t> channel;
    std::uint64_t sent = 0;
    bool close_sent = false;
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping_) {
      const Instant now = std::chrono::steady_clock::now();
      Instant next = now + 20ms;
      while (true) {
        PeerOutput output = peer_->poll_output();
        if (auto* transmit = std::get_if<Transmit>(&output)) {
          const auto destination = transmit->destination;
          ::sendto(socket_, transmit->bytes.data(), transmit->bytes.size(), 0, destination.data(), destination.size());
        } else if (auto* event = std::get_if<Event>(&output)) {
          if (auto* opened = std::get_if<ChannelOpened>(event)) {
            channel = opened->id;
          } else if (auto* data = std::get_if<ChannelData>(event)) {
            EVP_DigestUpdate(context, data->bytes.data(), data->bytes.size());
            received_ += data->bytes.size();
            if (received_ == kTransferSize) {
              unsigned char digest[32];
              unsigned length = 0;
              EVP_DigestFinal_ex(context, digest, &length);
              std::lock_guard lock(mutex_);
              digest_ = hex(digest, 32);
            }
          } else if (std::holds_alternative<ChannelClosed>(*event)) {
            closed_ = true;
          }
        } else {
          next = std::min(next, std::get<NextTimer>(output).at);
          break;
        }
      }
      if (channel && !closed_) {
        while (sent < kTransferSize) {
          const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(16384, kTransferSize - sent));
          std::vector<std::uint8_t> message(size);
          for (std::size_t i = 0; i < size; ++i) message[i] = pattern(sent + i);
          const auto written = peer_->write_binary(*channel, message);
          if (!written || *written == WriteResult::NotAccepted) break;
          sent += size;
        }
        if (close_requested_ && !close_sent) {
          close_sent = true;
          peer_->close_channel(*channel);
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      pollfd readable{socket_, POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 20)));
      while (true) {
        sockaddr_storage source{};
        socklen_t source_length = sizeof source;
        const ssize_t got = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&source), &source_length);
        if (got < 0) break;
        SocketAddress from;
        std::memcpy(from.data(), &source, source_length);
        peer_->handle_input(from, local_, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                            std::chrono::steady_clock::now());
      }
      peer_->handle_timeout(std::chrono::steady_clock::now());
    }
    EVP_MD_CTX_free(context);
  }

  std::unique_ptr<Peer> peer_;
  int socket_;
  SocketAddress local_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> received_{0};
  std::mutex mutex_;
  std::string digest_;
};

template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct BrowserCase {
  const char* name;
  bool browser_offers;
  // The browser's ".local" hiding on, on a device of the test LAN.
  bool hides_addresses = false;
};

class BrowserDataChannel : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(BrowserDataChannel, MovesEightMebibytesEachWayAndSeesTheClose) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  const BrowserCase& row = GetParam();
  test::TempDir folder("webrtc-browser");
  const auto to_browser_path = folder.path() / "to-browser";
  const auto from_browser_path = folder.path() / "from-browser";
  ASSERT_EQ(::mkfifo(to_browser_path.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(from_browser_path.c_str(), 0600), 0);
  // Read-write opens of a FIFO never wait for the other end.
  const int to_browser = ::open(to_browser_path.c_str(), O_RDWR | O_CLOEXEC);
  const int from_browser = ::open(from_browser_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(to_browser, 0);
  ASSERT_GE(from_browser, 0);

  std::optional<test::TestLan> lan;
  if (row.hides_addresses) {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    // A browser that hides its addresses offers only the one its default route leaves
    // from, so its device gets a default route through ours, which forwards nothing.
    const auto routed = lan->run_expecting_success(
        lan->namespace_name(1), {"ip", "route", "add", "default", "via", lan->ipv4_address(2), "dev", "lan0"});
    ASSERT_TRUE(routed) << routed.error();
  }
  std::string command = "exec /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                        "--no-default-browser-check --allow-loopback-in-peer-connection --remote-debugging-pipe "
                        "--user-data-dir='" + (folder.path() / "profile").native() + "'";
  // The browser's mDNS responder cannot start where only loopback exists, so its
  // address hiding is off there.
  if (!row.hides_addresses) command += " --disable-features=WebRtcHideLocalIpsWithMdns";
  command += " about:blank 3<'" + to_browser_path.native() + "' 4>'" + from_browser_path.native() + "'";
  test::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  if (lan) options.network_namespace = lan->netns_path(1);
  auto browser = test::NetnsChild::spawn(options);
  ASSERT_TRUE(browser) << browser.error();
  const std::filesystem::path browser_network =
      lan ? lan->netns_path(1) : std::filesystem::path(fmt::format("/proc/{}/ns/net", browser->pid()));
  // Ours is on the loopback beside the browser, or another device of the LAN.
  const std::filesystem::path our_network = lan ? lan->netns_path(2) : browser_network;
  const std::string our_address = lan ? lan->ipv4_address(2) : "127.0.0.1";

  auto server = test::TestHttpServer::start(
      {"127.0.0.1"},
      [](const test::HttpRequest& request) {
        test::HttpResponse response(boost::beast::http::status::ok, request.version());
        response.set(boost::beast::http::field::content_type, "text/html");
        response.body() = kDataChannelPage;
        response.prepare_payload();
        return response;
      },
      browser_network);
  ASSERT_TRUE(server) << server.error();

  int socket = -1;
  SocketAddress local;
  ASSERT_TRUE(test::in_network_namespace(our_network, [&] {
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, our_address.c_str(), &address.sin_addr);
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    local = SocketAddress(boost::asio::ip::make_address(our_address), ntohs(address.sin_port));
  }));
  ASSERT_GE(socket, 0);

  DevToolsPipe devtools(to_browser, from_browser);
  try {
    devtools.attach((*server)->url() + "/");
    auto peer = std::move(*Peer::create(row.browser_offers ? PeerRole::Answerer : PeerRole::Offerer));
    ASSERT_TRUE(peer->add_local_candidate(CandidateType::Host, local, local));
    const Instant now = std::chrono::steady_clock::now();
    if (row.browser_offers) {
      const auto offer = Peer::parse_description(devtools.evaluate("makeOffer()").get<std::string>());
      ASSERT_TRUE(offer) << offer.error().message;
      if (row.hides_addresses) {
        // Every host candidate it wrote is a name we leave unresolved.
        EXPECT_TRUE(offer->candidates.empty());
        EXPECT_TRUE(std::any_of(offer->skipped_candidates.begin(), offer->skipped_candidates.end(),
                                [](const auto& line) { return line.find(".local") != std::string::npos; }))
            << "the browser wrote no .local candidate";
      }
      // On loopback alone the browser writes no candidate, and with its hiding on only
      // names: the path comes from its checks, as a peer-reflexive candidate.
      const auto answer = peer->accept_offer(*offer, now);
      ASSERT_TRUE(answer) << answer.error().message;
      devtools.evaluate("takeAnswer(" + json(*answer).dump() + ")");
    } else {
      peer->add_data_channel("veltrino-transfer", true, true);
      const std::string offer = peer->create_offer();
      const auto answer = Peer::parse_description(devtools.evaluate("makeAnswer(" + json(offer).dump() + ")").get<std::string>());
      ASSERT_TRUE(answer) << answer.error().message;
      ASSERT_TRUE(peer->accept_answer(*answer, now));
    }
    OurEnd ours(std::move(peer), socket, local);
    ours.start();
    const std::string expected = pattern_digest(kTransferSize);
    EXPECT_EQ(devtools.evaluate(fmt::format("sendAll({})", kTransferSize)), expected);
    EXPECT_EQ(devtools.evaluate(fmt::format("receivedDigest({})", kTransferSize)), expected);
    ASSERT_TRUE(wait_until([&] { return ours.received_all(); }, kBrowserWait));
    EXPECT_EQ(ours.received_digest(), expected);
    if (row.browser_offers) {
      devtools.evaluate("closeChannel()");
      EXPECT_TRUE(wait_until([&] { return ours.closed(); }, kBrowserWait));
    } else {
      ours.request_close();
      EXPECT_EQ(devtools.evaluate("waitClosed()"), true);
    }
    ours.stop();
  } catch (const std::exception& error) {
    std::string log = browser->stderr_text();
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    ADD_FAILURE() << error.what() << "\nbrowser stderr (end):\n" << log;
  }
  ::close(socket);
  ::close(to_browser);
  ::close(from_browser);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrowserDataChannel,
                         ::testing::Values(BrowserCase{"browser_offers", true}, BrowserCase{"we_offer", false},
                                           BrowserCase{"browser_offers_hiding_addresses", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::webrtc
