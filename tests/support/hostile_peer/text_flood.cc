// Texts one after another, each from a fresh key on a connection of its own: a text needs
// no decision from the user, so a service that takes every one fills its history and its
// user's screen for as long as the sender likes. A bounded service admits a sender's
// allowance and rejects the rest at the offer. Prints how many were accepted, rejected
// and closed without an answer.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "attack_connections.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/receive/routing.h"
#include "transfer_tool.h"

namespace orb::hostile_peer {
namespace {

namespace asio = boost::asio;
using share::MessageType;

struct Counts {
  std::size_t accepted = 0;
  std::size_t rejected = 0;
  std::size_t unanswered = 0;
};

asio::awaitable<void> send_texts(FloodTarget target, std::uint64_t bytes, Counts& counts) {
  rt::SteadyClock clock;
  const asio::ip::tcp::endpoint to(target.address, target.port);
  for (std::uint64_t number = 0; number < target.count; ++number) {
    std::optional<ProvenStream> proven;
    if (co_await tcp_prove_fresh_key(to, target.peer_key, clock, proven) != ProveOutcome::Proven) {
      ++counts.unanswered;
      continue;
    }
    const auto payload =
        share::transfer_offer_encode_vec(hostile_offer(std::string(share::kTextItemName), bytes));
    if (!co_await share::frame_write_message(*proven->stream, MessageType::Offer,
                                             proven->transfer_id, payload)) {
      ++counts.unanswered;
      continue;
    }
    auto answer = co_await rt::run_until(clock, rt::deadline_after(clock, target.hold),
                                         share::frame_read_message(*proven->buffer));
    if (!answer || !*answer) {
      ++counts.unanswered;
    } else if ((*answer)->header.message_type == MessageType::Accept) {
      ++counts.accepted;
    } else if ((*answer)->header.message_type == MessageType::Reject) {
      ++counts.rejected;
    } else {
      ++counts.unanswered;
    }
  }
}

}  // namespace

int text_flood(std::span<const std::string_view> args) {
  constexpr std::string_view kExtra[] = {"bytes"};
  const auto target = flood_target_parse("text-flood", args, kExtra);
  if (!target) return transfer_tool::kExitUsage;
  const auto bytes = target->number("bytes", 64);
  if (!bytes || *bytes == 0) {
    fmt::print(stderr, "text-flood: --bytes N > 0\n");
    return transfer_tool::kExitUsage;
  }
  Counts counts;
  asio::io_context context;
  auto done = asio::co_spawn(context, send_texts(*target, *bytes, counts), asio::use_future);
  context.run();
  done.get();
  fmt::print("accepted={} rejected={} unanswered={}\n", counts.accepted, counts.rejected,
             counts.unanswered);
  return transfer_tool::kExitDone;
}

}  // namespace orb::hostile_peer
