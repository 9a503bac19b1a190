/*
 * Plays the service side of a Unix socket for tests, on a thread of its own, and records the
 * request lines that clients send. With scripts, run serves one connection at a time and play
 * walks it through its steps; with rules, run_rules serves many at once and answers each line by
 * the first rule that matches. The test thread reads the records and pushes bytes under the same
 * mutex the service thread uses to change them. A pipe written by the destructor wakes the thread
 * from its polls so that it can be joined.
 */
#include "support/scripted_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orb::test {

// The JSON is inserted as it stands, so it must be valid and free of line feeds: the one added
// here ends the message.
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

tl::expected<proto::UniqueFd, std::string> ScriptedService::listen_on(const std::filesystem::path& socket_path) {
  proto::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which makes the strcpy below fit. The unlink
  // after it removes a socket file left by an earlier run, which would make bind fail.
  if (socket_path.native().size() >= sizeof address.sun_path)
    return tl::unexpected(std::string("path too long"));
  std::strcpy(address.sun_path, socket_path.c_str());
  ::unlink(socket_path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return tl::unexpected(std::string("bind/listen: ") + std::strerror(errno));
  }
  return fd;
}

tl::expected<std::unique_ptr<ScriptedService>, std::string> ScriptedService::start(
    const std::filesystem::path& socket_path, std::vector<Script> scripts) {
  // The socket is already listening when the thread starts, so a client may connect as soon as
  // this returns; the kernel queues it until the thread accepts.
  auto fd = listen_on(socket_path);
  if (!fd) return tl::unexpected(fd.error());
  return std::unique_ptr<ScriptedService>(new ScriptedService(std::move(*fd), std::move(scripts), {}, false));
}

tl::expected<std::unique_ptr<ScriptedService>, std::string> ScriptedService::start_rules(
    const std::filesystem::path& socket_path, std::vector<ServiceRule> rules) {
  auto fd = listen_on(socket_path);
  if (!fd) return tl::unexpected(fd.error());
  return std::unique_ptr<ScriptedService>(new ScriptedService(std::move(*fd), {}, std::move(rules), true));
}

ScriptedService::ScriptedService(proto::UniqueFd listener, std::vector<Script> scripts,
                                 std::vector<ServiceRule> rules, bool rules_mode)
    : listener_(std::move(listener)), scripts_(std::move(scripts)), rules_(std::move(rules)), rules_mode_(rules_mode) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
  }
  // Started last, because the thread uses the listener, the scripts or rules and the stop pipe
  // from its first step.
  thread_ = std::thread([this] { rules_mode_ ? run_rules() : run(); });
}

