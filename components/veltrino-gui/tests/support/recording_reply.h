// A reply channel that keeps what a call was answered, for tests of the routing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orb/gui/windows/command_call.h"

namespace orb::gui::test {

// `envelope` is empty until the call is answered and afterwards holds only the latest answer, so
// `sends` is what shows a call answered twice.
struct ReplyRecord {
  std::optional<std::string> envelope;
  int sends = 0;
  bool dropped = false;
};

// Writes into a record shared with the test, because the channel itself is handed over to the
// call's Responder and the test keeps no pointer to it.
class RecordingChannel final : public windows::ReplyChannel {
 public:
  explicit RecordingChannel(std::shared_ptr<ReplyRecord> record) : record_(std::move(record)) {}
  void send(std::string envelope) override {
    record_->envelope = std::move(envelope);
    ++record_->sends;
  }
  void drop() override { record_->dropped = true; }

 private:
  std::shared_ptr<ReplyRecord> record_;
};

inline windows::CommandCall recorded_call(std::string command, std::string window_label,
                                          const std::shared_ptr<ReplyRecord>& record,
                                          nlohmann::json args = nlohmann::json::object()) {
  windows::CommandCall call;
  call.command = std::move(command);
  call.window_label = std::move(window_label);
  call.args = std::move(args);
  // The test holds its own reference to `record`, so it can still read the outcome once the call
  // and its channel are gone.
  call.reply = windows::Responder(std::make_unique<RecordingChannel>(record));
  return call;
}

}  // namespace orb::gui::test
