// A stand-in for the service that answers each request line by its content (through
// the test's function) and lets the test push an event at a moment of its choosing,
// for the scenes where an event must arrive while the user is in the middle of
// something. One connection; lines are written whole under one lock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orb/proto/unique_fd.h"

namespace orb::tui::testing_support {

class KeyedStandIn {
 public:
  using Answer = std::function<std::string(const std::string& request_line)>;

  KeyedStandIn(const std::filesystem::path& socket_path, Answer answer) : answer_(std::move(answer)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ::unlink(socket_path.c_str());
    ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_.get(), 4) == 0;
    int fds[2];
    ok_ = ok_ && ::pipe2(fds, O_CLOEXEC) == 0;
    if (ok_) {
      stop_read_.reset(fds[0]);
      stop_write_.reset(fds[1]);
      thread_ = std::thread([this] { run(); });
    }
  }
  ~KeyedStandIn() {
    if (stop_write_) (void)!::write(stop_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

  // Writes the bytes on the connection now (false when there is none yet).
  bool push(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (!connection_) return false;
    return write_all(bytes);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(connection_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void run() {
    std::string pending;
    for (;;) {
      std::vector<pollfd> fds{{stop_read_.get(), POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        fds.push_back({connection_ ? connection_.get() : listener_.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents == 0) continue;
      std::lock_guard lock(mutex_);
      if (!connection_) {
        connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        connection_.reset();
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        requests_.push_back(line);
        (void)write_all(answer_(line));
      }
    }
  }

  Answer answer_;
  proto::UniqueFd listener_, stop_read_, stop_write_, connection_;
  bool ok_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace orb::tui::testing_support
