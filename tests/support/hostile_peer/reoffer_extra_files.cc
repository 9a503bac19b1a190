// A device the user accepted one file from comes back with more: the first connection
// offers one file and, once it is accepted, sends half of it and drops after the
// receiver confirmed some, as a broken link would;
// a second connection proves the same key and offers the same transfer again, now as a
// batch that lists the accepted file and extra ones. A receiver that takes up the earlier
// acceptance for whatever the re-offer names writes files nobody accepted; a sound one
// asks its user about the re-offer as a fresh offer. Prints the answer to each offer.
#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "attack_connections.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/chunk/send_pipeline.h"
#include "orb/share/stream/stream_sender.h"
#include "transfer_tool.h"

namespace orb::hostile_peer {
namespace {

namespace asio = boost::asio;
using share::MessageType;

// The service's answer to an offer within the hold.
asio::awaitable<std::string> answer_to(ProvenStream& proven, const share::TransferOffer& offer,
                                       std::chrono::milliseconds hold, rt::Clock& clock) {
  if (!co_await share::frame_write_message(*proven.stream, MessageType::Offer,
                                           proven.transfer_id,
                                           share::transfer_offer_encode_vec(offer))) {
    co_return "closed";
  }
  auto answer = co_await rt::run_until(clock, rt::deadline_after(clock, hold),
                                       share::frame_read_message(*proven.buffer));
  if (!answer) co_return "none";
  if (!*answer) co_return "closed";
  switch ((*answer)->header.message_type) {
    case MessageType::Accept:
      co_return "accepted";
    case MessageType::Resume:
      co_return "resume";
    case MessageType::Reject:
      co_return "rejected";
    default:
      co_return std::string(share::message_type_name((*answer)->header.message_type));
  }
}

// The first half of the offered file's chunks, sealed as a sender seals them; whether
// the receiver confirmed some of them (an Ack) within the hold, so that it keeps a
// checkpoint of the transfer.
asio::awaitable<bool> send_half(ProvenStream& proven, const share::TransferOffer& offer,
                                std::chrono::milliseconds hold, rt::Clock& clock) {
  const auto seal = share::chunk_sealer(proven.cipher, proven.send_key, 0);
  for (std::uint64_t seq = 0; seq < offer.total_chunks / 2; ++seq) {
    share::ByteBuffer bytes(offer.chunk_size, static_cast<std::uint8_t>('h'));
    if (!(*seal)(seq, bytes)) co_return false;
    if (!co_await share::frame_write_message(*proven.stream, MessageType::Chunk,
                                             proven.transfer_id, bytes)) {
      co_return false;
    }
  }
  const auto deadline = rt::deadline_after(clock, hold);
  for (;;) {
    auto frame = co_await rt::run_until(clock, deadline, share::frame_read_message(*proven.buffer));
    if (!frame || !*frame) co_return false;
    if ((*frame)->header.message_type == MessageType::Ack) co_return true;
  }
}

asio::awaitable<std::string> reoffer(FloodTarget target, std::uint64_t extra, std::uint64_t bytes) {
  rt::SteadyClock clock;
  const asio::ip::tcp::endpoint to(target.address, target.port);
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  const proto::Uuid transfer_id = proto::uuid_new_v4();
  const share::TransferOffer offer = hostile_offer("accepted.bin", bytes);

  std::string first;
  bool confirmed = false;
  {
    std::optional<ProvenStream> proven;
    if (co_await tcp_prove_key(to, target.peer_key, secret, transfer_id, clock, proven) !=
        ProveOutcome::Proven) {
      co_return "first=unproven";
    }
    first = co_await answer_to(*proven, offer, target.hold, clock);
    if (first != "accepted") co_return "first=" + first;
    confirmed = co_await send_half(*proven, offer, target.hold, clock);
  }  // the connection drops here, in the middle of the file
  if (!confirmed) co_return "first=accepted confirmed=0";
  // Long enough for the service to see the first connection end.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await pause.async_wait(asio::use_awaitable);

  share::TransferOffer more = offer;
  std::vector<std::pair<std::string, std::uint64_t>> list = {{offer.file_name, bytes}};
  for (std::uint64_t index = 1; index <= extra; ++index)
    list.emplace_back(fmt::format("extra-{}.bin", index), bytes);
  more.manifest = std::move(list);
  std::optional<ProvenStream> proven;
  if (co_await tcp_prove_key(to, target.peer_key, secret, transfer_id, clock, proven) !=
      ProveOutcome::Proven) {
    co_return "first=" + first + " second=unproven";
  }
  const std::string second = co_await answer_to(*proven, more, target.hold, clock);
  co_return "first=" + first + " confirmed=1 second=" + second;
}

}  // namespace

int reoffer_extra_files(std::span<const std::string_view> args) {
  constexpr std::string_view kExtra[] = {"extra", "bytes"};
  const auto target = flood_target_parse("reoffer-extra-files", args, kExtra, 1);
  if (!target) return transfer_tool::kExitUsage;
  const auto extra = target->number("extra", 2);
  const auto bytes = target->number("bytes", 1048576);
  if (!extra || *extra == 0 || !bytes || *bytes == 0) {
    fmt::print(stderr, "reoffer-extra-files: --extra N > 0, --bytes B > 0\n");
    return transfer_tool::kExitUsage;
  }
  asio::io_context context;
  auto done = asio::co_spawn(context, reoffer(*target, *extra, *bytes), asio::use_future);
  context.run();
  fmt::print("{}\n", done.get());
  return transfer_tool::kExitDone;
}

}  // namespace orb::hostile_peer
