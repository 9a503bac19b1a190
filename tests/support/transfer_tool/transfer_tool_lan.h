// Devices of a test LAN that run veltrino-transfer-tool, for the tool's tests and the
// benchmarks that drive it: device 1 is the receiver, every other device a sender, each
// with a data directory of its own (and so an identity of its own) under the test's
// folder. Processes are killed and started again on the same directories at will.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/blake3.h"
#include "support/netns_child.h"
#include "support/test_lan.h"

#ifndef VELTRINO_TRANSFER_TOOL
#error "VELTRINO_TRANSFER_TOOL names the tool's program"
#endif

namespace orb::transfer_tool::testing {

// The public key (64 hexadecimal digits) of the identity in `data_dir`, made there when it
// has none, as a service started on that folder loads it; empty when the tool fails.
inline std::string tool_public_key(const std::filesystem::path& data_dir) {
  auto ran = test::NetnsChild::run(
      {VELTRINO_TRANSFER_TOOL, {"identity", "--data-dir", data_dir.string()}, {}, {}, {}});
  if (!ran) return "";
  const auto at = ran->stdout_text.find("public_key=");
  if (at == std::string::npos) return "";
  // 11 is the length of "public_key=". substr stops at the end of the text, so cut-off output
  // gives a shorter key, which the size check below turns into an empty result.
  const std::string key = ran->stdout_text.substr(at + 11, 64);
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos ? key
                                                                                            : "";
}

// A test LAN whose devices are looked up by name. create() makes each identity first, so the
// receiver's public key is known before a sender needs it. start_receiver() then learns the port
// that sender() puts on the command line, so a receiver has to have started before sender options
// are built. The processes belong to the caller; this class keeps just the LAN, the directories
// and the last port.
class ToolLan {
 public:
  struct Device {
    // Counts from 1, as the LAN's addresses() and netns_path() are called with it: the first name
    // gets 1, the second 2.
    std::size_t index = 0;
    std::filesystem::path data_dir;
    std::string device_id;
    std::string public_key;
  };

  // The first name is the receiver.
  static tl::expected<ToolLan, std::string> create(const std::filesystem::path& dir,
                                                   std::vector<std::string> names) {
    auto lan = test::TestLan::create(names.size());
    if (!lan) return tl::unexpected(lan.error());
    ToolLan out(dir, std::move(*lan));
    for (std::size_t i = 0; i < names.size(); ++i) {
      Device device;
      device.index = i + 1;
      device.data_dir = dir / (names[i] + "-data");
      // Running `identity` creates the identity in the data directory, and later runs on the same
      // directory load that one again.
      auto identity = test::NetnsChild::run(
          {kTool, {"identity", "--data-dir", device.data_dir.string()}, {}, {}, {}});
      if (!identity) return tl::unexpected(identity.error());
      device.device_id = field(identity->stdout_text, "device_id");
      device.public_key = field(identity->stdout_text, "public_key");
      // The exit status is not looked at: a run that failed before printing its key leaves this
      // field empty and ends here, with its stderr in the error.
      if (device.public_key.size() != 64) {
        return tl::unexpected("no identity for " + names[i] + ": " + identity->stderr_text);
      }
      // Names must differ, since they key this map and name the data directories; a repeated name
      // would replace the earlier device.
      out.devices_[names[i]] = device;
      if (i == 0) out.receiver_ = names[i];
    }
    return out;
  }

  // Throws std::out_of_range for a name that was not given to create().
  const Device& device(const std::string& name) const { return devices_.at(name); }
  const test::TestLan& lan() const { return lan_; }