ScriptedService::~ScriptedService() {
  // The byte is never read, so the pipe stays readable: play returns on seeing it, and run then
  // sees it again and ends too. The join comes before the members the thread uses are destroyed.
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

// One list for each accepted connection, in order of acceptance, and kept after the connection
// closes. Only run_rules fills it; run and play record into requests_ alone.
std::vector<std::vector<std::string>> ScriptedService::requests_by_connection() const {
  std::lock_guard lock(mutex_);
  return requests_by_connection_;
}

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error; without it SIGPIPE could
    // end the whole test process. A send may take only part of the bytes, hence the loop.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

// Returns how many open connections took all the bytes. Connections enter open_ only in run_rules,
// so with scripts this reaches none. The lock keeps the service thread from closing a descriptor
// in the middle of a send.
std::size_t ScriptedService::push(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  std::size_t reached = 0;
  for (const auto& connection : open_)
    if (send_all(connection.fd.get(), bytes)) ++reached;
  return reached;
}

// The number is the connection's place in the order of acceptance, from 0, and does not shift when
// earlier ones close.
bool ScriptedService::push_to(std::size_t connection, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  for (const auto& open : open_)
    if (open.index == connection) return send_all(open.fd.get(), bytes);
  return false;
}

void ScriptedService::run_rules() {
  std::vector<DueReply> due;
  while (true) {
    // Slots 0 and 1 are the listener and the stop pipe, and connections start at 2. The list is
    // rebuilt on each pass because connections come and go.
    std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      for (const auto& connection : open_) fds.push_back({connection.fd.get(), POLLIN, 0});
    }
    int timeout = -1;
    if (!due.empty()) {
      const auto first = std::min_element(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->due - std::chrono::steady_clock::now());
      // The cast drops fractions of a millisecond, so one is added: 4.6 ms left becomes 4, then 5,
      // and poll wakes after the reply is due instead of spinning just before it. With nothing
      // due, the timeout of -1 waits for a descriptor.
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    std::lock_guard lock(mutex_);
    // Replies whose delay has passed, in the order they fell due.
    const auto now = std::chrono::steady_clock::now();
    // The sort is stable, so replies due at the same instant go out in the order they were queued.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
    while (!due.empty() && due.front().due <= now) {
      DueReply reply = std::move(due.front());
      due.erase(due.begin());
      auto open = std::find_if(open_.begin(), open_.end(), [&](const auto& c) { return c.fd.get() == reply.fd; });
      if (open == open_.end()) continue;
      if (reply.close) {
        // Replies still queued for this descriptor go with it. The kernel may give the same number
        // to the next client, which would otherwise receive them.
        std::erase_if(due, [&](const auto& d) { return d.fd == reply.fd; });
        open_.erase(open);
      } else {
        send_all(reply.fd, reply.bytes);
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto open = std::find_if(open_.begin(), open_.end(), [&](const auto& c) { return c.fd.get() == fds[i].fd; });
      // A close that fell due above may already have removed this connection, though poll reported
      // it.
      if (open == open_.end()) continue;
      char chunk[4096];
      const ssize_t got = ::recv(open->fd.get(), chunk, sizeof chunk, 0);
      if (got <= 0) {
        const int gone = open->fd.get();
        std::erase_if(due, [&](const auto& d) { return d.fd == gone; });
        open_.erase(open);
        continue;
      }
      open->buffered.append(chunk, static_cast<std::size_t>(got));
      std::size_t end;
      // One read may bring several requests or only part of one: each full line is handled, and an
      // unfinished tail stays buffered for the next read.
      while ((end = open->buffered.find('\n')) != std::string::npos) {
        std::string line = open->buffered.substr(0, end);
        open->buffered.erase(0, end + 1);
        requests_.push_back(line);
        requests_by_connection_[open->index].push_back(line);
        for (const auto& rule : rules_) {
          // The match is a plain substring, and the first rule that fits ends the search, so
          // narrow rules must stand before broad ones. A line that fits none is recorded but gets
          // no answer.
          if (line.find(rule.match) == std::string::npos) continue;
          // Even a reply without delay is queued and goes out on the next pass, not from here.
          due.push_back({std::chrono::steady_clock::now() + rule.delay, open->fd.get(), rule.reply, rule.close});
          break;
        }
      }
    }
    // Accepted last: a descriptor closed above may come back as the new connection's.
    if (fds[0].revents & POLLIN) {
      proto::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) {
        ++connections_;
        requests_by_connection_.emplace_back();
        open_.push_back({std::move(client), {}, requests_by_connection_.size() - 1});
      }
    }
  }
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
    // Scripts are used in the order clients are accepted, and others wait in the listen queue
    // meanwhile. The connection closes when client goes out of scope, so a client beyond the last
    // script is counted and dropped at once.
    if (next < scripts_.size()) play(client.get(), scripts_[next++]);
  }
}

void ScriptedService::play(int fd, const Script& script) {
  // Shared by all steps: bytes read past one line are kept for the next ReadLine.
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
        // Locked only to record the line, not during the wait above, so the test can call requests
        // while the script waits for input.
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
        // A sleep that the destructor can cut short: poll returns 0 when the pause is over and
        // more than 0 once the stop byte is there.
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

// The runtime folder is made private to its user, as is expected of an XDG runtime directory.
ServiceFolders::ServiceFolders(std::string_view prefix)
    : runtime_(std::string(prefix) + "-run"), data_(std::string(prefix) + "-data") {
  ::chmod(runtime_.path().c_str(), 0700);
  paths_.xdg_runtime_dir = runtime_.path().native();
  paths_.data_dir = data_.path().native();
}

std::unique_ptr<ScriptedService> ServiceFolders::serve_rules(std::vector<ServiceRule> rules) const {
  auto service = ScriptedService::start_rules(socket_path(), std::move(rules));
  // The message is evaluated only when the check fails, so error is not called on a good result.
  // The check does not end the test, so a caller must be ready for null.
  EXPECT_TRUE(service) << service.error();
  return service ? std::move(*service) : nullptr;
}

std::unique_ptr<ScriptedService> ServiceFolders::serve(std::vector<Script> scripts) const {
  auto service = ScriptedService::start(socket_path(), std::move(scripts));
  EXPECT_TRUE(service) << service.error();
  return service ? std::move(*service) : nullptr;
}

}  // namespace orb::test
