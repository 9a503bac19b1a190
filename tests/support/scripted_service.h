// A stand-in for the service on a local socket, for the replies, events and faults the
// real one cannot yet produce on demand. It runs on a thread of its own and stops when it
// goes, in one of two modes.
//
// Scripts: each accepted connection plays the next script of steps, one connection at a
// time: read one request line (recorded), write bytes exactly as given (replies, events,
// raw or broken lines, several messages at once), pause, or close. Connections beyond the
// scripts are closed at once.
//
// Rules: every connection is served at once. Each request line (recorded per connection)
// is answered by the first rule whose text it contains: its bytes after its delay, or a
// close; a line no rule matches gets nothing. push() writes bytes to every open
// connection, as the service pushes an event to every client.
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

struct ServiceRule {
  std::string match;  // a request line containing this
  std::string reply;  // written exactly as given
  std::chrono::milliseconds delay{0};
  bool close = false;  // close the connection instead of answering
};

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
  static tl::expected<std::unique_ptr<ScriptedService>, std::string> start_rules(
      const std::filesystem::path& socket_path, std::vector<ServiceRule> rules);
  ~ScriptedService();

  // Rules mode: `bytes` to every open connection; how many it reached.
  std::size_t push(std::string_view bytes);
  // Rules mode: `bytes` to the open connection accepted `connection`-th (from 0), the
  // index of requests_by_connection(); false when it is closed.
  bool push_to(std::size_t connection, std::string_view bytes);
  // Rules mode: the request lines of each connection, in the order they were accepted.
  std::vector<std::vector<std::string>> requests_by_connection() const;

  // The request lines read so far, over all connections, in order.
  std::vector<std::string> requests() const;
  // How many connections were accepted.
  std::size_t connections() const;

 private:
  ScriptedService(proto::UniqueFd listener, std::vector<Script> scripts, std::vector<ServiceRule> rules,
                  bool rules_mode);
  static tl::expected<proto::UniqueFd, std::string> listen_on(const std::filesystem::path& socket_path);
  void run();
  void play(int fd, const Script& script);
  void run_rules();

  struct RuleConnection {
    proto::UniqueFd fd;
    std::string buffered;
    std::size_t index = 0;  // into requests_by_connection_
  };
  struct DueReply {
    std::chrono::steady_clock::time_point due;
    int fd;
    std::string bytes;
    bool close;
  };

  proto::UniqueFd listener_;
  proto::UniqueFd stop_read_;
  proto::UniqueFd stop_write_;
  std::vector<Script> scripts_;
  std::vector<ServiceRule> rules_;
  bool rules_mode_ = false;
  mutable std::mutex mutex_;
  std::vector<RuleConnection> open_;  // rules mode, under mutex_
  std::vector<std::vector<std::string>> requests_by_connection_;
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
  std::unique_ptr<ScriptedService> serve_rules(std::vector<ServiceRule> rules) const;

 private:
  TempDir runtime_;
  TempDir data_;
  proto::PathsEnvironment paths_;
};

}  // namespace orb::test
