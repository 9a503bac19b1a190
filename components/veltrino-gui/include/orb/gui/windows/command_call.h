// One call of a page into the program: the command's name, its arguments, the window it
// came from and the one answer it is owed. The answer travels as the envelope
// {"ok": value} or {"err": value}; the page's shim resolves or rejects with the inner
// value. A `Responder` answers at most once and is move-only, so a call cannot be
// answered twice; one destroyed unanswered drops the reply, which the page sees as a
// failed call. The channel behind it decides where the answer goes (the webview's reply
// on the main loop, or a test's record).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orb::gui::windows {

class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // The envelope, serialised; called at most once, from any thread.
  virtual void send(std::string envelope) = 0;
  // Called instead of send() when the call goes unanswered.
  virtual void drop() = 0;
};

class Responder {
 public:
  Responder() = default;
  explicit Responder(std::unique_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void ok(const nlohmann::json& value);
  // Success with a value already written as JSON text (a record keeps its member order).
  void ok_text(const std::string& json_text);
  void err(const nlohmann::json& value);
  bool answered() const { return channel_ == nullptr; }

 private:
  void send(const char* member, const nlohmann::json& value);

  std::unique_ptr<ReplyChannel> channel_;
};

struct CommandCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // An ArrayBuffer argument arrives as raw bytes instead of JSON arguments.
  std::optional<std::string> bytes;
  std::string window_label;
  bool local_origin = true;
  Responder reply;
};

}  // namespace orb::gui::windows
