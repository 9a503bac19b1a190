// QUIC connections that prove a fresh key each and then misuse the control stream: either
// they open none, or they open it and send a control-frame header that declares a payload
// it never sends (past the kind's limit, or within it). A service that waits on such a
// peer for as long as its connection lives, or sizes a buffer by the header, is held by
// every one; a bounded one closes each at the header or at its deadline.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "attack_connections.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/quic/quic_control_frame.h"
#include "orb/share/wire/protocol_version.h"
#include "transfer_tool.h"

namespace orb::hostile_peer {
namespace {

namespace asio = boost::asio;

struct Counts {
  std::size_t proven = 0;
  std::size_t headers_sent = 0;
  std::size_t closed_by_service = 0;
  std::chrono::milliseconds slowest_close{0};
  std::string first_failure;
};

struct Misuse {
  std::optional<std::uint64_t> header_length;  // none: no stream at all
  std::uint8_t header_kind = 0;
};

std::array<std::uint8_t, share::kControlHeaderLen + 1> control_header(const Misuse& misuse) {
  std::array<std::uint8_t, share::kControlHeaderLen + 1> bytes{};
  store_le(bytes.data(), share::kFrameMagic, 4);
  store_le(bytes.data() + 4, share::kFrameVersion, 2);
  store_le(bytes.data() + 6, share::kControlFramingRevision, 2);
  bytes[8] = misuse.header_kind;
  store_le(bytes.data() + 9, *misuse.header_length, 4);
  return bytes;  // and the payload's first byte, 0
}

// Until the service ends the connection: for a stream, its end; without one, the
// failure of waiting for a stream the service would open.
asio::awaitable<bool> service_closes(mesh::QuicConnection& connection,
                                     mesh::QuicRecvStream* stream) {
  if (stream != nullptr) co_return co_await quic_stream_closes(*stream);
  for (;;) {
    auto accepted = co_await connection.accept_bidi_stream();
    if (!accepted) co_return true;
  }
}

asio::awaitable<void> misuse_one(std::shared_ptr<mesh::QuicConnection> connection,
                                 const Misuse& misuse, std::chrono::milliseconds hold,
                                 Counts& counts, rt::Clock& clock) {
  ++counts.proven;
  const auto proven_at = clock.now();
  std::optional<mesh::QuicStreamPair> opened;
  if (misuse.header_length) {
    auto stream = co_await connection->open_bidi_stream();
    if (!stream) co_return;
    opened.emplace(std::move(*stream));
    const auto header = control_header(misuse);
    auto written = co_await opened->send->write(header);
    if (!written) co_return;
    ++counts.headers_sent;
  }
  auto closed = co_await rt::run_until(
      clock, rt::deadline_after(clock, hold),
      service_closes(*connection, opened ? opened->recv.get() : nullptr));
  if (!closed) co_return;
  ++counts.closed_by_service;
  counts.slowest_close =
      std::max(counts.slowest_close,
               std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - proven_at));
}

}  // namespace

int quic_control(std::span<const std::string_view> args) {
  constexpr std::string_view kExtra[] = {"header-kind", "header-length"};
  const auto target = flood_target_parse("quic-control", args, kExtra);
  if (!target) return transfer_tool::kExitUsage;
  Misuse misuse;
  const auto kind = target->number("header-kind", 0);
  if (!kind || *kind > 255) {
    fmt::print(stderr, "quic-control: --header-kind must lie in 0..255\n");
    return transfer_tool::kExitUsage;
  }
  misuse.header_kind = static_cast<std::uint8_t>(*kind);
  if (target->extra.contains("header-length")) {
    const auto length = target->number("header-length", 0);
    if (!length || *length > 0xffffffffu) {
      fmt::print(stderr, "quic-control: --header-length must fit 32 bits\n");
      return transfer_tool::kExitUsage;
    }
    misuse.header_length = *length;
  }
  Counts counts;
  rt::SteadyClock clock;
  const auto hold = target->hold;
  const bool ran = quic_attack_run(
      *target,
      [&counts, &clock, &misuse, hold](std::shared_ptr<mesh::QuicConnection> connection,
                                       std::string failure) -> asio::awaitable<void> {
        if (!connection) {
          if (counts.first_failure.empty()) counts.first_failure = failure;
          co_return;
        }
        co_await misuse_one(std::move(connection), misuse, hold, counts, clock);
      });
  if (!ran) return transfer_tool::kExitUsage;
  fmt::print("proven={} headers_sent={} closed_by_service={} slowest_close_ms={}\n", counts.proven,
             counts.headers_sent, counts.closed_by_service, counts.slowest_close.count());
  if (!counts.first_failure.empty())
    fmt::print(stderr, "first failure: {}\n", counts.first_failure);
  return transfer_tool::kExitDone;
}

}  // namespace orb::hostile_peer
