// A stand-in for the service on a local socket, for the replies, events and faults the
// real one cannot yet produce on demand. Each accepted connection plays the next script
// of steps: read one request line (recorded), write bytes exactly as given (replies,
// events, raw or broken lines, several messages at once), pause, or close. Connections
// beyond the scripts are closed at once. It runs on a thread of its own and stops when
// it goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/paths.h"
#include "orb/proto/unique_fd.h"
#include "support/temp_dir.h"

namespace orb::test {

struct ScriptStep {
  enum class Kind { ReadLine, Write, Pause, Close };
  Kind kind = Kind::ReadLine;
  std::string bytes;
  std::chrono::milliseconds pause{0};

  static ScriptStep read_line() { return {Kind::ReadLine, {}, {}}; }
  static ScriptStep write(std::string bytes) { return {Kind::Write, std::move(bytes), {}}; }
  static ScriptStep pause_for(std::chrono::milliseconds time) { return {Kind::Pause, {}, time}; }
  static ScriptStep close() { return {Kind::Close, {}, {}}; }
};

using Script = std::vector<ScriptStep>;

// {"kind":"response","data":<data>} and a line feed; the same for an event.
std::string response_line(std::string_view data_json);
std::string event_line(std::string_view data_json);
// A share module event: {"type":"module","module":"share","payload":<payload>}.
std::string share_event_line(std::string_view payload_json);
std::string share_response_line(std::string_view payload_json);

class ScriptedService {
 public:
  // Listens on `socket_path` (its folder must exist).
  static tl::expected<std::unique_ptr<ScriptedService>, std::string> start(
      const std::filesystem::path& socket_path, std::vector<Script> scripts);
  ~ScriptedService();

  // The request lines read so far, over all connections, in order.
  std::vector<std::string> requests() const;
  // How many connections were accepted.
  std::size_t connections() const;

 private:
  ScriptedService(proto::UniqueFd listener, std::vector<Script> scripts);
  void run();
  void play(int fd, const Script& script);

  proto::UniqueFd listener_;
  proto::UniqueFd stop_read_;
  proto::UniqueFd stop_write_;
  std::vector<Script> scripts_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

// A private runtime folder (mode 0700, as a client demands) and data folder, the paths
// a client of them resolves, and stand-in services on the socket they name.
class ServiceFolders {
 public:
  explicit ServiceFolders(std::string_view prefix = "vsvc");
  const proto::PathsEnvironment& paths() const { return paths_; }
  std::filesystem::path socket_path() const { return proto::paths_socket_path(paths_); }
  // A service that fails to start is a test failure (and null).
  std::unique_ptr<ScriptedService> serve(std::vector<Script> scripts) const;

 private:
  TempDir runtime_;
  TempDir data_;
  proto::PathsEnvironment paths_;
};

}  // namespace orb::test
