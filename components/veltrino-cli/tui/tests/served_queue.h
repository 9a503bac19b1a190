// A request queue served by the test instead of a service: every request the UI sends
// is recorded and answered by the test's function, on a thread of its own, so the state
// operations run exactly as against the connection's writer.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app.h"
#include "orb/proto/ipc_request.h"

namespace orb::tui::testing_support {

class ServedQueue {
 public:
  using Answer = std::function<Reply(const proto::IpcRequest&)>;
  explicit ServedQueue(Answer answer) : channels_(std::make_shared<ClientChannels>()), answer_(std::move(answer)) {
    handle_ = RequestHandle(channels_);
    server_ = std::thread([this] {
      while (auto pending = channels_->requests.pop()) {
        {
          std::lock_guard lock(mutex_);
          sent_.push_back(pending->request);
        }
        pending->reply.set_value(answer_(pending->request));
      }
    });
  }
  ~ServedQueue() {
    handle_ = RequestHandle();
    channels_->requests.close();
    server_.join();
  }
  const RequestHandle& handle() const { return handle_; }
  std::vector<std::string> sent_json() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : sent_) {
      std::string line;
      proto::ipc_request_to_json(line, r);
      out.push_back(line);
    }
    return out;
  }

 private:
  std::shared_ptr<ClientChannels> channels_;
  Answer answer_;
  RequestHandle handle_;
  mutable std::mutex mutex_;
  std::vector<proto::IpcRequest> sent_;
  std::thread server_;
};

}  // namespace orb::tui::testing_support
