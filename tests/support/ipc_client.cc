#include "support/ipc_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace orb::test {
namespace {

int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on timeout.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

bool is_response(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const auto kind = value.find("kind");
  return kind != value.end() && kind->is_string() &&
         kind->get_ref<const std::string&>() == "response";
}

}  // namespace

tl::expected<IpcClient, std::string> IpcClient::connect(const fs::path& socket_path,
                                                        std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  if (path.size() >= sizeof address.sun_path) {
    return tl::unexpected(fmt::format("socket path {} is longer than 107 bytes", path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  orb::proto::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));

  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return IpcClient(std::move(socket));
    }
    if (errno == EINTR) continue;
    // A full backlog: the listener exists but has not caught up.
    if (errno == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return tl::unexpected(fmt::format("connecting to {}: {}", path, std::strerror(errno)));
  }
}

tl::expected<void, std::string> IpcClient::send_line(std::string_view text,
                                                     std::chrono::milliseconds timeout) {
  std::string line(text);
  orb::proto::line_frame(line);
  return send_raw(line, timeout);
}

tl::expected<void, std::string> IpcClient::send_raw(std::string_view bytes,
                                                    std::chrono::milliseconds timeout) {
  if (!socket_) return tl::unexpected(std::string("not connected"));
  const auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t result =
        ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && errno == EAGAIN) {
      if (!wait_for(socket_.get(), POLLOUT, deadline)) {
        return tl::unexpected(fmt::format("sending: {} of {} bytes went within {} ms", sent,
                                          bytes.size(), timeout.count()));
      }
      continue;
    }
    return tl::unexpected(fmt::format("sending: {}", std::strerror(errno)));
  }
  return {};
}

std::optional<std::string> IpcClient::read_line(std::chrono::milliseconds timeout) {
  if (!socket_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (true) {
    auto line = splitter_.next_line();
    if (!line) {
      end_reason_ = std::string(orb::proto::line_error_text(line.error()));
      return std::nullopt;
    }
    if (*line) return std::string(**line);
    if (at_end()) {
      if (rest_taken_) return std::nullopt;
      rest_taken_ = true;
      return splitter_.take_rest();
    }
    if (!wait_for(socket_.get(), POLLIN, deadline)) return std::nullopt;
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      splitter_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    } else if (got == 0) {
      end_reason_ = "end of stream";
    } else if (errno != EINTR && errno != EAGAIN) {
      end_reason_ = std::strerror(errno);
    }
  }
}

tl::expected<IpcResponse, std::string> IpcClient::read_response(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  IpcResponse response;
  while (true) {
    auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!line) {
      std::string why =
          at_end() ? end_reason_ : fmt::format("nothing within {} ms", timeout.count());
      return tl::unexpected(fmt::format("no response line ({}); {} other lines came first", why,
                                        response.skipped.size()));
    }
    auto value = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded() && is_response(value)) {
      response.line = std::move(*line);
      response.json = std::move(value);
      return response;
    }
    response.skipped.push_back(std::move(*line));
  }
}

tl::expected<IpcResponse, std::string> IpcClient::request(std::string_view line,
                                                          std::chrono::milliseconds timeout) {
  if (auto sent = send_line(line, timeout); !sent) return tl::unexpected(sent.error());
  return read_response(timeout);
}

std::optional<std::vector<std::string>> IpcClient::read_until_closed(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  while (true) {
    auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
    if (line) {
      lines.push_back(std::move(*line));
      continue;
    }
    if (at_end()) return lines;
    return std::nullopt;
  }
}

void IpcClient::shutdown_write() {
  if (socket_) ::shutdown(socket_.get(), SHUT_WR);
}

void IpcClient::close() {
  socket_.reset();
}

}  // namespace orb::test
