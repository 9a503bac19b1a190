// The two-service rig of the LAN share tests: services started on devices of the test
// LAN with save folders of their own, driven only through the requests a client would
// send, and the waits and reads over their events and history rows that the checks
// share. A device keeps its folders across restarts, so a test can stop a service and
// start it again on the same data.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "daemon_options.h"
#include "lan_device.h"
#include "orb/proto/blake3.h"
#include "support/daemon_process.h"
#include "support/ipc_client.h"
#include "support/sqlite_rows.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {

namespace share_lan {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr std::size_t kSender = 1;
inline constexpr std::size_t kReceiver = 2;

inline void write_random(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 random(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block)
      word = random();
    const auto take = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
    left -= take;
  }
}

// VmHWM of /proc/<pid>/status: the largest resident size the process has had.
inline std::uint64_t peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

inline std::string hash_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "unreadable " + path.string();
  proto::Blake3Hasher hasher;
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  const auto digest = hasher.finalize();
  return proto::blake3_hex(digest);
}

// Every regular file under `root`, by its path relative to it.
inline std::map<std::string, fs::path> files_under(const fs::path& root) {
  std::map<std::string, fs::path> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) found[fs::relative(entry.path(), root).string()] = entry.path();
  }
  return found;
}

// The rows `query` reads from a service's resume-state database (transfer_state.db in
// its data folder), each column as text (NULL as empty); why, when the database cannot
// be opened or read. The service may be writing it meanwhile.
using ResumeStateRows = test::SqliteRows;
inline tl::expected<ResumeStateRows, std::string> read_resume_state(const fs::path& data_dir,
                                                                    const char* query) {
  return test::sqlite_rows(data_dir / "transfer_state.db", query);
}

// The share module's event payload of `type` for `transfer_id` (any transfer when empty).
inline std::optional<nlohmann::json> share_event(const nlohmann::json& event, std::string_view type,
                                                 const std::string& transfer_id = {}) {
  if (!event.is_object() || event.value("type", "") != "module" ||
      event.value("module", "") != "share")
    return std::nullopt;
  const auto& payload = event["payload"];
  if (!payload.is_object() || payload.value("type", "") != type) return std::nullopt;
  if (!transfer_id.empty() && payload.value("transfer_id", "") != transfer_id) return std::nullopt;
  return payload;
}

// The next share event payload of `type` that the client's connection carries within
// `timeout`, other lines skipped; nothing when none came.
inline std::optional<nlohmann::json> next_share_event(test::IpcClient& client,
                                                      std::string_view type,
                                                      std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto line = client.read_line(std::chrono::seconds(1));
    if (!line) continue;
    auto json = nlohmann::json::parse(*line, nullptr, false);
    if (!json.is_object() || json.value("kind", "") != "event") continue;
    if (auto payload = share_event(json["data"], type)) return payload;
  }
  return std::nullopt;
}

// The object with each null member written "<null>", so a check of a text member that
// came as null fails with what came instead of throwing.
inline nlohmann::json nulls_as_text(nlohmann::json object) {
  if (!object.is_object()) return object;
  for (auto& [key, value] : object.items()) {
    if (value.is_null()) value = "<null>";
  }
  return object;
}

// A share module request to the device's service; the module's payload of the reply,
// or the reply itself when it is no module reply (an error).
inline nlohmann::json share_request(LanDevice& device, const nlohmann::json& payload) {
  const auto data = device.request(
      nlohmann::json{{"cmd", "module"}, {"module", "share"}, {"payload", payload}}.dump());
  return data.value("type", "") == "module" ? data["payload"] : data;
}

// The history row of `id` as the device's client reads it.
inline nlohmann::json share_history_row(LanDevice& device, const std::string& id) {
  const auto history = share_request(device, {{"cmd", "transfer_history"}});
  for (const auto& row : history.value("transfers", nlohmann::json::array())) {
    if (row.value("id", "") == id) return nulls_as_text(row);
  }
  ADD_FAILURE() << "no history row " << id << " in " << history.dump();
  return nlohmann::json::object();
}

// Waits for the share event on `device`; null members as text, an empty object when it
// does not come.
inline nlohmann::json wait_share_event(LanDevice& device, std::string_view type,
                                       const std::string& id, std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  device.wait_for(
      [&](const auto& e) {
        found = share_event(e, type, id);
        return found.has_value();
      },
      limit);
  EXPECT_TRUE(found) << type << " " << id << " did not come; events: "
                     << nlohmann::json(device.events).dump().substr(0, 4000) << "\n"
                     << device.daemon.stdout_text().substr(0, 20000);
  return nulls_as_text(found.value_or(nlohmann::json::object()));
}

