/*
 * Looks for a direct TCP path to the peer while a send runs over a slower one, and raises the
 * promotion signal when an address answers. The prober object only starts the coroutine; the loop
 * sleeps for a period, dials the given addresses and repeats until one answers or the token is
 * cancelled. The socket that wins is closed again, because the probe only proves that the path is
 * there. Whoever holds the signal has to make the connection that uses it.
 */
#include "orb/share/send/promotion_probe.h"

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "orb/log/log.h"
#include "orb/mesh/connection/tcp_dial.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/task_handle.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One probe dial: the socket, or none when the address did not answer in time.
asio::awaitable<std::optional<tcp::socket>> probe_dial(const mesh::SocketAddress& address, rt::Clock& clock) {
  auto connected =
      co_await mesh::mesh_tcp_connect_configured(address, kPromotionProbeDialLimit, std::nullopt, std::nullopt, clock);
  if (!connected) co_return std::nullopt;
  co_return std::move(*connected);
}

class PromotionProber final : public DirectPathProber {
 public:
  explicit PromotionProber(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

  rt::TaskHandle<void> spawn(const asio::any_io_executor& executor, std::vector<mesh::SocketAddress> addresses,
                             proto::Uuid device_id, rt::CancelToken cancel, PromotionSignal signal) override {
    // The coroutine takes its arguments by value, so its frame owns the addresses, the token, the
    // signal and a share of the clock. It therefore does not depend on the prober object staying
    // alive.
    return rt::spawn(executor, promotion_probe(std::move(addresses), std::move(cancel), std::move(signal),
                                               device_id, clock_));
  }

 private:
  const std::shared_ptr<rt::Clock> clock_;
};

}  // namespace

asio::awaitable<void> promotion_probe(std::vector<mesh::SocketAddress> addresses, rt::CancelToken cancel,
                                      PromotionSignal promote, proto::Uuid device_id,
                                      std::shared_ptr<rt::Clock> clock) {
  const std::string device = proto::uuid_to_string(device_id);
  for (;;) {
    // The sleep comes before the first dial, so a transfer that ends within one period causes no
    // probe traffic. Index 0 is the cancel, as the first operand.
    auto woken = co_await rt::select_biased(cancel.cancelled(), clock->sleep_for(kPromotionProbePeriod));
    if (woken.index() == 0 || cancel.is_cancelled()) co_return;
    auto winner = co_await mesh::tcp_dial_first(
        addresses, [&](const mesh::SocketAddress& address) { return probe_dial(address, *clock); });
    // Nobody answered: the next round waits a full period again, with no limit on the number of
    // rounds.
    if (!winner) continue;
    log::info(mesh::kConnectionLogTarget, "promotion probe: direct TCP reachable",
              {{"peer", mesh::socket_address_text(winner->address)}, {"device_id", device}});
    boost::system::error_code ignored;
    winner->socket.close(ignored);
    log::info(kManagerLogTarget, "direct LAN path verified reachable — signalling promotion",
              {{"device_id", device}});
    promote.request();
    co_return;
  }
}

std::shared_ptr<DirectPathProber> promotion_prober_new(std::shared_ptr<rt::Clock> clock) {
  return std::make_shared<PromotionProber>(std::move(clock));
}

}  // namespace orb::share
