// The sending side: the service's own send task with this data directory's identity,
// the receiver at --to/--port as the chosen device (its key pinned by --peer-key),
// reached by the connection strategy's TCP stage. One FILE is the single-file task,
// several the multi-item task (one handshake, the manifest on the first offer). The
// transfer id and the offers' send nonce are fresh unless given, so that a test can
// resume a transfer, or offer again under another device's id. Resume rows live in the
// data directory's transfer_state.db. SIGINT or SIGTERM cancels the transfer the way
// the user's cancel would.
//
// Output: one line per progress state the task publishes, and one at the end:
//   state name=Transferring bytes=N confirmed=M total=T
//   done transfer_id=UUID files=N bytes=B seconds=T transport=tcp wire_bytes=W
// (transport and wire_bytes are counted for one FILE only: "none" and 0 for several)
// A transfer that does not complete ends with exit status 1, "send failed: {text}" and
// "failure code={catalogue code}" on stderr.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <system_error>

#include "orb/proto/error_code.h"
#include "orb/share/send/batch_task.h"
#include "orb/share/send/send_task.h"
#include "orb/share/send/transfer_manager.h"
#include "transfer_tool.h"

namespace orb::transfer_tool {
namespace {

namespace asio = boost::asio;

// The checked form of the command line. plan_from fills it, and transfer_tool_send uses it without
// testing ranges again. The defaults for chunk_size and depth hold when their options are absent.
// transfer_id and send_nonce are always overwritten, first with fresh values and then with the
// option's value if there is one.
struct SendPlan {
  std::filesystem::path data_dir;
  mesh::SocketAddress peer;
  std::array<std::uint8_t, 32> peer_key{};
  proto::Uuid transfer_id;
  std::array<std::uint8_t, 16> send_nonce{};
  std::uint32_t chunk_size = 262144;
  std::size_t depth = 4;
  std::vector<std::filesystem::path> files;
};

// 32 hexadecimal digits, or a UUID's text.
std::optional<std::array<std::uint8_t, 16>> parse_nonce(std::string_view text) {
  // The UUID reading is tried first. Text it does not take must be exactly 32 characters long,
  // which also keeps the substr calls below within range.
  if (auto uuid = proto::uuid_parse(text)) return uuid->bytes;
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    // parse_key_hex reads whole keys of 64 digits, so each pair is padded with 62 zeros and only
    // the first byte is kept: the pair "a7" gives a key that starts with 0xa7. A pair that is not
    // hexadecimal fails here and with it the whole nonce.
    const auto byte = parse_key_hex(std::string(text.substr(2 * i, 2)) + std::string(62, '0'));
    if (!byte) return std::nullopt;
    nonce[i] = (*byte)[0];
  }
  return nonce;
}

// Checks the options one after another and returns the text for the first that fails. Nothing here
// touches the disk, so a FILE that does not exist still passes.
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
  // make_address takes literal addresses only, so a host name is refused, not looked up. The
  // overload with an error code keeps a bad address from throwing.
  const auto address = asio::ip::make_address(*to, error);
  if (error) return tl::unexpected("--to " + *to + " is no IP address");
  const auto port_number = parse_unsigned(*port);
  // The range is tested before the cast to 16 bits below, where 65536 would otherwise turn into
  // port 0.
  if (!port_number || *port_number == 0 || *port_number > 65535) {
    return tl::unexpected("--port " + *port + " is no port number");
  }
  plan.peer = mesh::SocketAddress{address, static_cast<std::uint16_t>(*port_number)};
  const auto key = parse_key_hex(*peer_key);
  if (!key) return tl::unexpected(std::string("--peer-key needs 64 hexadecimal digits"));
  plan.peer_key = *key;
  plan.transfer_id = proto::uuid_new_v4();
  if (const auto id = args.get("transfer-id")) {
    auto parsed = proto::uuid_parse(*id);
    if (!parsed) return tl::unexpected("--transfer-id: " + parsed.error());
    plan.transfer_id = *parsed;
  }
  // The 16 bytes of a fresh version 4 UUID serve as the nonce. Reusing an earlier nonce happens
  // only when --nonce asks for it.
  plan.send_nonce = proto::uuid_new_v4().bytes;
  if (const auto nonce = args.get("nonce")) {
    auto parsed = parse_nonce(*nonce);
    if (!parsed) return tl::unexpected(std::string("--nonce needs 32 hexadecimal digits"));
    plan.send_nonce = *parsed;
  }
  if (const auto size = args.get("chunk-size")) {
    const auto value = parse_unsigned(*size);
    // The upper bound is 4 MiB, which also keeps the cast to 32 bits from losing anything.
    if (!value || *value == 0 || *value > 4194304) {
      return tl::unexpected(std::string("--chunk-size must lie in 1..4194304"));
    }
    plan.chunk_size = static_cast<std::uint32_t>(*value);
  }
  if (const auto depth = args.get("depth")) {
    const auto value = parse_unsigned(*depth);
    // Unlike the chunk size, a depth of 0 is accepted and handed on as it is.
    if (!value || *value > 64) return tl::unexpected(std::string("--depth must lie in 0..64"));
    plan.depth = static_cast<std::size_t>(*value);
  }
  if (args.positional.empty()) return tl::unexpected(std::string("send needs at least one FILE"));
  for (const auto& file : args.positional)
    plan.files.emplace_back(file);
  return plan;
}

