// A receiving device in a test: a receiver session over an in-memory connection, a
// scripted sender on the other end (the real initiator handshake, then whatever frames
// the case sends, sealed under the session key where it wants them to open), a stand-in
// for routing on the listener channel, and a real checkpoint store on disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orb/proto/blake3.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/chunk/send_pipeline.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/stream/stream_receiver.h"

namespace orb::share::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds both ends of a transfer in one process, so a case can drive a receiver session and check
// what it did. Small helpers make repeatable identities, offers and file contents.
// ReceiverRig::body() joins three coroutines over a pair of memory streams: the session, a routing
// part that answers the offer, and a ScriptedSender playing the case's script. What they saw ends
// up in the rig's fields, which a case reads afterwards. Fields that steer a run, such as
// close_listener and transfer_id, must be set before it starts.
inline std::shared_ptr<const identity::DeviceIdentity> identity_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  auto identity = std::make_shared<identity::DeviceIdentity>(identity::DeviceIdentity{
      proto::Uuid{{seed, 1, 2, 3, 4, 5, 0x40, 7, 0x80, 9, 10, 11, 12, 13, 14, 15}}, "device",
      identity::DeviceSigningKey::from_secret(secret), 0});
  return identity;
}

inline PeerKey public_of(const identity::DeviceIdentity& identity) {
  PeerKey key{};
  std::copy(identity.public_key().begin(), identity.public_key().end(), key.begin());
  return key;
}

// A stream the session may own while the test keeps the real one.
class BorrowedStream final : public PeerStream {
 public:
  // Keeps a plain pointer, so inner must outlive the session. Destroying this wrapper leaves inner
  // untouched, which lets body() finish the receiver's end after the session has returned.
  explicit BorrowedStream(PeerStream& inner) : inner_(&inner) {}
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> d) override {
    return inner_->read(d);
  }
  boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> s) override {
    return inner_->write(s);
  }
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> d) override {
    return inner_->try_read(d);
  }
  boost::asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }

 private:
  PeerStream* inner_;
};

inline TransferOffer offer_for(std::string name, std::uint64_t size, const proto::Uuid& sender,
                               std::uint32_t chunk_size = 262144) {
  TransferOffer offer;
  offer.file_name = std::move(name);
  offer.file_size = size;
  offer.chunk_size = chunk_size;
  // Worked out from the same size and chunk_size that go into the offer, so the three fields
  // agree; a case that wants them to clash edits the result.
  offer.total_chunks = offer_total_chunks(size, chunk_size);
  offer.sender_device_id = sender;
  offer.sender_name = "sender";
  offer.send_nonce.fill(0x5A);
  return offer;
}

inline Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  // The state must not be zero, since the shifts and xors below would keep it zero. A 32-bit seed
  // cannot cancel the constant's upper half, so no seed leads there. The same seed gives the same
  // bytes on each run.
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

inline Bytes text_bytes(std::size_t size) {
  static constexpr std::string_view kLine =
      "the quick brown fox jumps over the lazy dog 0123456789\n";
  // The line is 55 bytes long, so byte 55 is 't' again and the last line may be cut short. The
  // repetition makes the result compress well, unlike random_bytes().
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(kLine[i % kLine.size()]);
  return bytes;
}

