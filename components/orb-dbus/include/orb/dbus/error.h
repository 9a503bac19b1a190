// A D-Bus failure as a value: the error name a peer or the library gave and its
// message. Library failures that come as a negative errno get the library's own name
// for that errno ("System.Error.ENOENT") and the system's text for it.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include <systemd/sd-bus.h>

namespace orb::dbus {

struct Error {
  std::string name;
  std::string message;

  // "{name}: {message}", or the name alone when there is no message.
  std::string display() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// The error of a library call that answered `negative_errno`; `what` names the step
// and comes first in the message ("add match: No such file or directory").
Error errno_error(int negative_errno, std::string_view what);
Error from_bus_error(const sd_bus_error& error);

// The name of the error a closed connection gives to everything still waiting on it.
inline constexpr std::string_view kDisconnectedError = "org.freedesktop.DBus.Error.Disconnected";

}  // namespace orb::dbus
