// A running orb-daemon as a benchmark drives it: its process, a client connection to its
// socket, its device id and save folder, the requests a client sends and the waits on
// what it pushes.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/daemon_process.h"
#include "support/ipc_client.h"

namespace orb::bench {

struct ServiceUnderBench {
  test::DaemonProcess daemon;
  test::IpcClient client;
  std::string id;
  std::filesystem::path save_dir;

  std::optional<nlohmann::json> request(const nlohmann::json& line) {
    auto reply = client.request(line.dump());
    if (!reply) return std::nullopt;
    return reply->json["data"];
  }

  std::optional<nlohmann::json> share(const nlohmann::json& payload) {
    auto reply = request({{"cmd", "module"}, {"module", "share"}, {"payload", payload}});
    if (!reply) return std::nullopt;
    return (*reply)["payload"];
  }

  // Whether the service lists `other_id` now.
  bool sees(const std::string& other_id) {
    const auto snapshot = request({{"cmd", "get_snapshot"}});
    if (!snapshot) return false;
    for (const auto& device : (*snapshot)["snapshot"]["devices"]) {
      if (device.value("id", "") == other_id) return true;
    }
    return false;
  }

  // The key the service lists for `other_id`; empty when it lists none.
  std::string key_of(const std::string& other_id) {
    const auto snapshot = request({{"cmd", "get_snapshot"}});
    if (!snapshot) return {};
    for (const auto& device : (*snapshot)["snapshot"]["devices"]) {
      if (device.value("id", "") == other_id) return device.value("public_key", "");
    }
    return {};
  }

  // The next share event of `type` (for `id`, when given) within `limit`.
  std::optional<nlohmann::json> next_event(const std::string& type, const std::string& id,
                                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = client.read_line(std::chrono::seconds(1));
      if (!line) continue;
      auto message = nlohmann::json::parse(*line, nullptr, false);
      if (!message.is_object() || message.value("kind", "") != "event") continue;
      const auto& data = message["data"];
      if (data.value("type", "") != "module" || data.value("module", "") != "share") continue;
      const auto& payload = data["payload"];
      if (payload.value("type", "") != type) continue;
      if (!id.empty() && payload.value("transfer_id", "") != id) continue;
      return payload;
    }
    return std::nullopt;
  }

  // Polls for a minute until the service lists `other` as a remote device.
  bool lists_remote(const std::string& other) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto snapshot = request({{"cmd", "get_snapshot"}});
      if (snapshot) {
        for (const auto& device : (*snapshot)["snapshot"]["devices"]) {
          if (device.value("id", "") == other && device.value("source", "") == "remote") return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
};

}  // namespace orb::bench