  // Starts the receiver (on the port of its previous run, if any) and waits for its port.
  std::optional<test::NetnsChild> start_receiver(std::vector<std::string> extra) {
    const Device& v = device(receiver_);
    std::vector<std::string> args = {"receive",
                                     "--data-dir",
                                     v.data_dir.string(),
                                     "--listen",
                                     lan_.addresses(v.index).ipv4,
                                     "--port",
                                     std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = test::NetnsChild::spawn({kTool, args, {}, {}, {}, lan_.netns_path(v.index)});
    if (!child) return std::nullopt;
    // 1000 rounds of 10 ms bound the wait at roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
      // The name is matched literally, space included, so "listening port=47311" gives "47311".
      const std::string listening = field(child->stdout_text(), "listening port");
      if (!listening.empty()) {
        // Kept for the next start, so a receiver killed and started again listens where senders
        // already running expect it.
        port_ = static_cast<std::uint16_t>(std::stoi(listening));
        return std::move(*child);
      }
      // A receiver that has exited will print no port, so there is no point in waiting out the
      // remaining rounds.
      if (!child->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // `send` of `file` from `name`'s device to the receiver, with the identity of
  // `data_dir` (by default `name`'s own).
  test::SpawnOptions sender(const std::string& name, const std::filesystem::path& file,
                            const std::string& transfer_id, const std::string& nonce,
                            std::optional<std::filesystem::path> data_dir = std::nullopt) const {
    const Device& from = device(name);
    const Device& v = device(receiver_);
    // A given `data_dir` replaces the identity alone; the process still runs in the namespace of
    // `name`'s device, and so sends from that device's address. The peer key is the receiver's
    // real one.
    std::vector<std::string> args = {"send",
                                     "--data-dir",
                                     data_dir.value_or(from.data_dir).string(),
                                     "--to",
                                     lan_.addresses(v.index).ipv4,
                                     "--port",
                                     std::to_string(port_),
                                     "--peer-key",
                                     v.public_key,
                                     "--transfer-id",
                                     transfer_id,
                                     "--nonce",
                                     nonce,
                                     file.string()};
    return {kTool, args, {}, {}, {}, lan_.netns_path(from.index)};
  }
  tl::expected<test::NetnsChild, std::string> spawn_sender(const std::string& name,
                                                           const std::filesystem::path& file,
                                                           const std::string& transfer_id,
                                                           const std::string& nonce) const {
    // Returns while the sender is still running, so that the caller can kill it or watch its
    // output; run_sender() below waits for the end instead.
    return test::NetnsChild::spawn(sender(name, file, transfer_id, nonce));
  }
  tl::expected<test::RunResult, std::string> run_sender(const std::string& name,
                                                        const std::filesystem::path& file,
                                                        const std::string& transfer_id,
                                                        const std::string& nonce,
                                                        std::chrono::milliseconds timeout) const {
    return test::NetnsChild::run(sender(name, file, transfer_id, nonce), timeout);
  }

  // A data directory whose identity has the device id and name of `as` and the key of
  // `name`: `as`'s identity.db beside `name`'s own device secret filed under `as`'s id.
  tl::expected<std::filesystem::path, std::string> impostor_data_dir(const std::string& name,
                                                                     const std::string& as) const {
    namespace fs = std::filesystem;
    const Device& own = device(name);
    const Device& claimed = device(as);
    // Named after both devices, so impostors of different pairs keep apart: "b" posing as "a" gets
    // "b-as-a-data".
    const fs::path dir = dir_ / (name + "-as-" + as + "-data");
    std::error_code error;
    fs::create_directories(dir / "secrets", error);
    // perms::owner_all replaces the mode rather than adding to it, which leaves 0700 with nothing
    // for group or others.
    fs::permissions(dir, fs::perms::owner_all, error);
    fs::permissions(dir / "secrets", fs::perms::owner_all, error);
    fs::copy_file(claimed.data_dir / "identity.db", dir / "identity.db",
                  fs::copy_options::overwrite_existing, error);
    // Each call above resets `error`, so this reports the copy alone. A folder that could not be
    // created still shows up here, because copying into it fails.
    if (error) return tl::unexpected("cannot copy identity.db: " + error.message());
    fs::path own_secret;
    for (fs::directory_iterator entry(own.data_dir / "secrets", error), end; !error && entry != end;
         entry.increment(error)) {
      // Expects one .key file in the device's own secrets; with several, the last one listed would
      // win, and listing order is unspecified.
      if (entry->path().extension() == ".key") own_secret = entry->path();
    }
    if (own_secret.empty()) return tl::unexpected("no device secret for " + name);
    // The file name carries the claimed device's id while the content stays `name`'s own secret,
    // which is what pairs the foreign id with the own key.
    const fs::path filed = dir / "secrets" / (claimed.device_id + ".key");
    fs::copy_file(own_secret, filed, fs::copy_options::overwrite_existing, error);
    if (error) return tl::unexpected("cannot copy the secret: " + error.message());
    fs::permissions(filed, fs::perms::owner_read | fs::perms::owner_write, error);
    // Loads the assembled directory once before use. Both fields must match: the device id shows
    // that the copied identity.db was taken, the public key that `name`'s secret was. Without this
    // check a directory that loaded as some other identity would pass for the impostor, and a test
    // would prove nothing.
    auto identity =
        test::NetnsChild::run({kTool, {"identity", "--data-dir", dir.string()}, {}, {}, {}});
    if (!identity) return tl::unexpected(identity.error());
    if (field(identity->stdout_text, "device_id") != claimed.device_id ||
        field(identity->stdout_text, "public_key") != own.public_key) {
      return tl::unexpected("the impostor identity did not form: " + identity->stdout_text +
                            identity->stderr_text);
    }
    return dir;
  }
  // `name` offering with its own key under the device id and name of `as`.
  tl::expected<test::NetnsChild, std::string> spawn_impostor(const std::string& name,
                                                             const std::string& as,
                                                             const std::filesystem::path& file,
                                                             const std::string& transfer_id,
                                                             const std::string& nonce) const {
    // The directory is assembled anew on each call, overwriting the copies of an earlier one, so
    // the same pair can be used repeatedly.
    auto dir = impostor_data_dir(name, as);
    if (!dir) return tl::unexpected(dir.error());
    return test::NetnsChild::spawn(sender(name, file, transfer_id, nonce, *dir));
  }

  // Kills `victim` once the receiver's partial holds at least `at` bytes; false when it
  // ended first.
  bool kill_when_partial_reaches(test::NetnsChild& victim, std::uint64_t at) const {
    // At least 60 seconds of polling at 500 microseconds each. Running out of rounds also returns
    // false, so false does not prove that the victim ended.
    for (int i = 0; i < 120000; ++i) {
      const auto partial = partial_path();
      std::error_code error;
      // On failure file_size() returns the largest possible value, which would pass the
      // comparison, so `error` has to be tested after the call. This happens when the partial is
      // renamed or removed between being found and being measured.
      if (!partial.empty() && std::filesystem::file_size(partial, error) >= at && !error) {
        victim.send_signal(SIGKILL);
        // Waits for the process to be gone before returning, so a caller can inspect its files or
        // start it again on the same directory.
        victim.wait_exit(std::chrono::seconds(10));
        return true;
      }
      if (!victim.running()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  // The receiver's partial file (".veltrino-..."), or empty.
  std::filesystem::path partial_path() const {
    std::error_code error;
    // A folder that does not exist yet sets `error` and ends the loop at once, giving an empty
    // path, so polling may begin before the receiver has created it. With several partials the
    // first one listed is returned.
    for (std::filesystem::directory_iterator entry(received_dir(), error), end;
         !error && entry != end; entry.increment(error)) {
      if (entry->path().filename().string().starts_with(".veltrino-")) return entry->path();
    }
    return {};
  }
  std::filesystem::path received_dir() const { return device(receiver_).data_dir / "received"; }
  std::filesystem::path received_path(const std::string& name) const {
    return received_dir() / name;
  }
  std::filesystem::path receiver_db() const {
    return device(receiver_).data_dir / "transfer_state.db";
  }

  // Random bytes of `size` under the test folder.
  std::filesystem::path write_source(const std::string& name, std::uint64_t size,
                                     std::uint32_t seed) const {
    const auto path = dir_ / "source" / name;
    std::filesystem::create_directories(path.parent_path());
    std::string data(size, '\0');
    std::mt19937_64 generator(seed);
    // Fills whole 8-byte words; the last size % 8 bytes stay zero, so a size of 20 gives 16 random
    // bytes and 4 zeros. Writing the bound as i + 8 keeps sizes below 8 from wrapping around. The
    // same seed and size give the same content again.
    for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t word = generator();
      std::memcpy(data.data() + i, &word, 8);
    }
    // The temporary stream closes at the end of this statement, so the data is written out before
    // the path is handed to a sender.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Waits until the child's stdout holds `needle`.
  static bool wait_for_line(test::NetnsChild& child, std::string_view needle,
                            std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Searches the output from its beginning, so a line printed before the call counts as well.
      // A child that exits without printing it is waited for until the timeout.
      if (child.stdout_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The value of `name=` in key=value output (up to the next blank or line end).
  static std::string field(const std::string& text, const std::string& name, std::size_t from = 0) {
    // Finds the first match at or after `from`, even inside a longer name: "id" would match within
    // "transfer_id=". Pass the full name, and use `from` to reach a later line.
    const auto at = text.find(name + "=", from);
    if (at == std::string::npos) return "";
    const auto begin = at + name.size() + 1;
    // For "port=47311\n" begin is 5 and the line end is at 10, so 5 characters are taken. With no
    // blank or line end after the value the count becomes huge, and substr cuts it at the end of
    // the text.
    return text.substr(begin, text.find_first_of(" \n", begin) - begin);
  }
  static std::uint64_t field_u64(const std::string& text, const std::string& name,
                                 std::size_t from = 0) {
    const std::string value = field(text, name, from);
    // A missing field reads as 0, the same as a real zero; a value that does not start with a
    // number makes stoull throw.
    return value.empty() ? 0 : std::stoull(value);
  }
  static std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so blake3_of_file() then returns the
    // hash of empty input rather than an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string blake3_of_file(const std::filesystem::path& path) {
    return proto::blake3_hex(proto::blake3_hash(read_all(path)));
  }

 private:
  inline static const std::string kTool = VELTRINO_TRANSFER_TOOL;

  // Private, so that a ToolLan is obtained through create(), which returns it once each device has
  // its identity.
  ToolLan(std::filesystem::path dir, test::TestLan lan)
      : dir_(std::move(dir)), lan_(std::move(lan)) {}

  std::filesystem::path dir_;
  test::TestLan lan_;
  std::map<std::string, Device> devices_;
  std::string receiver_;
  // 0 until a receiver has reported its port; start_receiver() passes it on and updates it, and
  // sender() reads it when the options are built.
  std::uint16_t port_ = 0;
};

}  // namespace orb::transfer_tool::testing