// Prints each new state with its counts until the task drops the channel.
asio::awaitable<void> print_states(share::ProgressReceiver progress) {
  // Empty until the first line is out. An empty optional equals no state, so the first value is
  // printed whatever its kind.
  std::optional<proto::TransferState::Kind> printed;
  for (;;) {
    auto value = co_await progress.changed();
    if (!value) co_return;
    // Updates within one state are dropped, so the counts on a line are those at the moment the
    // state was first seen. The Transferring line therefore does not show how far the transfer got
    // in the end.
    if (printed == value->state.kind) continue;
    printed = value->state.kind;
    fmt::print("state name={} bytes={} confirmed={} total={}\n",
               proto::transfer_state_name(value->state.kind), value->bytes_transferred,
               value->bytes_confirmed, value->total_bytes);
    // A pipe makes stdout block-buffered, and without the flush a reader would see the states only
    // once the tool exits.
    std::fflush(stdout);
  }
}

}  // namespace

// Prepares identity, resume store and engines, runs the send task and the state printer on this
// thread's io_context, and judges the outcome by the last progress value. Trouble before the
// transfer starts returns kExitUsage, a transfer that ends in another state than Completed returns
// kExitFailed.
int transfer_tool_send(std::span<const std::string_view> args) {
  constexpr std::string_view kKnown[] = {"data-dir",    "to",         "port",  "peer-key",
                                         "transfer-id", "chunk-size", "depth", "nonce"};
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
  auto store = share::resume_state_open(plan->data_dir / share::kTransferStateDbFileName);
  if (!store) {
    fmt::print(stderr, "cannot open the resume rows: {}\n", store.error().display());
    return kExitUsage;
  }

  share::ShareConfig config;
  config.chunk_size = plan->chunk_size;
  config.pipeline_depth = plan->depth;
  share::SendTarget target;
  target.device_id = proto::uuid_new_v4();  // the receiver's id is not known here
  target.addresses = {plan->peer};
  target.expected_key = plan->peer_key;
  target.route_kind = mesh::SendRoute::StreamOnly;
  target.locally_discovered = true;

  auto clock = std::make_shared<rt::SteadyClock>();
  share::SendEngines engines;
  std::array<std::uint8_t, 32> own_key{};
  std::copy(identity->public_key().begin(), identity->public_key().end(), own_key.begin());
  engines.connector = share::mesh_send_connector_new(
      own_key, {config.send_buffer_size, config.receive_buffer_size}, clock);
  engines.clock = clock;
  // Blocking work gets threads of its own, because the io_context below runs on this one thread
  // and a blocked handler would stall the progress lines and the signal handling too.
  engines.blocking = std::make_shared<asio::thread_pool>(4);
  const auto context_of_transport =
      std::make_shared<const share::TransportContext>(share::TransportContext{*identity});
  auto failures = std::make_shared<share::FailureStore>();
  auto perf = std::make_shared<share::TransferPerfTable>();
  auto wire_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::uint64_t total = 0;
  std::vector<share::BatchItem> items;
  for (const auto& file : plan->files) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A file whose size cannot be read does not end the run here but is listed with size 0.
    // file_size reports an error as the largest possible value, which would make the total wrap
    // around.
    items.push_back(share::BatchItem{file, file.filename().string(), error ? 0 : size});
    total += items.back().size;
  }
  auto channels = share::transfer_channels_new(plan->transfer_id, total);
  // This copy must be taken before the receiver is moved into print_states below. The final
  // outcome is read from it once everything has stopped.
  share::ProgressReceiver last = channels.receiver;

  asio::io_context context;
  asio::signal_set signals(context, SIGINT, SIGTERM);
  const rt::CancelToken cancel = channels.cancel;
  // The wait also completes, with an error, when run() cancels the signal set, and that must not
  // count as the user's cancel.
  signals.async_wait([cancel](const boost::system::error_code& error, int) {
    if (!error) cancel.cancel();
  });
  asio::co_spawn(context, print_states(std::move(channels.receiver)), asio::detached);
  // Taken before the task starts, so the seconds on the done line include connecting and the
  // handshake.
  const auto started = clock->now();
  // The coroutine reaches its captures through this lambda object, so the lambda has to stay a
  // named local that outlives context.run(). A temporary would be gone after the first suspension.
  auto run = [&]() -> asio::awaitable<void> {
    if (items.size() == 1) {
      // The progress sender moves into the input. print_states ends only when the channel is
      // dropped, so no copy of the sender may be kept here.
      share::SendSingleTaskInput input{.transfer_id = plan->transfer_id,
                                       .file_path = plan->files[0],
                                       .config = config,
                                       .target = target,
                                       .progress = std::move(channels.progress),
                                       .cancel = cancel,
                                       .send_nonce = plan->send_nonce,
                                       .started_at = started,
                                       .failures = failures,
                                       .perf_table = perf,
                                       .resume_store = *store,
                                       .transport_context = context_of_transport,
                                       .wire_bytes = wire_bytes,
                                       .engines = engines};
      co_await share::send_single_task(std::move(input));
    } else {
      share::SendBatchTaskInput input{.transfer_id = plan->transfer_id,
                                      .items = items,
                                      .config = config,
                                      .target = target,
                                      .progress = std::move(channels.progress),
                                      .cancel = cancel,
                                      .send_nonce = plan->send_nonce,
                                      .failures = failures,
                                      .resume_store = *store,
                                      .transport_context = context_of_transport,
                                      .engines = engines};
      co_await share::send_batch_task(std::move(input));
    }
    // The pending signal wait counts as work for the io_context, and context.run() would not
    // return without this cancel.
    signals.cancel();
  };
  auto done = asio::co_spawn(context, run(), asio::use_future);
  context.run();
  // The pool is joined before the store is shut down, so that no job still running there can meet
  // a closed store.
  engines.blocking->join();
  // Rethrows an exception that left run(); the future would otherwise hold it unnoticed.
  done.get();
  share::resume_state_shutdown(*store);

  const share::TransferProgress outcome = last.value();
  if (outcome.state.kind != proto::TransferState::Kind::Completed) {
    // Only Failed carries a message of its own. For any other end, such as a cancelled transfer,
    // the name of the state is printed instead.
    const std::string text = outcome.state.kind == proto::TransferState::Kind::Failed
                                 ? outcome.state.failed_message
                                 : std::string(proto::transfer_state_name(outcome.state.kind));
    fmt::print(stderr, "send failed: {}\n", text);
    // The code line appears only if a failure was stored under this transfer id, so a reader of
    // stderr cannot count on it.
    if (auto stored = share::failure_store_get(*failures, plan->transfer_id)) {
      fmt::print(stderr, "failure code={}\n", proto::error_code_as_str(stored->record.code));
    }
    return kExitFailed;
  }
  const auto record = perf->take(plan->transfer_id);
  const double seconds = std::chrono::duration<double>(clock->now() - started).count();
  fmt::print("done transfer_id={} files={} bytes={} seconds={:.3f} transport={} wire_bytes={}\n",
             proto::uuid_to_string(plan->transfer_id), plan->files.size(), total, seconds,
             record ? record->transport : "none", wire_bytes->load());
  return kExitDone;
}

}  // namespace orb::transfer_tool
