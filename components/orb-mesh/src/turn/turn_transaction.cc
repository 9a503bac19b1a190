/*
 * Runs STUN and TURN requests over UDP, where a request or its answer can be lost. The transaction
 * sends the request, reads the socket until the matching answer or the attempt's deadline, and
 * sends again until the attempts run out. The binding query and the permission request are built
 * on it and judge the answer by its message type, because an error response also counts as an
 * answer to the transaction. Datagrams that do not match are taken off the socket and dropped, so
 * nothing else should expect to read them while a transaction runs.
 */
#include "orb/mesh/turn/turn_transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/stun/turn_messages.h"

namespace orb::mesh {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

enum class Wait { Answer, Failed, Expired };

// The outcome tells which field counts: answer goes with Answer, error with Failed, and neither
// with Expired. The default is Expired, so an empty value means the deadline passed.
struct Received {
  Wait outcome = Wait::Expired;
  std::vector<std::uint8_t> answer;
  std::error_code error;
};

// Reads until the answer comes or the attempt's deadline passes; a datagram that is not
// the answer costs no extra time.
asio::awaitable<Received> receive_answer(DatagramSocket& socket, rt::Clock& clock,
                                         std::span<const std::uint8_t> transaction_id,
                                         const asio::ip::udp::endpoint& server,
                                         rt::Clock::time_point deadline) {
  while (clock.now() < deadline) {
    auto batch = socket.receive_batch();
    if (!batch) co_return Received{Wait::Failed, {}, batch.error()};
    for (const auto& datagram : *batch) {
      // An answer is taken only from the exact address and port the request went to, even if the
      // transaction id would match.
      if (datagram.peer != server) continue;
      if (datagram.bytes.size() < stun::kHeaderSize ||
          !std::equal(transaction_id.begin(), transaction_id.end(), datagram.bytes.begin() + 8)) {
        log::trace(kTurnClientLogTarget, "ignoring TURN datagram with mismatched transaction id");
        continue;
      }
      // The datagram's bytes are a view into the batch, so they are copied into the result before
      // the batch goes away. Anything beyond kTurnReceiveBuffer is cut off.
      const auto kept =
          datagram.bytes.subspan(0, std::min(datagram.bytes.size(), kTurnReceiveBuffer));
      co_return Received{Wait::Answer, {kept.begin(), kept.end()}, {}};
    }
    // A batch that held only foreign datagrams is followed by another read at once; the coroutine
    // sleeps only after an empty one.
    if (!batch->empty()) continue;
    auto woken = co_await (socket.wait_readable() || clock.sleep_until(deadline));
    // Index 0 means the socket wait ended first, and its error code is set only on failure. If the
    // timer won, the loop condition sees the passed deadline and the result is Expired.
    if (woken.index() == 0 && std::get<0>(woken)) {
      co_return Received{Wait::Failed, {}, std::get<0>(woken)};
    }
  }
  co_return Received{};
}

// Gives 0 when the response carries no error code, so a failure text reading "error 0" means that
// none was sent.
std::uint16_t error_code_or_zero(const stun::StunMessage& message) {
  return message.error_code.value_or(0);
}

}  // namespace

// The request is only viewed, so the caller must keep its bytes alive until the transaction ends.
asio::awaitable<TurnAnswer> turn_udp_transaction(DatagramSocket& socket, rt::Clock& clock,
                                                 std::span<const std::uint8_t> request,
                                                 asio::ip::udp::endpoint server) {
  if (request.size() < stun::kHeaderSize) {
    co_return tl::unexpected(MeshError::web_socket("TURN request is not a STUN message"));
  }
  const auto transaction_id = request.subspan(8, 12);
  // Each attempt sends the same bytes and so the same transaction id. A late answer to the first
  // send is therefore still accepted during a later attempt.
  for (int attempt = 0; attempt < kTurnTransactionAttempts; ++attempt) {
    const DatagramOut out{server, request};
    auto sent = socket.send_batch(std::span<const DatagramOut>(&out, 1));
    if (!sent) {
      co_return tl::unexpected(
          MeshError::web_socket(fmt::format("TURN send failed: {}", sent.error().message())));
    }
    // Each attempt gets a full wait of its own, so a silent server costs about
    // kTurnTransactionAttempts times kTurnAttemptWait.
    const auto deadline = clock.now() + kTurnAttemptWait;
    auto received = co_await receive_answer(socket, clock, transaction_id, server, deadline);
    if (received.outcome == Wait::Answer) co_return std::move(received.answer);
    if (received.outcome == Wait::Failed) {
      co_return tl::unexpected(
          MeshError::web_socket(fmt::format("TURN recv failed: {}", received.error.message())));
    }
    // Only a time-out that is followed by another send is worth a warning.
    if (attempt + 1 < kTurnTransactionAttempts) {
      log::warn(kTurnClientLogTarget, "TURN request timed out, retrying", {{"attempt", attempt}});
    }
  }
  co_return tl::unexpected(MeshError::timeout());
}

// Takes the request by value so that this coroutine's frame owns the bytes the transaction views.
// The client is held by reference and must outlive the call.
asio::awaitable<TurnAnswer> turn_client_request(const TurnUdpClient& client, rt::Clock& clock,
                                                std::vector<std::uint8_t> request) {
  co_return co_await turn_udp_transaction(*client.socket, clock, request, client.server);
}

asio::awaitable<tl::expected<asio::ip::udp::endpoint, MeshError>> stun_binding_query(
    DatagramSocket& socket, rt::Clock& clock, asio::ip::udp::endpoint server) {
  const auto request = stun::stun_message_finish(stun::stun_message_new(stun::kBindingRequest));
  auto answer = co_await turn_udp_transaction(socket, clock, request, server);
  if (!answer) co_return tl::unexpected(answer.error());
  const auto message = stun::stun_message_parse(*answer);
  if (!message) co_return tl::unexpected(MeshError::web_socket("invalid STUN binding response"));
  // An error response has the request's transaction id too, so it arrives here as a good answer
  // and only its type gives it away.
  if (message->message_type != stun::kBindingSuccess) {
    co_return tl::unexpected(MeshError::web_socket(
        fmt::format("STUN binding failed (error {})", error_code_or_zero(*message))));
  }
  if (!message->mapped_address) {
    co_return tl::unexpected(MeshError::web_socket("STUN binding missing mapped address"));
  }
  co_return *message->mapped_address;
}

// The allocation's auth supplies both the content of the request and the server it goes to.
// Success carries no value; a refusal reports the server's error code.
asio::awaitable<tl::expected<void, MeshError>> turn_client_create_permission(
    const stun::TurnAllocationAuth& auth, DatagramSocket& socket, rt::Clock& clock,
    asio::ip::udp::endpoint peer) {
  const auto request = stun::turn_create_permission_build(auth, peer);
  auto answer = co_await turn_udp_transaction(socket, clock, request, auth.server);
  if (!answer) co_return tl::unexpected(answer.error());
  const auto message = stun::stun_message_parse(*answer);
  if (!message)
    co_return tl::unexpected(MeshError::web_socket("invalid CreatePermission response"));
  if (message->message_type != stun::kCreatePermissionSuccess) {
    co_return tl::unexpected(MeshError::web_socket(
        fmt::format("TURN CreatePermission failed (error {})", error_code_or_zero(*message))));
  }
  co_return tl::expected<void, MeshError>{};
}

}  // namespace orb::mesh
