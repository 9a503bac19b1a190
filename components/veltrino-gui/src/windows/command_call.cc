/*
 * Holds a command's reply to at most one answer. Sending moves the channel out first, so a later
 * ok or err does nothing, and a Responder destroyed or overwritten while it still holds a channel
 * drops it.
 */
#include "orb/gui/windows/command_call.h"

namespace orb::gui::windows {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->drop();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Responder::~Responder() {
  if (channel_) channel_->drop();
}

void Responder::ok(const nlohmann::json& value) { send("ok", value); }
// The text is spliced in unparsed, so it must be one complete JSON value: "[1]" gives {"ok":[1]}.
void Responder::ok_text(const std::string& json_text) {
  if (!channel_) return;
  std::unique_ptr<ReplyChannel> channel = std::move(channel_);
  channel->send("{\"ok\":" + json_text + "}");
}
void Responder::err(const nlohmann::json& value) { send("err", value); }

void Responder::send(const char* member, const nlohmann::json& value) {
  if (!channel_) return;
  nlohmann::json envelope = nlohmann::json::object();
  envelope[member] = value;
  // Texts from outside may hold invalid UTF-8; replace rather than throw.
  std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::unique_ptr<ReplyChannel> channel = std::move(channel_);
  channel->send(std::move(text));
}

}  // namespace orb::gui::windows
