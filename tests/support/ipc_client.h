// A blocking client for the service's local socket, as a test drives it: send
// lines or raw bytes, read lines back, wait for a response past any events.
// Every call takes a time limit; a read that runs out of time says so with
// nullopt rather than blocking the test. Lines are framed as on the real
// socket (a line feed ends a line, a carriage return before it is dropped).
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/line_framing.h"
#include "orb/proto/unique_fd.h"
#include "support/timeouts.h"

namespace orb::test {

struct IpcResponse {
  std::string line;  // as received, without the line feed
  nlohmann::json json;
  // The lines that came before it, in order: events, and anything that was
  // not a response (even lines that are not JSON).
  std::vector<std::string> skipped;
};

class IpcClient {
 public:
  // Fails at once when nothing listens (no socket file, connection refused);
  // waits up to `timeout` only while the listener's backlog is full.
  static tl::expected<IpcClient, std::string> connect(
      const std::filesystem::path& socket_path,
      std::chrono::milliseconds timeout = kDefaultTimeout);

  IpcClient() = default;
  IpcClient(IpcClient&&) noexcept = default;
  IpcClient& operator=(IpcClient&&) noexcept = default;

  bool connected() const { return socket_.valid(); }
  int fd() const { return socket_.get(); }

  // `text` and a line feed.
  tl::expected<void, std::string> send_line(std::string_view text,
                                            std::chrono::milliseconds timeout = kDefaultTimeout);
  // Exactly `bytes`: partial lines, invalid UTF-8, several lines at once.
  tl::expected<void, std::string> send_raw(std::string_view bytes,
                                           std::chrono::milliseconds timeout = kDefaultTimeout);

  // The next line; nullopt when none came within `timeout` or the stream
  // ended (see at_end). At the end of the stream, bytes after the last line
  // feed come back once as a last line.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Reads lines until one is a JSON object whose "kind" is "response";
  // `timeout` bounds the whole wait.
  tl::expected<IpcResponse, std::string> read_response(
      std::chrono::milliseconds timeout = kDefaultTimeout);

  // send_line, then read_response.
  tl::expected<IpcResponse, std::string> request(
      std::string_view line, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Reads until the service closes the connection: the lines that came
  // first, or nullopt when it stayed open for `timeout`.
  std::optional<std::vector<std::string>> read_until_closed(
      std::chrono::milliseconds timeout = kDefaultTimeout);

  // True once the stream has ended: closed by the peer, reset, or a line
  // over the framing limit. end_reason() says which.
  bool at_end() const { return !end_reason_.empty(); }
  const std::string& end_reason() const { return end_reason_; }

  // No more bytes from this side; reading still works.
  void shutdown_write();
  void close();

 private:
  explicit IpcClient(orb::proto::UniqueFd socket) : socket_(std::move(socket)) {}

  orb::proto::UniqueFd socket_;
  orb::proto::LineSplitter splitter_;
  std::string end_reason_;
  bool rest_taken_ = false;
};

}  // namespace orb::test
