// The sending side: connects to the receiver, runs the sender's handshake with this data
// directory's identity pinned against --peer-key, then sends each FILE in order on the
// one connection (file index 0, 1, ...; a manifest of all of them when there are
// several), keeping its resume rows in the data directory's transfer_state.db. SIGINT
// or SIGTERM cancels the transfer the way the user's cancel would.
//
// Output, one line per file and one at the end:
//   file index=0 name=a.bin size=N start_offset=S chunks=K wire_bytes=W hash=HEX
//   done transfer_id=UUID files=N bytes=B seconds=T
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <system_error>

#include "orb/proto/blake3.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/sender_handshake.h"
#include "orb/share/socket_peer_stream.h"
#include "orb/share/stream_sender.h"
#include "transfer_tool.h"

namespace orb::transfer_tool {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::chrono::seconds kConnectLimit{10};

struct SendPlan {
  std::filesystem::path data_dir;
  tcp::endpoint peer;
  std::array<std::uint8_t, 32> peer_key{};
  proto::Uuid transfer_id;
  std::uint32_t chunk_size = 262144;
  std::size_t depth = 4;
  std::vector<std::filesystem::path> files;
};

tl::expected<SendPlan, std::string> plan_from(const ToolArgs& args) {
  SendPlan plan;
  const auto data_dir = args.get("data-dir");
  const auto to = args.get("to");
  const auto port = args.get("port");
  const auto peer_key = args.get("peer-key");
  if (!data_dir || !to || !port || !peer_key) {
    return tl::unexpected(std::string("send needs --data-dir, --to, --port and --peer-key"));
  }
  plan.data_dir = *data_dir;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(*to, error);
  if (error) return tl::unexpected("--to " + *to + " is no IP address");
  const auto port_number = parse_unsigned(*port);
  if (!port_number || *port_number == 0 || *port_number > 65535) {
    return tl::unexpected("--port " + *port + " is no port number");
  }
  plan.peer = tcp::endpoint(address, static_cast<std::uint16_t>(*port_number));
  const auto key = parse_key_hex(*peer_key);
  if (!key) return tl::unexpected(std::string("--peer-key needs 64 hexadecimal digits"));
  plan.peer_key = *key;
  plan.transfer_id = proto::uuid_new_v4();
  if (const auto id = args.get("transfer-id")) {
    auto parsed = proto::uuid_parse(*id);
    if (!parsed) return tl::unexpected("--transfer-id: " + parsed.error());
    plan.transfer_id = *parsed;
  }
  if (const auto size = args.get("chunk-size")) {
    const auto value = parse_unsigned(*size);
    if (!value || *value == 0 || *value > 4194304) {
      return tl::unexpected(std::string("--chunk-size must lie in 1..4194304"));
    }
    plan.chunk_size = static_cast<std::uint32_t>(*value);
  }
  if (const auto depth = args.get("depth")) {
    const auto value = parse_unsigned(*depth);
    if (!value || *value > 64) return tl::unexpected(std::string("--depth must lie in 0..64"));
    plan.depth = static_cast<std::size_t>(*value);
  }
  if (args.positional.empty()) return tl::unexpected(std::string("send needs at least one FILE"));
  for (const auto& file : args.positional) plan.files.emplace_back(file);
  return plan;
}

struct Failure {
  std::string text;
};

asio::awaitable<tl::expected<void, Failure>> send_files(
    const SendPlan& plan, const identity::DeviceIdentity& identity,
    std::optional<share::ResumeStateStore> store, asio::thread_pool& blocking, rt::Clock& clock,
    const rt::CancelToken& cancel) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [error] = co_await socket.async_connect(plan.peer, asio::as_tuple(asio::use_awaitable));
    co_return error;
  };
  auto connected =
      co_await rt::run_until(clock, rt::deadline_after(clock, kConnectLimit), connect());
  if (!connected) co_return tl::unexpected(Failure{"connect: timed out"});
  if (*connected) co_return tl::unexpected(Failure{"connect: " + connected->message()});
  socket.set_option(tcp::no_delay(true));
  share::TcpPeerStream stream(std::move(socket));
  share::FrameBuffer buffer(stream);

  auto session = co_await share::sender_handshake(buffer, plan.transfer_id, identity.signing_key,
                                                  plan.peer_key, cancel, clock);
  if (!session) co_return tl::unexpected(Failure{"handshake: " + session.error().display()});

  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> manifest;
  if (plan.files.size() > 1) {
    manifest.emplace();
    for (const auto& file : plan.files) {
      std::error_code error;
      const auto size = std::filesystem::file_size(file, error);
      manifest->emplace_back(file.filename().string(), error ? 0 : size);
    }
  }
  const proto::Uuid nonce = proto::uuid_new_v4();
  share::ProgressSender progress{share::TransferProgress{}};
  const auto started = clock.now();
  std::uint64_t total = 0;
  for (std::uint32_t index = 0; index < plan.files.size(); ++index) {
    share::StreamSenderInput input;
    input.transfer_id = plan.transfer_id;
    input.file.path = plan.files[index];
    input.file.sender_device_id = identity.id;
    input.file.sender_name = identity.display_name;
    input.file.manifest = manifest;
    input.file.send_nonce = nonce.bytes;
    input.file.file_index = index;
    input.chunk_size = plan.chunk_size;
    input.pipeline_depth = plan.depth;
    input.cipher = session->cipher;
    input.send_key = &session->send_key;
    input.cancel = cancel;
    input.resume_store = store;
    input.progress = &progress;
    input.started_at = started;
    input.clock = &clock;
    input.blocking = &blocking;
    auto sent = co_await share::sender_session(buffer, std::move(input));
    if (!sent) {
      co_return tl::unexpected(Failure{fmt::format("file {}: {}", index, sent.error().display())});
    }
    fmt::print("file index={} name={} size={} start_offset={} chunks={} wire_bytes={} hash={}\n",
               index, plan.files[index].filename().string(), sent->file_size, sent->start_offset,
               sent->chunks_sent, sent->wire_bytes, proto::blake3_hex(sent->file_hash));
    std::fflush(stdout);
    total += sent->file_size;
  }
  const auto seconds = std::chrono::duration<double>(clock.now() - started).count();
  fmt::print("done transfer_id={} files={} bytes={} seconds={:.3f}\n",
             proto::uuid_to_string(plan.transfer_id), plan.files.size(), total, seconds);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return tl::expected<void, Failure>{};
}

}  // namespace

int transfer_tool_send(std::span<const std::string_view> args) {
  constexpr std::string_view kKnown[] = {"data-dir", "to",    "port", "peer-key",
                                         "transfer-id", "chunk-size", "depth"};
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
  std::optional<share::ResumeStateStore> store;
  if (auto opened = share::resume_state_open(plan->data_dir / share::kTransferStateDbFileName)) {
    store = std::move(*opened);
  } else {
    fmt::print(stderr, "sending without resume rows: {}\n", opened.error().display());
  }

  asio::io_context context;
  asio::thread_pool blocking(4);
  rt::SteadyClock clock;
  rt::CancelToken cancel;
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) cancel.cancel();
  });
  auto outcome = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<tl::expected<void, Failure>> {
        auto result = co_await send_files(*plan, *identity, store, blocking, clock, cancel);
        signals.cancel();
        co_return result;
      },
      asio::use_future);
  context.run();
  blocking.join();
  auto result = outcome.get();
  if (store) share::resume_state_shutdown(*store);
  if (!result) {
    fmt::print(stderr, "send failed: {}\n", result.error().text);
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace orb::transfer_tool
