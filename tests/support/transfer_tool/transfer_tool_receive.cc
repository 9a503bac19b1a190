// The receiving side: listens on --listen ADDRESS (port --port, 0 for any), answers each
// connection with the receiver session under this data directory's identity and accepts
// every offer into --save-dir (default DIR/received), keeping its resume rows in the data
// directory's transfer_state.db, so a receiver killed and started again on the same
// directory resumes. Sessions run one after another until --connections of them have
// ended (default 1); SIGINT or SIGTERM stops it.
//
// Output:
//   listening port=P public_key=HEX
//   offer transfer_id=UUID name=N size=S checkpoint_dir=PATH|none
//   session index=I result=ok            (or result=failed error=TEXT)
//   done sessions=N failed=F
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>

#include "orb/rt/clock.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/failure_store.h"
#include "orb/share/resume_state_store.h"
#include "orb/share/socket_peer_stream.h"
#include "orb/share/stream_receiver.h"
#include "transfer_tool.h"

namespace orb::transfer_tool {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ReceivePlan {
  std::filesystem::path data_dir;
  std::filesystem::path save_dir;
  tcp::endpoint listen;
  std::uint64_t connections = 1;
};

tl::expected<ReceivePlan, std::string> plan_from(const ToolArgs& args) {
  ReceivePlan plan;
  const auto data_dir = args.get("data-dir");
  const auto listen = args.get("listen");
  if (!data_dir || !listen)
    return tl::unexpected(std::string("receive needs --data-dir and --listen"));
  plan.data_dir = *data_dir;
  plan.save_dir = args.get("save-dir").value_or((plan.data_dir / "received").string());
  boost::system::error_code error;
  const auto address = asio::ip::make_address(*listen, error);
  if (error) return tl::unexpected("--listen " + *listen + " is no IP address");
  std::uint64_t port = 0;
  if (const auto text = args.get("port")) {
    const auto value = parse_unsigned(*text);
    if (!value || *value > 65535) return tl::unexpected("--port " + *text + " is no port number");
    port = *value;
  }
  plan.listen = tcp::endpoint(address, static_cast<std::uint16_t>(port));
  if (const auto text = args.get("connections")) {
    const auto value = parse_unsigned(*text);
    if (!value || *value == 0)
      return tl::unexpected(std::string("--connections must be at least 1"));
    plan.connections = *value;
  }
  if (!args.positional.empty()) return tl::unexpected(std::string("receive takes no FILE"));
  return plan;
}

// Routing's part for one connection: every offer is accepted into the save folder (the
// folder of a fitting checkpoint when there is one).
asio::awaitable<void> accept_offer(rt::QueueReceiver<share::IncomingOffer>& offers,
                                   const std::filesystem::path& save_dir) {
  auto incoming = co_await offers.recv();
  if (!incoming) co_return;
  fmt::print("offer sender={} name={} size={} checkpoint_dir={}\n",
             proto::uuid_to_string(incoming->offer.sender_device_id), incoming->offer.file_name,
             incoming->offer.file_size,
             incoming->checkpoint_dir ? incoming->checkpoint_dir->string() : "none");
  std::fflush(stdout);
  (void)incoming->decision.send(
      share::TransferDecision::accept(incoming->checkpoint_dir.value_or(save_dir)));
}

asio::awaitable<std::uint64_t> serve(const ReceivePlan& plan,
                                     std::shared_ptr<const identity::DeviceIdentity> identity,
                                     share::ResumeStateStore store,
                                     std::shared_ptr<const share::ReceiveContext> context,
                                     tcp::acceptor& acceptor) {
  std::uint64_t failed = 0;
  for (std::uint64_t index = 0; index < plan.connections; ++index) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      ++failed;
      break;
    }
    socket.set_option(tcp::no_delay(true));
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    auto queue = rt::bounded_queue<share::IncomingOffer>(1);
    auto& offers = queue.second;
    share::ReceiverSessionInputs inputs{std::make_unique<share::TcpPeerStream>(std::move(socket)),
                                        peer,
                                        identity,
                                        share::ReceiveSettings{},
                                        context,
                                        store,
                                        std::move(queue.first),
                                        nullptr,
                                        std::nullopt};
    auto [result, routed] = co_await rt::join(share::receiver_session(std::move(inputs)),
                                              accept_offer(offers, plan.save_dir));
    (void)routed;
    if (result) {
      fmt::print("session index={} result=ok\n", index);
    } else {
      ++failed;
      fmt::print("session index={} result=failed error={}\n", index, result.error().display());
    }
    std::fflush(stdout);
  }
  co_return failed;
}

}  // namespace

int transfer_tool_receive(std::span<const std::string_view> args) {
  constexpr std::string_view kKnown[] = {"data-dir", "listen", "port", "save-dir", "connections"};
  auto parsed = parse_tool_args(args, kKnown);
  if (!parsed) {
    fmt::print(stderr, "{}\n", parsed.error());
    return kExitUsage;
  }
  auto plan = plan_from(*parsed);
  if (!plan) {
    fmt::print(stderr, "{}\n", plan.error());
    return kExitUsage;
  }
  auto identity = load_tool_identity(plan->data_dir);
  if (!identity) {
    fmt::print(stderr, "cannot load the identity: {}\n", identity.error());
    return kExitUsage;
  }
  std::error_code made;
  std::filesystem::create_directories(plan->save_dir, made);
  auto store = share::resume_state_open(plan->data_dir / share::kTransferStateDbFileName);
  if (!store) {
    fmt::print(stderr, "cannot open the resume rows: {}\n", store.error().display());
    return kExitUsage;
  }

  asio::io_context context;
  asio::thread_pool blocking(4);
  rt::SteadyClock clock;
  share::FailureStore failures;
  auto receive_context = std::make_shared<const share::ReceiveContext>(
      share::ReceiveContext{&blocking, &clock, &failures});
  tcp::acceptor acceptor(context);
  boost::system::error_code error;
  acceptor.open(plan->listen.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(plan->listen, error);
  if (!error) acceptor.listen(16, error);
  if (error) {
    fmt::print(stderr, "cannot listen on {}: {}\n", plan->listen.address().to_string(),
               error.message());
    return kExitFailed;
  }
  fmt::print("listening port={} public_key={}\n", acceptor.local_endpoint().port(),
             key_hex(identity->public_key()));
  std::fflush(stdout);

  auto shared_identity = std::make_shared<const identity::DeviceIdentity>(std::move(*identity));
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& failure, int) {
    if (!failure) context.stop();
  });
  auto outcome = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::uint64_t> {
        auto failed = co_await serve(*plan, shared_identity, *store, receive_context, acceptor);
        signals.cancel();
        co_return failed;
      },
      asio::use_future);
  context.run();
  blocking.join();
  share::resume_state_shutdown(*store);
  if (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return kExitFailed;
  const std::uint64_t failed = outcome.get();
  fmt::print("done sessions={} failed={}\n", plan->connections, failed);
  return failed == 0 ? kExitDone : kExitFailed;
}

}  // namespace orb::transfer_tool
