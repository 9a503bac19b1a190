/*
 * Wraps sd-bus messages and slots in owning types and reads single arguments. A Message holds one
 * reference, or null once moved from, and drops it on destruction. The read functions take a const
 * Message yet advance the cursor inside the sd-bus object, which copies of that Message share, so
 * the order of reads matters.
 */
#include "orb/dbus/message.h"

#include <systemd/sd-bus.h>

namespace orb::dbus {

// Takes over the caller's reference, whereas share adds one and leaves the caller's in place.
Message Message::adopt(sd_bus_message* message) { return Message(message); }

Message Message::share(sd_bus_message* message) { return Message(sd_bus_message_ref(message)); }

Message::Message(const Message& other) : message_(other.message_ ? sd_bus_message_ref(other.message_) : nullptr) {}

Message& Message::operator=(const Message& other) {
  // The temporary takes its reference first, then the move assignment drops the old one.
  if (this != &other) *this = Message(other);
  return *this;
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    if (message_) sd_bus_message_unref(message_);
    message_ = std::exchange(other.message_, nullptr);
  }
  return *this;
}

Message::~Message() {
  if (message_) sd_bus_message_unref(message_);
}

namespace {
std::string_view view(const char* text) { return text ? std::string_view(text) : std::string_view(); }
}  // namespace

std::string_view Message::path() const { return view(sd_bus_message_get_path(message_)); }
std::string_view Message::interface() const { return view(sd_bus_message_get_interface(message_)); }
std::string_view Message::member() const { return view(sd_bus_message_get_member(message_)); }
std::string_view Message::sender() const { return view(sd_bus_message_get_sender(message_)); }

std::optional<Error> Message::error() const {
  const sd_bus_error* error = sd_bus_message_get_error(message_);
  if (!error || !sd_bus_error_is_set(error)) return std::nullopt;
  return from_bus_error(*error);
}

Result<void> Message::rewind() {
  // The 1 rewinds the whole message; 0 would rewind just the container being read.
  if (const int r = sd_bus_message_rewind(message_, 1); r < 0) return tl::unexpected(errno_error(r, "rewind message"));
  return {};
}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    reset();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void Slot::reset() {
  if (slot_) sd_bus_slot_unref(std::exchange(slot_, nullptr));
}

Result<void> read_basic(const Message& message, char type, void* out) {
  const int r = sd_bus_message_read_basic(message.get(), type, out);
  if (r < 0) return tl::unexpected(errno_error(r, "read argument"));
  if (r == 0) return tl::unexpected(Error{"org.freedesktop.DBus.Error.InvalidArgs", "argument missing"});
  return {};
}

// Peeks first, so an argument of another type is reported without being consumed. The result is a
// copy, since sd-bus hands out a pointer into the message.
Result<std::string> read_text(const Message& message) {
  char type = 0;
  const int r = sd_bus_message_peek_type(message.get(), &type, nullptr);
  if (r < 0) return tl::unexpected(errno_error(r, "read argument"));
  if (r == 0 || (type != 's' && type != 'o' && type != 'g')) {
    return tl::unexpected(Error{"org.freedesktop.DBus.Error.InvalidArgs", "text argument expected"});
  }
  const char* text = nullptr;
  if (auto read = read_basic(message, type, &text); !read) return tl::unexpected(read.error());
  return std::string(text);
}

Result<bool> skip_next(const Message& message) {
  // With 0 the end of the current container counts, not just that of the whole message, so false
  // means nothing is left at this level.
  const int ended = sd_bus_message_at_end(message.get(), 0);
  if (ended < 0) return tl::unexpected(errno_error(ended, "skip argument"));
  if (ended > 0) return false;
  const int r = sd_bus_message_skip(message.get(), nullptr);
  if (r < 0) return tl::unexpected(errno_error(r, "skip argument"));
  return true;
}

}  // namespace orb::dbus