inline proto::Blake3Digest hash_of(std::span<const std::uint8_t> bytes) {
  proto::Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

// The sender's end, driven by a case's script.
class ScriptedSender {
 public:
  // Writes go straight to end, while reads go through buffer_ over the same stream. The stream,
  // identity and clock are held by pointer and must outlive this object.
  ScriptedSender(MemoryPeerStream& end, const identity::DeviceIdentity& identity, rt::Clock& clock,
                 proto::Uuid transfer_id)
      : end_(&end), buffer_(end), identity_(&identity), clock_(&clock), transfer_id_(transfer_id) {}

  // The initiator handshake; false when it failed (the failure is kept).
  boost::asio::awaitable<bool> handshake() {
    rt::CancelToken never;
    // Reads through the same buffer_ as read(), so bytes taken in beyond the handshake are still
    // there for the next frame.
    auto result = co_await sender_handshake(buffer_, transfer_id_, identity_->signing_key,
                                            std::nullopt, never, *clock_);
    if (!result) {
      handshake_error = result.error();
      co_return false;
    }
    // chunk() seals with these two, so a chunk sent before this point is not sealed under the
    // session key.
    cipher = result->cipher;
    send_key = result->send_key;
    co_return true;
  }

  // Payloads go out as given; sealing is done in chunk(). The write's result is dropped, so a
  // script carries on after the receiver has closed.
  boost::asio::awaitable<void> send(MessageType type, std::span<const std::uint8_t> payload) {
    (void)co_await frame_write_message(*end_, type, transfer_id_, payload);
  }
  boost::asio::awaitable<void> offer(const TransferOffer& offer) {
    co_await send(MessageType::Offer, transfer_offer_encode_vec(offer));
  }
  // Chunk `seq` of file `file_index`: `plain` compressed when asked, then sealed.
  boost::asio::awaitable<void> chunk(std::uint64_t seq, std::span<const std::uint8_t> plain,
                                     std::uint32_t file_index = 0,
                                     Compression compression = Compression::None) {
    ByteBuffer bytes;
    if (compression != Compression::None) {
      (void)zstd_compress_level3(compression, plain, bytes);
    } else {
      bytes.assign(plain.begin(), plain.end());
    }
    // Sealing comes after compression because sealed bytes no longer compress. Each call makes a
    // new sealer and passes seq in, so a script may send chunks out of order, twice, or under
    // another file's index. The buffer is sealed in place and then sent.
    auto seal = chunk_sealer(cipher, send_key, file_index);
    (void)(*seal)(seq, bytes);
    co_await send(MessageType::Chunk, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  }
  // Every chunk of `data` from chunk `from`, then Done with `hash` (the data's own by
  // default).
  boost::asio::awaitable<void> file(std::span<const std::uint8_t> data, std::uint32_t chunk_size,
                                    std::uint64_t from = 0, std::uint32_t file_index = 0,
                                    std::optional<proto::Blake3Digest> hash = std::nullopt,
                                    Compression compression = Compression::None) {
    const std::uint64_t count = offer_total_chunks(data.size(), chunk_size);
    for (std::uint64_t seq = from; seq < count; ++seq) {
      const std::size_t at = static_cast<std::size_t>(seq * chunk_size);
      // With 10 bytes in chunks of 3, seq 3 starts at 9 and min(3, 1) gives a last chunk of one
      // byte.
      const std::size_t len = std::min<std::size_t>(chunk_size, data.size() - at);
      co_await chunk(seq, data.subspan(at, len), file_index, compression);
    }
    // The default hash covers all of data, including chunks before `from` that were not sent, so a
    // resumed transfer still ends with the hash of the whole file.
    co_await done(hash.value_or(hash_of(data)));
  }
  boost::asio::awaitable<void> done(const proto::Blake3Digest& hash) {
    DonePayload payload;
    std::copy(hash.begin(), hash.end(), payload.file_hash.begin());
    co_await send(MessageType::Done, done_payload_encode(payload));
  }
  // The receiver's next frame; none once it closed or failed.
  boost::asio::awaitable<std::optional<Frame>> read() {
    auto frame = co_await frame_read_message(buffer_);
    if (!frame) co_return std::nullopt;
    // Copied before the move below, so the log keeps a full frame as well as the caller.
    received.push_back(*frame);
    co_return std::move(*frame);
  }
  // Reads until the receiver closes.
  boost::asio::awaitable<void> drain() {
    // Ends once body() has finished the receiver's end. The frames are not lost, since read()
    // stores each one in received.
    for (;;) {
      auto frame = co_await read();
      if (!frame) break;
    }
  }
  void close() { end_->outgoing().finish(); }

  MemoryPeerStream& stream() { return *end_; }
  const proto::Uuid& transfer_id() const { return transfer_id_; }

  crypto::CipherSuite cipher = crypto::CipherSuite::ChaCha20Poly1305;
  std::array<std::uint8_t, 32> send_key{};
  std::optional<ShareError> handshake_error;
  std::vector<Frame> received;

 private:
  MemoryPeerStream* end_;
  FrameBuffer buffer_;
  const identity::DeviceIdentity* identity_;
  rt::Clock* clock_;
  proto::Uuid transfer_id_;
};

using Script = std::function<boost::asio::awaitable<void>(ScriptedSender&)>;

// Routing's part: what it does with the one IncomingOffer (nothing: keeps it pending).
enum class Routing { Accept, Reject, Hold, DropDecision };

class ReceiverRig {
 public:
  ReceiverRig(const std::filesystem::path& dir, rt::Clock& clock, std::uint8_t sender_seed = 7)
      : dir_(dir),
        save_dir(dir / "save"),
        clock_(&clock),
        receiver(identity_from(3)),
        sender(identity_from(sender_seed)) {
    // Creates dir as well, which must exist before the database file can be opened in it.
    std::filesystem::create_directories(save_dir);
    auto opened = resume_state_open(dir / "transfer_state.db");
    store.emplace(std::move(*opened));
    context = std::make_shared<ReceiveContext>(ReceiveContext{&blocking, clock_, &failures});
  }
  // Members are destroyed in reverse order, so store and failures would go before the pool.
  // Joining here makes sure that pool work using them has ended first.
  ~ReceiverRig() {
    if (store) resume_state_shutdown(*store);
    blocking.join();
  }

  // Runs the session and the script until both have ended; the session's result.
  tl::expected<void, ShareError> run(const Script& script, Routing routing = Routing::Accept) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, body(script, routing), boost::asio::use_future);
    // Returns when the context has no work left. A body still waiting for a clock that the test
    // must advance would then leave get() blocked, so such cases spawn body() on a context of
    // their own.
    io.run();
    return result.get();
  }

  // The same, on a context the test drives itself (for a clock the test advances).
  boost::asio::awaitable<tl::expected<void, ShareError>> body(Script script, Routing routing) {
    auto ends = memory_peer_stream_pair();
    MemoryPeerStream& sender_end = ends.first;
    MemoryPeerStream& receiver_end = ends.second;
    auto queue = rt::bounded_queue<IncomingOffer>(4);
    auto& listener = queue.first;
    auto& offers = queue.second;
    // Closed before the session starts, so the session finds nobody to take its offer and the seen
    // fields stay empty.
    if (close_listener) offers.close();
    ReceiverSessionInputs inputs{std::make_unique<BorrowedStream>(receiver_end),
                                 {},
                                 receiver,
                                 settings,
                                 context,
                                 *store,
                                 std::move(listener),
                                 nullptr,
                                 handshake_limit};
    ScriptedSender scripted(sender_end, *sender, *clock_, transfer_id);
    // A coroutine lambda reaches its captures through the lambda object, so session, route and
    // play are named locals that live until the join below ends. Calling a temporary lambda would
    // leave its coroutine with dangling captures.
    auto session = [&]() -> boost::asio::awaitable<tl::expected<void, ShareError>> {
      auto result = co_await receiver_session(std::move(inputs));
      // The session only borrowed its stream, so its return does not close it. Without this,
      // drain() would go on waiting for frames and the join would not end.
      receiver_end.outgoing().finish();
      co_return result;
    };
    auto route = [&]() -> boost::asio::awaitable<void> {
      auto incoming = co_await offers.recv();
      if (!incoming) co_return;
      // These are recorded before the switch because Hold moves incoming away.
      seen.emplace(incoming->offer);
      seen_checkpoint_dir = incoming->checkpoint_dir;
      seen_checkpoint_peer_key = incoming->checkpoint_peer_key;
      seen_peer_key = incoming->peer_identity_key;
      progress.emplace(incoming->progress);
      cancel = incoming->cancel;
      switch (routing) {
        case Routing::Accept:
          (void)incoming->decision.send(TransferDecision::accept(save_dir));
          break;
        case Routing::Reject:
          (void)incoming->decision.send(TransferDecision::reject());
          break;
        case Routing::Hold:
          // Moving the offer into the rig keeps its decision open after route() returns. Under
          // DropDecision, incoming is destroyed at the end of route() with no answer sent.
          held.emplace(std::move(*incoming));
          break;
        case Routing::DropDecision:
          break;
      }
    };
    auto play = [&]() -> boost::asio::awaitable<void> {
      co_await script(scripted);
      // Gives the session an end of input, so one still waiting for frames can finish. A script
      // that needs its side kept open must itself wait for the reply it wants.
      scripted.close();
      co_await scripted.drain();
    };
    // The three must run side by side: the session needs route()'s decision and play()'s frames,
    // while play() reads the session's replies.
    auto [result, routed, played] = co_await rt::join(session(), route(), play());
    (void)routed;
    (void)played;
    // Copied after all three have ended, so replies() and acks() do not show this run until then.
    // A script still running uses the sender's own received.
    received = scripted.received;
    co_return result;
  }

  // The types and payloads of what the receiver wrote after the handshake.
  std::vector<Frame> replies() const {
    std::vector<Frame> out;
    for (const auto& frame : received) {
      // handshake() does not add to received, so a KeyExchange frame is in the list when it was
      // read through read() instead.
      if (frame.header.message_type != MessageType::KeyExchange) out.push_back(frame);
    }
    return out;
  }
  // The chunk sequences of the receiver's Acks, in order.
  std::vector<std::uint64_t> acks() const {
    std::vector<std::uint64_t> out;
    for (const auto& frame : replies()) {
      if (frame.header.message_type == MessageType::Ack) {
        // Repeats are kept, so a chunk acknowledged twice shows up twice.
        out.push_back(*ack_payload_decode(frame.header, frame.payload));
      }
    }
    return out;
  }
  // Every file below the save folder with its size.
  std::vector<std::pair<std::string, std::uintmax_t>> saved() const {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(save_dir)) {
      if (entry.is_regular_file()) {
        out.emplace_back(std::filesystem::relative(entry.path(), save_dir).string(),
                         entry.file_size());
      }
    }
    // Directory iteration has no fixed order, so sorting makes the list comparable. Five bytes in
    // save/a/b.txt give the pair a/b.txt and 5; an empty folder does not show.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path save_dir;
  rt::Clock* clock_;
  boost::asio::thread_pool blocking{2};
  FailureStore failures;
  std::optional<ResumeStateStore> store;
  std::shared_ptr<ReceiveContext> context;
  std::shared_ptr<const identity::DeviceIdentity> receiver;
  std::shared_ptr<const identity::DeviceIdentity> sender;
  ReceiveSettings settings;
  proto::Uuid transfer_id{
      {0x71, 0x72, 0x73, 0x74, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  bool close_listener = false;
  // The session's limit on its whole handshake; none by default.
  std::optional<std::chrono::seconds> handshake_limit;

  std::optional<TransferOffer> seen;
  std::optional<std::filesystem::path> seen_checkpoint_dir;
  std::optional<PeerKey> seen_checkpoint_peer_key;
  std::optional<PeerKey> seen_peer_key;
  std::optional<rt::WatchReceiver<TransferProgress>> progress;
  std::optional<rt::CancelToken> cancel;
  // Set under Routing::Hold. A case can answer later through its decision, or reset this to drop
  // the offer unanswered.
  std::optional<IncomingOffer> held;
  std::vector<Frame> received;
};

}  // namespace orb::share::testing

namespace orb::share::testing {
// Suits a coroutine that needs no clock advanced from outside. An exception thrown in it is
// rethrown by get().
template <class T>
T run_to_end_plain(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(body), boost::asio::use_future);
  context.run();
  return result.get();
}
}  // namespace orb::share::testing
