/*
 * Turns negative errno values and sd-bus errors into Error, and renders an Error as its name,
 * followed by the message when there is one.
 */
#include "orb/dbus/error.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <fmt/format.h>

namespace orb::dbus {

std::string Error::display() const {
  if (message.empty()) return name;
  return fmt::format("{}: {}", name, message);
}

Error errno_error(int negative_errno, std::string_view what) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_error_set_errno(&error, negative_errno);
  // strerror needs the positive number. The name is read here, before the free below releases it.
  Error result{error.name ? error.name : "System.Error", fmt::format("{}: {}", what, std::strerror(-negative_errno))};
  sd_bus_error_free(&error);
  return result;
}

Error from_bus_error(const sd_bus_error& error) {
  return Error{error.name ? error.name : "", error.message ? error.message : ""};
}

}  // namespace orb::dbus