class ShareLan : public ::testing::Test {
 protected:
  void make_lan(std::size_t devices) {
    auto created = test::TestLan::create(devices);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
  }

  // Starts the service on LAN device `number` with a save folder of its own.
  LanDevice& start(std::size_t number, test::EnvChanges env = {}) {
    auto options = daemon_options();
    options.network_namespace = lan->netns_path(number);
    options.env = std::move(env);
    if (auto kept = data_dirs.find(number); kept != data_dirs.end()) {
      options.folders.data = kept->second;
      options.folders.home = homes[number];
    }
    devices.erase(number);
    auto& device = devices.emplace(number, lan_device_start(std::move(options))).first->second;
    data_dirs[number] = device.daemon.folders().data;
    homes[number] = device.daemon.folders().home;
    const auto saved = save_dir(number);
    fs::create_directories(saved);
    const auto set = device.request(nlohmann::json{
        {"cmd", "set_setting"},
        {"key", "save_dir"},
        {"value", saved.string()}}.dump());
    EXPECT_NE(set.value("type", ""), "error") << set.dump();
    return device;
  }

  // The sender and the receiver, each seeing the other.
  void start_pair(test::EnvChanges receiver_env = {}, test::EnvChanges sender_env = {}) {
    make_lan(2);
    auto& sender = start(kSender, std::move(sender_env));
    auto& receiver = start(kReceiver, std::move(receiver_env));
    ASSERT_TRUE(sees(sender, receiver.id)) << sender.daemon.stdout_text();
    ASSERT_TRUE(sees(receiver, sender.id)) << receiver.daemon.stdout_text();
  }

  static bool sees(LanDevice& device, const std::string& other_id) {
    return device.lists(other_id);
  }

  LanDevice& sender() { return devices.at(kSender); }
  LanDevice& receiver() { return devices.at(kReceiver); }
  fs::path save_dir(std::size_t number) { return homes.at(number)->path() / "saved"; }
  fs::path sender_files() { return homes.at(kSender)->path() / "outbox"; }

  nlohmann::json share(LanDevice& device, const nlohmann::json& payload) {
    return share_request(device, payload);
  }

  // A send request that the service takes: the new transfer's id.
  std::string start_send(const nlohmann::json& payload) {
    auto request = payload;
    request["device_id"] = receiver().id;
    const auto reply = share(sender(), request);
    EXPECT_EQ(reply.value("type", ""), "transfer_started") << reply.dump();
    return reply.value("transfer_id", "");
  }

  // Waits for the share event on `device`; null when it does not come.
  nlohmann::json wait_share(LanDevice& device, std::string_view type, const std::string& id,
                            std::chrono::milliseconds limit = 60s) {
    return wait_share_event(device, type, id, limit);
  }

  std::size_t count_share(LanDevice& device, std::string_view type, const std::string& id) {
    std::size_t count = 0;
    for (const auto& event : device.events)
      count += share_event(event, type, id) ? 1 : 0;
    return count;
  }

  nlohmann::json history_row(LanDevice& device, const std::string& id) {
    return share_history_row(device, id);
  }

  // The next offer shown at the receiver that no earlier call took. The receiving side
  // names a transfer by its own id (the offer's key), not by the sender's.
  nlohmann::json next_offer(std::chrono::milliseconds limit = 60s) {
    std::optional<nlohmann::json> found;
    receiver().wait_for(
        [&](const auto& e) {
          found = share_event(e, "incoming_transfer");
          if (found && taken_offers.contains(found->value("transfer_id", ""))) found.reset();
          return found.has_value();
        },
        limit);
    EXPECT_TRUE(found) << "no offer reached the receiver; events: "
                       << nlohmann::json(receiver().events).dump().substr(0, 4000) << "\n"
                       << receiver().daemon.stdout_text().substr(0, 20000);
    if (!found) return nlohmann::json::object();
    taken_offers.insert(found->value("transfer_id", ""));
    return *found;
  }

  // Accepts the next offer at the receiver; its id there.
  std::string accept(nlohmann::json save_path = nullptr) {
    const std::string id = next_offer().value("transfer_id", "");
    const auto reply =
        share(receiver(), {{"cmd", "accept"}, {"transfer_id", id}, {"save_path", save_path}});
    EXPECT_NE(reply.value("type", ""), "error") << reply.dump();
    return id;
  }

  std::set<std::string> taken_offers;
  std::optional<test::TestLan> lan;
  std::map<std::size_t, LanDevice> devices;
  std::map<std::size_t, std::shared_ptr<test::TempDir>> data_dirs;
  std::map<std::size_t, std::shared_ptr<test::TempDir>> homes;
};

}  // namespace share_lan

// The tests name the rig and its helpers without the namespace.
using namespace share_lan;

}  // namespace orb::daemon
