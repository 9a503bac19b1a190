// A TCP port on 127.0.0.1 with nothing listening on it: the system hands out a
// free port for a bound socket, which is then closed. A connection to it is
// refused at once, which is what a test wants from a server address that must
// never answer.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace orb::test {

tl::expected<std::uint16_t, std::string> closed_loopback_port();

}  // namespace orb::test
