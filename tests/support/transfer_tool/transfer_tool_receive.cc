// The receiving side: listens on --listen ADDRESS (port --port, 0 for any), answers each
// connection with the receiver session under this data directory's identity and hands
// each connection's offer to the service's routing of incoming offers, over a host that
// prints every call and decides the offers routing leaves to the user as --pending says:
// "accept" (into --save-dir, default DIR/received), "reject", "leave" (nobody answers;
// the session waits until the sender gives up), or "accept-first" (the first such offer
// accepted, every later one left). Resume rows live in the data directory's
// transfer_state.db and the auto-accept settings and paired devices in its identity.db,
// so a receiver killed and started again on the same directory resumes. Sessions run
// one after another until --connections of them have ended (default 1); SIGINT or
// SIGTERM stops it. --drop-after N drops the first connection once N bytes of it have
// been read (its socket reset), as a network fault would.
//
// Output:
//   listening port=P public_key=HEX
//   offer transfer_id=UUID name=N size=S checkpoint_dir=PATH|none
//   {"call": "...", ...}                   one JSON line per call routing makes of the host
//   {"log": "WARN", "target": "...", "message": "...", "fields": {...}}   routing's events
//   first_chunk index=I at_ms=T            connection I's first file data (monotonic ms)
//   resume_ack index=I start_chunk=N       the chunk the sender resumes connection I from
//   dropped index=0 bytes=N chunks=K at_ms=T   the fault switch fired after K whole chunks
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
#include <mutex>
#include <nlohmann/json.hpp>

#include "orb/identity/identity_store.h"
#include "orb/log/log.h"
#include "orb/rt/clock.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/module/transfer_tables.h"
#include "orb/share/receive/routing.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_receiver.h"
#include "orb/share/receive/transfer_decision.h"
#include "transfer_tool.h"

namespace orb::transfer_tool {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

// AcceptFirst is not acted on as such: share_register_pending_offer turns it into Accept for the
// first offer and Leave for the later ones.
enum class PendingPolicy { Accept, Reject, Leave, AcceptFirst };

// The checked form of the command line. An empty drop_after means that no connection is cut.
struct ReceivePlan {
  std::filesystem::path data_dir;
  std::filesystem::path save_dir;
  tcp::endpoint listen;
  std::uint64_t connections = 1;
  PendingPolicy pending = PendingPolicy::Accept;
  std::optional<std::uint64_t> drop_after;
};

// Checks the options one by one and returns the text of the first failure, so a plan that comes
// back has passed every check here. Nothing is opened or created yet.
tl::expected<ReceivePlan, std::string> plan_from(const ToolArgs& args) {
  ReceivePlan plan;
  const auto data_dir = args.get("data-dir");
  const auto listen = args.get("listen");
  if (!data_dir || !listen)
    return tl::unexpected(std::string("receive needs --data-dir and --listen"));
  plan.data_dir = *data_dir;
  // value_or builds its fallback even when --save-dir is given, and the fallback reads
  // plan.data_dir, so that field has to be set first.
  plan.save_dir = args.get("save-dir").value_or((plan.data_dir / "received").string());
  boost::system::error_code error;
  const auto address = asio::ip::make_address(*listen, error);
  if (error) return tl::unexpected("--listen " + *listen + " is no IP address");
  std::uint64_t port = 0;
  if (const auto text = args.get("port")) {
    const auto value = parse_unsigned(*text);
    // The range is checked before the cast to 16 bits below: 65536 would otherwise become 0, which
    // asks for any free port.
    if (!value || *value > 65535) return tl::unexpected("--port " + *text + " is no port number");
    port = *value;
  }
  plan.listen = tcp::endpoint(address, static_cast<std::uint16_t>(port));
  if (const auto text = args.get("connections")) {
    const auto value = parse_unsigned(*text);
    // With zero connections the loop in serve would end before accepting anything.
    if (!value || *value == 0)
      return tl::unexpected(std::string("--connections must be at least 1"));
    plan.connections = *value;
  }
  if (const auto text = args.get("pending")) {
    if (*text == "accept") {
      plan.pending = PendingPolicy::Accept;
    } else if (*text == "reject") {
      plan.pending = PendingPolicy::Reject;
    } else if (*text == "leave") {
      plan.pending = PendingPolicy::Leave;
    } else if (*text == "accept-first") {
      plan.pending = PendingPolicy::AcceptFirst;
    } else {
      return tl::unexpected("--pending " + *text +
                            " is none of accept, reject, leave, accept-first");
    }
  }
  if (const auto text = args.get("drop-after")) {
    const auto value = parse_unsigned(*text);
    if (!value) return tl::unexpected("--drop-after " + *text + " is no byte count");
    plan.drop_after = *value;
  }
  if (!args.positional.empty()) return tl::unexpected(std::string("receive takes no FILE"));
  return plan;
}

// Whole lines on stdout from any thread.
class LinePrinter {
 public:
  // The lock covers the text, the newline and the flush, so lines from different threads cannot
  // mix. The flush lets a process reading a pipe see each line at once, and keeps printed lines
  // from being lost when this process is killed.
  void print(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void print(const json& value) {
    // File and sender names come from the other side and may not be valid UTF-8. The default
    // handler would throw on them; replace puts U+FFFD in place of the bad bytes.
    print(value.dump(-1, ' ', false, json::error_handler_t::replace));
  }

 private:
  std::mutex mutex_;
};

// Every line goes through this one instance, since separate printers would have separate mutexes.
// A function-local static is initialised once even when several threads arrive together.
LinePrinter& printer() {
  static LinePrinter instance;
  return instance;
}

// Routing's events, debug and up, as JSON lines.
class RoutingEventPrinter final : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    return level >= log::Level::Debug &&
           (target == share::kRoutingLogTarget || target == share::kShareModuleLogTarget);
  }
  void write(const log::Event& event) override {
    json fields = json::object();
    // Fields are keyed by name, so a name that occurs twice in an event keeps its last value.
    for (const auto& field : event.fields)
      fields[std::string(field.name)] = field.value.render();
    printer().print(json{{"log", log::level_name(event.level)},
                         {"target", event.target},
                         {"message", event.message},
                         {"fields", fields}});
  }
};

