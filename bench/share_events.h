// How the transfer benchmarks follow a transfer on a service's event stream: the share
// module's events for one transfer, when a side first saw bytes move and when it saw the
// transfer end, and the transport its history row names.
#pragma once

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service_under_bench.h"
#include "support/ipc_client.h"

namespace orb::bench {

// A share module event of `type`: for the transfer `id`, or for any transfer when `id` is
// empty (the receiving side names a transfer by its own id). Its payload.
inline std::optional<nlohmann::json> share_event(const std::string& line, std::string_view type,
                                                 const std::string& id) {
  const auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object() || message.value("kind", "") != "event") return std::nullopt;
  const auto& data = message["data"];
  if (data.value("type", "") != "module" || data.value("module", "") != "share")
    return std::nullopt;
  const auto& payload = data["payload"];
  if (payload.value("type", "") != type) return std::nullopt;
  if (!id.empty() && payload.value("transfer_id", "") != id) return std::nullopt;
  return payload;
}

// When one side first saw bytes of the transfer move, when it saw the transfer end, and how.
struct Ending {
  using Clock = std::chrono::steady_clock;
  bool complete = false;
  std::optional<Clock::time_point> first_bytes_at;
  Clock::time_point at{};
  std::string transfer_id;  // the side's own id
  std::string failure;
};

// Gives up at `deadline`, or once `stop` is set (the other side already failed).
inline Ending await_ending(test::IpcClient& client, const std::string& id,
                           Ending::Clock::time_point deadline, const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  Ending ending;
  while (Ending::Clock::now() < deadline && !stop) {
    auto line = client.read_line(1s);
    if (!line) {
      if (client.at_end()) break;
      continue;
    }
    if (!ending.first_bytes_at) {
      if (const auto moved = share_event(*line, "transfer_progress", id);
          moved && (*moved)["progress"].value("bytes_transferred", std::uint64_t{0}) > 0) {
        ending.first_bytes_at = Ending::Clock::now();
      }
    }
    if (const auto done = share_event(*line, "transfer_complete", id)) {
      ending.complete = true;
      ending.at = Ending::Clock::now();
      ending.transfer_id = done->value("transfer_id", "");
      return ending;
    }
    if (share_event(*line, "transfer_failed", id) || share_event(*line, "transfer_cancelled", id)) {
      ending.failure = *line;
      return ending;
    }
  }
  ending.failure =
      stop ? "not awaited: the other side failed" : "no transfer_complete before the deadline";
  return ending;
}

// The transport the service's history row of `id` names.
inline std::string history_transport(ServiceUnderBench& service, const std::string& id) {
  const auto history = service.share({{"cmd", "transfer_history"}});
  if (!history) return "no history";
  for (const auto& row : history->value("transfers", nlohmann::json::array())) {
    if (row.value("id", "") == id && row["transport"].is_string()) return row["transport"];
  }
  return "no row";
}

}  // namespace orb::bench
