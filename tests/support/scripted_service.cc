#include "support/scripted_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orb::test {

std::string response_line(std::string_view data_json) {
  return R"({"kind":"response","data":)" + std::string(data_json) + "}\n";
}

std::string event_line(std::string_view data_json) {
  return R"({"kind":"event","data":)" + std::string(data_json) + "}\n";
}

std::string share_event_line(std::string_view payload_json) {
  return event_line(R"({"type":"module","module":"share","payload":)" + std::string(payload_json) +
                    "}");
}

std::string share_response_line(std::string_view payload_json) {
  return response_line(R"({"type":"module","module":"share","payload":)" +
                       std::string(payload_json) + "}");
}

tl::expected<std::unique_ptr<ScriptedService>, std::string> ScriptedService::start(
    const std::filesystem::path& socket_path, std::vector<Script> scripts) {
  proto::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof address.sun_path)
    return tl::unexpected(std::string("path too long"));
  std::strcpy(address.sun_path, socket_path.c_str());
  ::unlink(socket_path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return tl::unexpected(std::string("bind/listen: ") + std::strerror(errno));
  }
  return std::unique_ptr<ScriptedService>(new ScriptedService(std::move(fd), std::move(scripts)));
}

ScriptedService::ScriptedService(proto::UniqueFd listener, std::vector<Script> scripts)
    : listener_(std::move(listener)), scripts_(std::move(scripts)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
  }
  thread_ = std::thread([this] { run(); });
}

ScriptedService::~ScriptedService() {
  if (stop_write_) (void)!::write(stop_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void ScriptedService::run() {
  std::size_t next = 0;
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    proto::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    if (next < scripts_.size()) play(client.get(), scripts_[next++]);
  }
}

void ScriptedService::play(int fd, const Script& script) {
  std::string buffered;
  for (const auto& step : script) {
    switch (step.kind) {
      case ScriptStep::Kind::ReadLine: {
        while (buffered.find('\n') == std::string::npos) {
          pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
          if (fds[1].revents != 0) return;
          if (fds[0].revents == 0) continue;
          char chunk[4096];
          const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
          if (got <= 0) return;
          buffered.append(chunk, static_cast<std::size_t>(got));
        }
        const auto end = buffered.find('\n');
        std::lock_guard lock(mutex_);
        requests_.push_back(buffered.substr(0, end));
        buffered.erase(0, end + 1);
        break;
      }
      case ScriptStep::Kind::Write: {
        std::string_view rest = step.bytes;
        while (!rest.empty()) {
          const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (sent <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        break;
      }
      case ScriptStep::Kind::Pause: {
        pollfd stop{stop_read_.get(), POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(step.pause.count())) > 0) return;
        break;
      }
      case ScriptStep::Kind::Close:
        return;
    }
  }
  // A script that ends without Close keeps the connection until the client goes.
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    buffered.append(chunk, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = buffered.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      requests_.push_back(buffered.substr(0, end));
      buffered.erase(0, end + 1);
    }
  }
}

ServiceFolders::ServiceFolders(std::string_view prefix)
    : runtime_(std::string(prefix) + "-run"), data_(std::string(prefix) + "-data") {
  ::chmod(runtime_.path().c_str(), 0700);
  paths_.xdg_runtime_dir = runtime_.path().native();
  paths_.data_dir = data_.path().native();
}

std::unique_ptr<ScriptedService> ServiceFolders::serve(std::vector<Script> scripts) const {
  auto service = ScriptedService::start(socket_path(), std::move(scripts));
  EXPECT_TRUE(service) << service.error();
  return service ? std::move(*service) : nullptr;
}

}  // namespace orb::test