std::string hex_of(const share::PeerKey& key) {
  return key_hex(key);
}

// The share module's side as this tool plays it: every call printed; the claim and the
// pending offers kept as the module keeps them; nobody signed in, no contacts, no owner
// for any key, no PasteReceiver.
class ToolRoutingHost final : public share::ShareRoutingHost {
 public:
  ToolRoutingHost(const std::filesystem::path& data_dir, std::filesystem::path save_dir,
                  identity::IdentityStore store, PendingPolicy pending)
      : data_dir_(data_dir),
        save_dir_(std::move(save_dir)),
        store_(std::move(store)),
        policy_(pending) {}

  bool share_claim_incoming_transfer_id(const proto::Uuid& id) override {
    // The pending check and the insert run under the lock of claimed_, so two claims of one id
    // cannot both succeed. The answer is false for an id that is already claimed or whose offer
    // was left pending.
    const bool claimed = claimed_.locked([&](std::set<proto::Uuid>& ids) {
      if (pending_.contains(id)) return false;
      return ids.insert(id).second;
    });
    call("share_claim_incoming_transfer_id", id, {{"result", claimed}});
    return claimed;
  }
  void share_release_incoming_transfer_id(const proto::Uuid& id) override {
    claimed_.release(id);
    call("share_release_incoming_transfer_id", id, {});
  }
  void share_history_record_incoming(const proto::Uuid& id,
                                     const share::TransferOffer& offer) override {
    call("share_history_record_incoming", id, offer_fields(offer));
  }
  // Settles the offer before printing, so that the printed line can carry the result in "then". A
  // decision that cannot be delivered is not raised to the caller; its error text appears in that
  // field.
  void share_register_pending_offer(const proto::Uuid& id, const share::TransferOffer& offer,
                                    share::OfferDecisionHandle handle) override {
    PendingPolicy now = policy_;
    // With AcceptFirst the first offer finds answered_first_ false and becomes Accept; the second
    // finds it true and becomes Leave, as does every later one. The flag is set before the answer
    // is delivered, so a failed delivery still uses up the one acceptance.
    if (policy_ == PendingPolicy::AcceptFirst) {
      now = answered_first_ ? PendingPolicy::Leave : PendingPolicy::Accept;
      answered_first_ = true;
    }
    json fields = offer_fields(offer);
    if (now == PendingPolicy::Accept) {
      auto accepted = share::transfer_decision_send(handle, save_dir_);
      fields["then"] = accepted ? "accepted" : accepted.error().display();
    } else if (now == PendingPolicy::Reject) {
      auto rejected = share::transfer_decision_deliver(handle);
      fields["then"] = rejected ? "rejected" : rejected.error().display();
    } else {
      fields["then"] = "left pending";
      // The handle moves into the table unanswered. From then on share_claim_incoming_transfer_id
      // finds the id in pending_ and refuses it.
      pending_.insert(id, std::move(handle));
    }
    call("share_register_pending_offer", id, std::move(fields));
  }
  void share_incoming_file_offer(const proto::Uuid& id, const share::TransferOffer& offer,
                                 const std::filesystem::path& save_dir,
                                 share::IncomingAcceptHandle,
                                 std::optional<proto::Uuid>) override {
    json fields = offer_fields(offer);
    fields["save_dir"] = save_dir.string();
    call("share_incoming_file_offer", id, std::move(fields));
  }
  void share_incoming_text(const proto::Uuid& id, const share::TransferOffer&,
                           std::string text) override {
    // Prints the length in bytes, not the text itself.
    call("share_incoming_text", id, {{"len", text.size()}});
  }
  void share_incoming_paste(const proto::Uuid& id, const share::TransferOffer&,
                            const share::PasteManifest& manifest,
                            std::vector<std::uint8_t> content) override {
    call("share_incoming_paste", id,
         {{"content_type", manifest.content_type}, {"len", content.size()}});
  }
  // Prints and finishes without suspending. The offer and error are taken by value because a
  // coroutine may outlive its caller's arguments.
  asio::awaitable<void> share_record_transfer_failure(const proto::Uuid& id, share::TransferOffer,
                                                      share::ShareError error) override {
    call("share_record_transfer_failure", id, {{"error", error.display()}});
    co_return;
  }
  bool share_slatebox_enabled() override {
    // Only the exact text "true" enables it; a missing setting, a failed read or another spelling
    // such as "1" counts as off.
    const bool enabled = read_setting("slatebox_enabled") == std::optional<std::string>("true");
    printer().print(json{{"call", "share_slatebox_enabled"}, {"result", enabled}});
    return enabled;
  }
  asio::awaitable<std::optional<proto::Uuid>> resolve_peer_trust(
      const share::PeerKey& key) override {
    printer().print(
        json{{"call", "resolve_peer_trust"}, {"peer_key", hex_of(key)}, {"owner", nullptr}});
    co_return std::nullopt;
  }
  bool paste_receiver_installed() override {
    printer().print(json{{"call", "paste_receiver_installed"}, {"result", false}});
    return false;
  }
  std::filesystem::path data_dir() override {
    printer().print(json{{"call", "data_dir"}});
    return data_dir_;
  }
  share::PairedDeviceFacts paired_devices(const share::PeerKey& proven_key,
                                          const proto::Uuid& claimed_device_id) override {
    printer().print(json{{"call", "paired_devices"}});
    // The optional lets the result be declared before it exists. with_store runs the lambda
    // exactly once before it returns, so the dereference below finds a value.
    std::optional<share::PairedDeviceFacts> facts;
    with_store([&](identity::IdentityStore& store) {
      facts = share::routing_paired_devices(store, proven_key, claimed_device_id);
    });
    return std::move(*facts);
  }
  asio::awaitable<std::optional<proto::Uuid>> signed_in_user() override {
    printer().print(json{{"call", "signed_in_user"}, {"user", nullptr}});
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::string>> own_devices_setting() override {
    printer().print(json{{"call", "own_devices_setting"}});
    // Hands on the stored text as it is, without interpreting it. A missing setting and a failed
    // read both give an empty optional.
    co_return read_setting("auto_accept_own_devices");
  }
  asio::awaitable<std::optional<bool>> contact_auto_trust(const proto::Uuid& owner) override {
    printer().print(json{{"call", "contact_auto_trust"}, {"owner", proto::uuid_to_string(owner)}});
    co_return std::nullopt;
  }
  std::optional<std::string> auto_accept_save_dir_setting() override {
    printer().print(json{{"call", "auto_accept_save_dir_setting"}});
    return read_setting("auto_accept_save_dir");
  }
  asio::awaitable<std::filesystem::path> current_save_dir() override {
    printer().print(json{{"call", "current_save_dir"}});
    co_return save_dir_;
  }
  asio::thread_pool& blocking_pool() override { return pool_; }

  // Blocks until the work on pool_ has finished. It is called after context.run() has returned.
  void shutdown() { pool_.join(); }

 private:
  static json offer_fields(const share::TransferOffer& offer) {
    return json{{"file_name", offer.file_name},
                {"file_size", offer.file_size},
                {"sender_device_id", proto::uuid_to_string(offer.sender_device_id)},
                {"sender_name", offer.sender_name}};
  }
  static void call(std::string_view name, const proto::Uuid& id, json fields) {
    json line = json{{"call", name}, {"transfer_id", proto::uuid_to_string(id)}};
    // A caller with no extra fields passes {}, which becomes a null json value rather than an
    // empty object. update throws on null, so it is skipped and the line holds just the call and
    // the id.
    if (fields.is_object()) line.update(fields);
    printer().print(line);
  }
  // The one way to store_ after construction, so that threads take turns with it. The mutex is not
  // recursive: the callback must not call with_store or read_setting.
  void with_store(const std::function<void(identity::IdentityStore&)>& use) {
    std::lock_guard lock(store_mutex_);
    use(store_);
  }
  std::optional<std::string> read_setting(std::string_view key) {
    std::optional<std::string> value;
    with_store([&](identity::IdentityStore& store) {
      auto read = identity::identity_store_get_setting(store, key);
      // An error leaves value empty, so callers cannot tell a failed read from a setting that is
      // not there.
      if (read) value = std::move(*read);
    });
    return value;
  }

  std::filesystem::path data_dir_;
  std::filesystem::path save_dir_;
  std::mutex store_mutex_;
  // Guarded by store_mutex_; reach it through with_store.
  identity::IdentityStore store_;
  PendingPolicy policy_;
  bool answered_first_ = false;
  share::ClaimedIds claimed_;
  share::TransferTable<share::OfferDecisionHandle> pending_;
  asio::thread_pool pool_{2};
};

// Milliseconds of the system's monotonic clock, the same in every namespace of the LAN.
std::uint64_t monotonic_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Follows the frames read from a connection (32-byte headers, payload length at bytes
// 24..31, message type at 6..7) to tell when file data starts, how many whole Chunk
// frames have arrived and which chunk the sender's ResumeAck names.
class FrameCounter {
 public:
  // Returns true when this read completed the connection's first Chunk frame header.
  bool feed(std::span<const std::uint8_t> bytes) {
    // A read can end anywhere inside a header or a payload, so the position in the stream is kept
    // in members between calls. For example, a first read of 40 bytes whose header announces 100
    // puts 32 bytes into header_, takes 8 as payload and leaves payload_left_ at 92 for the next
    // call.
    bool first_chunk = false;
    std::size_t at = 0;
    while (at < bytes.size()) {
      if (payload_left_ > 0) {
        // The minimum is taken in 64 bits before the cast, so a huge announced length is not cut
        // short where size_t is narrower.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
        // Collects at most the first 8 payload bytes of the ResumeAck, over several reads if need
        // be; the rest of the payload is skipped like any other.
        for (std::size_t i = 0; in_resume_ack_ && i < take && resume_ack_len_ < 8; ++i) {
          resume_ack_[resume_ack_len_++] = bytes[at + i];
        }
        payload_left_ -= take;
        at += take;
        // A chunk counts once its last payload byte is here, so one cut in the middle by the drop
        // is left out of the total.
        if (payload_left_ == 0 && in_chunk_) ++chunks_;
        continue;
      }
      header_[header_len_++] = bytes[at++];
      if (header_len_ < header_.size()) continue;
      header_len_ = 0;
      // Little-endian: bytes 04 00 give type 4, and 0B 00 give 11.
      const std::uint16_t type = static_cast<std::uint16_t>(header_[6] | (header_[7] << 8));
      std::uint64_t length = 0;
      // Goes from the highest byte down because the length is little-endian. With 01 at byte 26
      // and zeros in the other seven, the result is 65536.
      for (int i = 7; i >= 0; --i)
        length = (length << 8) | header_[24 + i];
      in_chunk_ = type == 4;
      // The length test makes the first ResumeAck with a payload the one that is kept; a later one
      // cannot overwrite or extend it.
      in_resume_ack_ = type == 11 && resume_ack_len_ == 0;
      // Set at the header, before any payload has been read, and for one header per connection.
      if (in_chunk_ && !seen_chunk_) {
        seen_chunk_ = true;
        first_chunk = true;
      }
      payload_left_ = length;
      // An empty chunk does not reach the payload branch above, so it has to be counted here.
      if (length == 0 && in_chunk_) ++chunks_;
    }
    return first_chunk;
  }
  std::uint64_t chunks() const { return chunks_; }
  // The start chunk of the sender's ResumeAck, once all 8 bytes have arrived.
  std::optional<std::uint64_t> resume_start_chunk() const {
    // Until all 8 bytes are in, the number would be a partial value that looks like a real one.
    if (resume_ack_len_ < 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
      value = (value << 8) | resume_ack_[i];
    return value;
  }

 private:
  std::array<std::uint8_t, 8> resume_ack_{};
  std::size_t resume_ack_len_ = 0;
  bool in_resume_ack_ = false;
  std::array<std::uint8_t, 32> header_{};
  std::size_t header_len_ = 0;
  std::uint64_t payload_left_ = 0;
  bool in_chunk_ = false;
  bool seen_chunk_ = false;
  std::uint64_t chunks_ = 0;
};

// A TCP connection that a network fault cuts once `limit` bytes have been read from it:
// the socket is reset and every later read and write fails. Prints when its first file
// data arrives and when it drops, with the monotonic time.
class DroppingStream final : public share::PeerStream {
 public:
  DroppingStream(tcp::socket socket, std::uint64_t index, std::optional<std::uint64_t> limit)
      : inner_(std::move(socket)), index_(index), limit_(limit) {}

  asio::awaitable<share::IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override {
    // The socket is already closed by then, so the error is made here instead of asking inner_.
    if (dropped_) co_return tl::unexpected(reset());
    const auto room = clip(destination);
    auto got = co_await inner_.read(room);
    if (got) count(room.first(*got));
    // The read that reaches the limit still delivers its bytes, and the failure shows on the next
    // call. With a limit of 100, 90 bytes read and a buffer of 20, clip allows 10, count drops the
    // connection, the caller gets the 10 bytes and its next read gets ConnectionReset.
    co_return got;
  }
  asio::awaitable<share::IoResult<std::size_t>> write(
      std::span<const std::uint8_t> source) override {
    if (dropped_) co_return tl::unexpected(reset());
    co_return co_await inner_.write(source);
  }
  share::IoResult<std::optional<std::size_t>> try_read(
      std::span<std::uint8_t> destination) override {
    if (dropped_) return tl::unexpected(reset());
    const auto room = clip(destination);
    auto got = inner_.try_read(room);
    // The outer test is for an error and the inner one for an empty optional; both go back to the
    // caller without being counted.
    if (got && *got) count(room.first(**got));
    return got;
  }
  asio::awaitable<share::IoResult<void>> flush() override {
    if (dropped_) co_return tl::unexpected(reset());
    co_return co_await inner_.flush();
  }

 private:
  static proto::IoError reset() {
    return proto::IoError::of_kind(proto::IoErrorKind::ConnectionReset);
  }
  // Never past the limit, so the drop falls exactly there.
  std::span<std::uint8_t> clip(std::span<std::uint8_t> destination) const {
    if (!limit_) return destination;
    // The subtraction cannot wrap: clip holds each read to what is left, so read_ does not pass
    // the limit, and once it reaches the limit dropped_ turns further reads away before they get
    // here.
    return destination.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(destination.size(), *limit_ - read_)));
  }
  // Both read paths report their bytes here, in stream order, because FrameCounter has to see each
  // byte exactly once to stay in step with the frames.
  void count(std::span<const std::uint8_t> bytes) {
    read_ += bytes.size();
    // Remembered before feed so that the resume_ack line is printed once, on the read that
    // completes the 8 bytes.
    const bool acked_before = frames_.resume_start_chunk().has_value();
    if (frames_.feed(bytes)) {
      printer().print(fmt::format("first_chunk index={} at_ms={}", index_, monotonic_ms()));
    }
    if (!acked_before && frames_.resume_start_chunk()) {
      printer().print(
          fmt::format("resume_ack index={} start_chunk={}", index_, *frames_.resume_start_chunk()));
    }
    if (!limit_ || read_ < *limit_) return;
    dropped_ = true;
    boost::system::error_code ignored;
    // A linger time of zero makes close send a reset instead of an orderly shutdown, so the sender
    // sees a broken connection rather than a normal end. It must be set while the socket is still
    // open.
    inner_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    inner_.socket().close(ignored);
    printer().print(fmt::format("dropped index={} bytes={} chunks={} at_ms={}", index_, read_,
                                frames_.chunks(), monotonic_ms()));
  }

  share::TcpPeerStream inner_;
  std::uint64_t index_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t read_ = 0;
  // Goes from false to true once; read, write, try_read and flush all test it first.
  bool dropped_ = false;
  FrameCounter frames_;
};

// Routing's part for one connection: the offer the session hands over, routed.
asio::awaitable<void> route_offer(rt::QueueReceiver<share::IncomingOffer>& offers,
                                  std::shared_ptr<ToolRoutingHost> host) {
  auto incoming = co_await offers.recv();
  // No offer came from the session. Returning lets the join in serve finish.
  if (!incoming) co_return;
  // Everything printed is read before incoming is moved into the routing call below.
  printer().print(
      fmt::format("offer transfer_id={} name={} size={} checkpoint_dir={}",
                  proto::uuid_to_string(proto::Uuid{share::offer_identity_key(incoming->offer)}),
                  incoming->offer.file_name, incoming->offer.file_size,
                  incoming->checkpoint_dir ? incoming->checkpoint_dir->string() : "none"));
  co_await share::route_incoming_offer(std::move(host), std::move(*incoming));
}

// Takes one connection at a time and returns how many failed. The next accept waits until both the
// session and the routing of the current connection have ended.
asio::awaitable<std::uint64_t> serve(const ReceivePlan& plan,
                                     std::shared_ptr<const identity::DeviceIdentity> identity,
                                     share::ResumeStateStore store,
                                     std::shared_ptr<const share::ReceiveContext> context,
                                     std::shared_ptr<ToolRoutingHost> host,
                                     tcp::acceptor& acceptor) {
  std::uint64_t failed = 0;
  for (std::uint64_t index = 0; index < plan.connections; ++index) {
    // as_tuple delivers an accept error as a value instead of an exception. Such an error counts
    // as one failure and ends the loop.
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      ++failed;
      break;
    }
    socket.set_option(tcp::no_delay(true));
    boost::system::error_code ignored;
    // Has to be asked before the socket is moved into the stream. If the sender has already gone,
    // the call fails and peer stays a default endpoint.
    const auto peer = socket.remote_endpoint(ignored);
    // Links the two coroutines joined below: the session gets the sending end and route_offer the
    // receiving end. The queue lives in this frame, so the reference offers holds until the join
    // is done.
    auto queue = rt::bounded_queue<share::IncomingOffer>(1);
    auto& offers = queue.second;
    // The limit goes to the first connection alone, so the sender's reconnect can run to its end.
    // With --drop-after and --connections 2, a cut first session and a good second one give
    // failed=1.
    const auto drop_after = index == 0 ? plan.drop_after : std::nullopt;
    share::ReceiverSessionInputs inputs{
        std::make_unique<DroppingStream>(std::move(socket), index, drop_after),
        peer,
        identity,
        share::ReceiveSettings{},
        context,
        store,
        std::move(queue.first),
        nullptr,
        std::nullopt};
    // Both must run at once. The session waits for an answer to its offer and routing is what
    // gives it, so awaiting the session first would leave it waiting.
    auto [result, routed] =
        co_await rt::join(share::receiver_session(std::move(inputs)), route_offer(offers, host));
    (void)routed;
    if (result) {
      printer().print(fmt::format("session index={} result=ok", index));
    } else {
      ++failed;
      printer().print(
          fmt::format("session index={} result=failed error={}", index, result.error().display()));
    }
  }
  co_return failed;
}

}  // namespace

