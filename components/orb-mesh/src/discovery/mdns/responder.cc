// The responder's thread: an io_context that waits on the two sockets and on one timer
// set to the earliest thing any core wants done (a probe, an announcement, a delayed
// answer, a query, an expiry, the next look at the interfaces). Every datagram and
// every timer expiry goes through the pure cores (registry, browser) and what they
// return is sent or handed to the browse channels. Public calls run on that thread
// too, one at a time, so the cores are never touched from two threads.
//
// Only the link is listened to: a datagram whose sender lies outside the subnets of
// the interface it came in on, or (from the mDNS port) that arrived with a TTL or hop
// limit below 255 and so was routed, is neither answered nor believed.
#include "orb/mesh/discovery/mdns/responder.h"

#include <malloc.h>
#include <pthread.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "discovery/mdns/browser.h"
#include "discovery/mdns/datagrams.h"
#include "discovery/mdns/interfaces.h"
#include "discovery/mdns/registry.h"
#include "discovery/mdns/sockets.h"
#include "net/burst_warning.h"
#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/proto/quoted_text.h"

namespace orb::mesh::mdns {
namespace {

const std::string kShutDown = "responder already shut down";

constexpr int kLinkHopLimit = 255;
// After a burst this long the heap's free pages go back to the system.
constexpr int kTrimAfterBurstDatagrams = 64;

const char* refusal_text(Browser::Bound bound) {
  switch (bound) {
    case Browser::Bound::kInstancesPerSource:
      return "too many mDNS instances from one address; dropping the rest";
    case Browser::Bound::kInstancesTotal:
      return "too many mDNS instances; dropping the rest";
    case Browser::Bound::kRecordsPerSource:
      return "too many mDNS records from one address; dropping the rest";
  }
  return "";
}

class ResponderImpl final : public Responder {
 public:
  explicit ResponderImpl(ResponderOptions options)
      : options_(options),
        timer_(context_),
        work_(context_.get_executor()),
        random_engine_(std::random_device{}()),
        registry_(options.port, RecordTtls{options.host_record_ttl_s, options.ptr_record_ttl_s},
                  [this] { return random_unit(); }),
        browser_([this] { return random_unit(); }) {}

  ~ResponderImpl() override {
    (void)shutdown();
    if (thread_.joinable()) thread_.join();
  }

  tl::expected<void, std::string> start() {
    auto sockets = MulticastSockets::open(context_, options_.port);
    if (!sockets) return tl::unexpected(sockets.error());
    sockets_ = std::move(*sockets);
    // Still on the caller's thread, so a caller that registers straight away finds
    // the interfaces known.
    poll_interfaces(Clock::now());
    wait_readable(sockets_->v4());
    if (auto* v6 = sockets_->v6()) wait_readable(*v6);
    reschedule();
    thread_ = std::thread([this] {
      // Named so that its share of the service's CPU time can be told apart.
      ::pthread_setname_np(::pthread_self(), "orb-mdns");
      context_.run();
    });
    return {};
  }

  tl::expected<void, std::string> register_service(const ServiceInfo& info) override {
    auto checked = service_info_build(info.service_type, info.instance_name, info.host_name,
                                      info.addresses, info.auto_addresses, info.port, info.txt);
    if (!checked) return tl::unexpected(checked.error());
    return on_loop([&]() -> tl::expected<void, std::string> {
      registry_.add(*checked, Clock::now());
      log::debug(kDiscoveryLogTarget, "mDNS service registered", {{"name", checked->fullname()}});
      reschedule();
      return {};
    });
  }

  tl::expected<void, std::string> unregister(std::string_view fullname) override {
    return on_loop([&]() -> tl::expected<void, std::string> {
      auto goodbyes = registry_.remove(fullname, Clock::now());
      if (!goodbyes) return tl::unexpected("service not registered: " + std::string(fullname));
      send(*goodbyes);
      log::debug(kDiscoveryLogTarget, "mDNS service unregistered", {{"name", fullname}});
      reschedule();
      return {};
    });
  }

  tl::expected<BrowseReceiver, std::string> browse(std::string_view service_type) override {
    auto labels = name_labels(service_type);
    if (!labels || labels->size() < 2 || !names_equal(labels->back(), "local")) {
      std::string text = "not a service type under local.: ";
      proto::append_quoted_text(text, service_type);
      return tl::unexpected(std::move(text));
    }
    const std::string type = name_from_labels(*labels);
    return on_loop([&]() -> tl::expected<BrowseReceiver, std::string> {
      auto channel = std::make_shared<BrowseChannel>();
      for (auto& event : browser_.start(type, Clock::now()))
        channel->push(std::move(event));
      channels_[name_key(type)].push_back(channel);
      browse_types_.emplace(name_key(type), type);
      reschedule();
      return BrowseReceiver(channel);
    });
  }

