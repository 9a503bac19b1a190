// One service of the test LAN as its client sees it: the running orb-daemon, a client
// connection that collects every event the service pushes, and waits over those events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace orb::daemon {

struct LanDevice {
  test::DaemonProcess daemon;
  test::IpcClient client;
  std::string id;
  std::string display_name;
  std::vector<nlohmann::json> events;  // every event seen so far, in order

  // Reads what has arrived; returns the events read now.
  std::vector<nlohmann::json> poll(
      std::chrono::milliseconds wait = std::chrono::milliseconds(100)) {
    std::vector<nlohmann::json> fresh;
    auto line = client.read_line(wait);
    while (line) {
      auto message = nlohmann::json::parse(*line, nullptr, false);
      if (message.is_object() && message["kind"] == "event") {
        fresh.push_back(message["data"]);
        events.push_back(message["data"]);
      }
      line = client.read_line(std::chrono::milliseconds(1));
    }
    return fresh;
  }

  // Sends one request line and gives back the reply's data; events read on the way
  // are kept.
  nlohmann::json request(const std::string& line) {
    auto reply = client.request(line);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    for (const auto& skipped : reply->skipped) {
      auto message = nlohmann::json::parse(skipped, nullptr, false);
      if (message.is_object() && message["kind"] == "event") events.push_back(message["data"]);
    }
    return reply->json["data"];
  }

  nlohmann::json snapshot_devices() {
    return request(R"({"cmd":"get_snapshot"})")["snapshot"]["devices"];
  }

  // Polls the service's device list until it holds `other_id` (and `also` holds of
  // that entry); false after `limit`. The list, not an event: a service may find the
  // other before its client connected, and that device_found is never seen.
  bool lists(const std::string& other_id,
             const std::function<bool(const nlohmann::json&)>& also = nullptr,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& listed : snapshot_devices()) {
        if (listed.value("id", "") == other_id && (!also || also(listed))) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      poll(std::chrono::milliseconds(200));
    }
  }

  // Polls until `done` holds over an event seen so far or arriving; false after `limit`.
  bool wait_for(const std::function<bool(const nlohmann::json&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& event : events) {
      if (done(event)) return true;
    }
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& event : poll()) {
        if (done(event)) return true;
      }
    }
    return false;
  }
};

// Starts the service with `options` and connects a client to it; the device's id and
// display name come from its first snapshot.
inline LanDevice lan_device_start(test::DaemonOptions options) {
  auto daemon = test::DaemonProcess::start(std::move(options));
  EXPECT_TRUE(daemon) << daemon.error();
  auto client = daemon->connect(std::chrono::seconds(20));
  EXPECT_TRUE(client) << client.error() << daemon->diagnostics();
  LanDevice device{std::move(*daemon), std::move(*client), {}, {}, {}};
  const auto snapshot = device.request(R"({"cmd":"get_snapshot"})")["snapshot"];
  device.id = snapshot["device_id"];
  device.display_name = snapshot["display_name"];
  return device;
}

// A device event of `type` about `device_id` (device_found carries a device record,
// device_lost its id).
inline bool is_device_event(const nlohmann::json& event, const char* type,
                            const std::string& device_id) {
  if (!event.is_object() || event.value("type", "") != type) return false;
  const auto device = event.find("device");
  if (device != event.end()) return device->is_object() && device->value("id", "") == device_id;
  return event.value("device_id", "") == device_id;
}

}  // namespace orb::daemon