int transfer_tool_receive(std::span<const std::string_view> args) {
  constexpr std::string_view kKnown[] = {"data-dir",    "listen",  "port",      "save-dir",
                                         "connections", "pending", "drop-after"};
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
  auto settings = identity::identity_store_open(plan->data_dir / "identity.db");
  if (!settings) {
    fmt::print(stderr, "cannot open identity.db: {}\n", settings.error().display());
    return kExitUsage;
  }
  // Registered before the port is opened, so that routing's events are printed from the first
  // connection on.
  const auto events = log::add_sink(std::make_shared<RoutingEventPrinter>());

  // The pool outlives the context, whose unfinished tasks may own its strands.
  asio::thread_pool blocking(4);
  asio::io_context context;
  rt::SteadyClock clock;
  share::FailureStore failures;
  // Holds plain pointers to blocking, clock and failures, so those locals must outlive every use
  // of the context; they are declared before it for that reason.
  auto receive_context = std::make_shared<const share::ReceiveContext>(
      share::ReceiveContext{&blocking, &clock, &failures});
  auto host = std::make_shared<ToolRoutingHost>(plan->data_dir, plan->save_dir,
                                                std::move(*settings), plan->pending);
  tcp::acceptor acceptor(context);
  boost::system::error_code error;
  acceptor.open(plan->listen.protocol(), error);
  // Each step runs only if the one before it worked, so error keeps the first failure for the
  // message below. reuse_address has to come before bind, and lets a restarted receiver take its
  // port again while old connections linger in TIME_WAIT.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(plan->listen, error);
  if (!error) acceptor.listen(16, error);
  if (error) {
    fmt::print(stderr, "cannot listen on {}: {}\n", plan->listen.address().to_string(),
               error.message());
    return kExitFailed;
  }
  // Asks the acceptor for the port because --port 0 leaves the choice to the system. It is printed
  // after listen, so whoever waits for this line can connect at once, and before identity is moved
  // from below.
  printer().print(fmt::format("listening port={} public_key={}", acceptor.local_endpoint().port(),
                              key_hex(identity->public_key())));

  auto shared_identity = std::make_shared<const identity::DeviceIdentity>(std::move(*identity));
  asio::signal_set signals(context, SIGINT, SIGTERM);
  // A signal stops the context and leaves a running session unfinished. The cancel after serve
  // also calls this handler, but with an error set, so it does not stop anything then.
  signals.async_wait([&](const boost::system::error_code& failure, int) {
    if (!failure) context.stop();
  });
  // The coroutine makes no progress until context.run() below. Its captures are references to
  // locals of this function, which stay alive while run() is working.
  auto outcome = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::uint64_t> {
        auto failed =
            co_await serve(*plan, shared_identity, *store, receive_context, host, acceptor);
        // The pending signal wait counts as work; without the cancel, run() would not return after
        // the last session.
        signals.cancel();
        co_return failed;
      },
      asio::use_future);
  context.run();
  // Both pools are drained before the resume store is shut down, so no pool work is still running
  // when that happens.
  blocking.join();
  host->shutdown();
  share::resume_state_shutdown(*store);
  // After a signal the coroutine has not finished and the future is not ready. get() would then
  // block for good, because nothing runs the context any more.
  if (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return kExitFailed;
  const std::uint64_t failed = outcome.get();
  printer().print(fmt::format("done sessions={} failed={}", plan->connections, failed));
  // One failed session is enough for kExitFailed, even if a later connection completed the
  // transfer.
  return failed == 0 ? kExitDone : kExitFailed;
}

}  // namespace orb::transfer_tool