  tl::expected<void, std::string> shutdown() override {
    std::lock_guard lock(api_mutex_);
    if (shut_down_) return tl::unexpected(kShutDown);
    shut_down_ = true;
    if (!thread_.joinable()) return {};
    run_on_loop_locked([this] {
      send(registry_.remove_all(Clock::now()));
      for (auto& [key, channels] : channels_) {
        for (auto& channel : channels) {
          channel->push(browse_event::SearchStopped{browse_types_[key]});
          channel->close();
        }
      }
      channels_.clear();
      timer_.cancel();
      sockets_->close();
      work_.reset();
      context_.stop();
    });
    thread_.join();
    return {};
  }

 private:
  double random_unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_engine_); }

  // Runs `body` on the loop thread and waits for it. The promise is shared with the
  // handler, so it outlives the handler's use of it whichever thread lets go first.
  template <class Body>
  void run_on_loop_locked(Body&& body) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(context_, [&body, done] {
      body();
      done->set_value();
    });
    finished.wait();
  }

  template <class Body>
  auto on_loop(Body&& body) -> decltype(body()) {
    std::lock_guard lock(api_mutex_);
    if (shut_down_) return tl::unexpected(kShutDown);
    std::optional<decltype(body())> result;
    run_on_loop_locked([&] { result.emplace(body()); });
    return std::move(*result);
  }

  void wait_readable(boost::asio::ip::udp::socket& socket) {
    socket.async_wait(boost::asio::socket_base::wait_read,
                      [this, &socket](const boost::system::error_code& error) {
                        if (error) return;
                        // A burst is drained in one go, but bounded, so the timer
                        // still gets its turn under a flood.
                        int count = 0;
                        for (; count < 64; ++count) {
                          auto datagram = sockets_->receive(socket);
                          if (!datagram) break;
                          handle(*datagram);
                        }
                        burst_datagrams_ = count == 64 ? burst_datagrams_ + count : 0;
                        if (count < 64 && trim_pending_) {
                          // The burst is over: what it made the heap grow by is
                          // handed back rather than kept at its peak.
                          trim_pending_ = false;
                          ::malloc_trim(0);
                        }
                        if (burst_datagrams_ >= kTrimAfterBurstDatagrams) trim_pending_ = true;
                        reschedule();
                        wait_readable(socket);
                      });
  }

  const InterfaceInfo* interface_of(std::uint32_t index) const {
    for (const auto& interface : interfaces_) {
      if (interface.index == index) return &interface;
    }
    return nullptr;
  }

  void handle(const Datagram& datagram) {
    const auto* interface = interface_of(datagram.interface_index);
    if (interface == nullptr || datagram.bytes.empty()) return;
    auto message = decode_message(datagram.bytes);
    if (!message) {
      log::debug(kDiscoveryLogTarget, "ignoring a malformed mDNS packet",
                 {{"error", dns_error_text(message.error())},
                  {"interface", interface->name},
                  {"source", datagram.source.address().to_string()}});
      return;
    }
    const auto now = Clock::now();
    // A legacy querier (not on the mDNS port) may sit behind nothing but its own host's
    // stack, so only the mDNS port is held to the link's hop limit.
    const bool from_mdns_port = datagram.source.port() == options_.port;
    const bool routed = from_mdns_port && datagram.hop_limit && *datagram.hop_limit < kLinkHopLimit;
    if (routed || !source_on_link(*interface, datagram.source.address())) {
      if (off_link_warning_.opens(now)) {
        log::warn(kDiscoveryLogTarget, "ignoring mDNS packets from off the link",
                  {{"interface", interface->name},
                   {"source", datagram.source.address().to_string()},
                   {"hop_limit", datagram.hop_limit.value_or(-1)}});
      }
      return;
    }
    if (message->header.is_response()) {
      // Answers come from the mDNS port; anything else is no responder's.
      if (!from_mdns_port) return;
      for (const auto& name : registry_.conflicts(*message)) {
        log::warn(kDiscoveryLogTarget, "another host answers for one of our names",
                  {{"name", name},
                   {"interface", interface->name},
                   {"source", datagram.source.address().to_string()}});
      }
      dispatch(
          browser_.on_response(*message, datagram.interface_index, now, datagram.source.address()));
      for (const auto& refusal : browser_.take_refusals()) {
        auto& warning = refusal_warnings_[static_cast<std::size_t>(refusal.bound)];
        if (!warning.opens(now)) continue;
        log::warn(kDiscoveryLogTarget, refusal_text(refusal.bound),
                  {{"source", refusal.source.to_string()},
                   {"limit", refusal.limit},
                   {"refused", refusal.refused}});
      }
    } else {
      send(registry_.answer(*message, datagram.interface_index, datagram.source, now));
    }
  }

  void send(const std::vector<OutgoingMessage>& messages) {
    for (const auto& message : messages) {
      auto datagrams = encode_datagrams(message.message);
      if (!datagrams) {
        log::error(kDiscoveryLogTarget, "cannot encode an mDNS message",
                   {{"error", dns_error_text(datagrams.error())}});
        continue;
      }
      sockets_->send(message, *datagrams);
    }
  }

  void dispatch(const std::vector<BrowseEvent>& events) {
    for (const auto& event : events) {
      const std::string* type = std::visit(
          [](const auto& value) -> const std::string* {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, browse_event::ServiceResolved>) {
              return &value.service.service_type;
            } else {
              return &value.service_type;
            }
          },
          event);
      auto channels = channels_.find(name_key(*type));
      if (channels == channels_.end()) continue;
      for (auto& channel : channels->second)
        channel->push(event);
    }
  }

  void poll_interfaces(TimePoint now) {
    next_interface_poll_ = now + options_.interface_poll;
    auto listed = multicast_interfaces();
    if (!listed) return;
    auto usable = sockets_->follow(*listed);
    bool added = false;
    for (const auto& interface : usable) {
      if (interface_of(interface.index) == nullptr) {
        added = true;
        log::debug(kDiscoveryLogTarget, "mDNS on interface", {{"interface", interface.name}});
      }
    }
    for (const auto& interface : interfaces_) {
      const bool kept = std::any_of(usable.begin(), usable.end(), [&](const auto& other) {
        return other.index == interface.index;
      });
      if (!kept) {
        log::debug(kDiscoveryLogTarget, "mDNS interface gone", {{"interface", interface.name}});
        browser_.forget_interface(interface.index, now);
      }
    }
    if (added) browser_.restart_queries(now);
    registry_.set_interfaces(usable, now);
    interfaces_ = std::move(usable);
  }

  // Drops browse channels nobody reads any more, and stops browsing a type that has
  // none left.
  void drop_abandoned_channels() {
    for (auto it = channels_.begin(); it != channels_.end();) {
      std::erase_if(it->second, [](const auto& channel) { return channel.use_count() == 1; });
      if (it->second.empty()) {
        browser_.stop(it->first);
        browse_types_.erase(it->first);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void on_timer() {
    const auto now = Clock::now();
    if (now >= next_interface_poll_) poll_interfaces(now);
    send(registry_.due(now));
    drop_abandoned_channels();
    auto tick = browser_.tick(now);
    dispatch(tick.events);
    if (!tick.questions.empty()) {
      for (const auto& interface : interfaces_) {
        send({{interface.index, std::nullopt,
               browser_.query(tick.questions, interface.index, now)}});
      }
    }
    reschedule();
  }

  void reschedule() {
    TimePoint next = next_interface_poll_;
    for (auto candidate : {registry_.next_wakeup(), browser_.next_wakeup()}) {
      if (candidate && *candidate < next) next = *candidate;
    }
    // Overdue work runs now; a time far in the past would only strain the timer's sums.
    next = std::max(next, Clock::now());
    timer_.expires_at(next);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) on_timer();
    });
  }

  ResponderOptions options_;
  boost::asio::io_context context_;
  boost::asio::steady_timer timer_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mt19937_64 random_engine_;
  std::unique_ptr<MulticastSockets> sockets_;
  Registry registry_;
  Browser browser_;
  std::vector<InterfaceInfo> interfaces_;
  TimePoint next_interface_poll_;
  std::map<std::string, std::vector<std::shared_ptr<BrowseChannel>>> channels_;  // by type key
  std::map<std::string, std::string> browse_types_;                              // key → type
  std::thread thread_;
  BurstWarning off_link_warning_;
  std::array<BurstWarning, 3> refusal_warnings_;  // by Browser::Bound
  int burst_datagrams_ = 0;
  bool trim_pending_ = false;

  std::mutex api_mutex_;
  bool shut_down_ = false;  // under api_mutex_
};

}  // namespace

ResponderOptions responder_options_from(std::optional<std::string_view> ttl_seconds) {
  ResponderOptions options;
  if (!ttl_seconds) return options;
  const std::string_view view = *ttl_seconds;
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), seconds);
  if (error != std::errc() || end != view.data() + view.size() || seconds < 1) return options;
  options.host_record_ttl_s = seconds;
  options.ptr_record_ttl_s = seconds;
  return options;
}

tl::expected<std::shared_ptr<Responder>, std::string> Responder::create(ResponderOptions options) {
  auto responder = std::make_shared<ResponderImpl>(options);
  if (auto started = responder->start(); !started) return tl::unexpected(started.error());
  return responder;
}

}  // namespace orb::mesh::mdns
