// Owning handles of sd-bus messages and slots. A Message holds one reference and is
// cheap to copy (another reference); a Slot is unique and releasing it undoes what it
// stands for (a match, an object, a pending call). Both belong to the connection's
// strand: create, use and release them there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orb/dbus/error.h"


namespace orb::dbus {

class Message {
 public:
  Message() = default;
  // Takes over the caller's reference.
  static Message adopt(sd_bus_message* message);
  // Adds a reference of its own.
  static Message share(sd_bus_message* message);

  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
  Message& operator=(Message&& other) noexcept;
  ~Message();

  sd_bus_message* get() const { return message_; }
  explicit operator bool() const { return message_ != nullptr; }

  // Empty views where the header has no such field.
  std::string_view path() const;
  std::string_view interface() const;
  std::string_view member() const;
  std::string_view sender() const;
  // The error a method error reply carries, or none.
  std::optional<Error> error() const;

  // Back to the first argument, to read the body again.
  Result<void> rewind();

 private:
  explicit Message(sd_bus_message* message) : message_(message) {}
  sd_bus_message* message_ = nullptr;
};

class Slot {
 public:
  Slot() = default;
  explicit Slot(sd_bus_slot* slot) : slot_(slot) {}
  Slot(Slot&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { reset(); }

  void reset();
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  sd_bus_slot* slot_ = nullptr;
};

// Reads one argument of basic type `type` ('s', 'o', 'b', 'y', 'q', ...) from the
// message's position, into `out` as sd_bus_message_read_basic would.
Result<void> read_basic(const Message& message, char type, void* out);
Result<std::string> read_text(const Message& message);  // 's', 'o' or 'g'
// Skips the next argument, of whatever type; false when none is left.
Result<bool> skip_next(const Message& message);

}  // namespace orb::dbus
