// A delay on one device's link to a test LAN. This kernel has no netem, so the delay
// comes from a user-space wire: the device's bridge port moves from its bridge onto a
// bridge of its own, which a hub-mode vde_switch joins through a tap; a wirefilter
// carries the frames between that switch and a second tap on the device's old bridge,
// holding each one for the delay in both directions (a round trip takes twice it).
//
// Everything lives in the LAN's hub namespace: the two taps, the new bridge, and the two
// programs (each fed from a `sleep` that never ends, since both quit when their console
// input ends). The programs die with the DelayLine; the taps and the bridge go with the
// hub. Needs Debian's vde-switch and vde-wirefilter; a missing program or a step that
// fails comes back from insert() as the step and the command's own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::test {

class DelayLine {
 public:
  // Puts `delay` (each direction) between device and the rest of the LAN. The device's
  // link drops frames for the moment it takes the wire to come up.
  static tl::expected<DelayLine, std::string> insert(TestLan& lan, std::size_t device,
                                                     std::chrono::milliseconds delay);

  DelayLine(DelayLine&&) noexcept = default;
  DelayLine& operator=(DelayLine&&) noexcept = default;
  // Ends the switch and the wire; the device stays cut off from the LAN after.
  ~DelayLine() = default;

  // The hub bridge the device now hangs on, alone with the switch's tap.
  const std::string& bridge() const { return bridge_; }

 private:
  DelayLine() = default;

  std::unique_ptr<TempDir> sockets_;  // the switch's control folder
  std::string bridge_;
  // The wire first, so it goes before the switch it is plugged into.
  std::vector<NetnsChild> programs_;
};

}  // namespace orb::test
