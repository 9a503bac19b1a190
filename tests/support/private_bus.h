// A D-Bus daemon of the test's own: `dbus-daemon --nofork` on a socket in a test
// folder, allowing everything and starting no services. A test machine's programs
// reach it through address(); nothing of the machine's own buses is touched. stop()
// ends the daemon, as a bus that goes away under its clients.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "support/netns_child.h"
#include "support/temp_dir.h"

namespace orb::test {

class PrivateBus {
 public:
  static tl::expected<std::unique_ptr<PrivateBus>, std::string> start();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() = default;

  // "unix:path=…", as DBUS_SYSTEM_BUS_ADDRESS takes it.
  const std::string& address() const { return address_; }
  void stop();

 private:
  PrivateBus() : folder_("veltrino-bus") {}
  TempDir folder_;
  std::optional<NetnsChild> daemon_;
  std::string address_;
};

}  // namespace orb::test
