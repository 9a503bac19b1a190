// A hostile sender from the first byte: the input is everything the sender writes before
// it closes. The receiver must end (no hang), never crash, and never hand anything to
// routing without a proven handshake.
#include <stdlib.h>

#include <filesystem>

#include "../tests/receiver_rig.h"
#include "fuzz_support.h"

namespace {

using namespace orb::share;

testing::ReceiverRig& rig() {
  static orb::rt::SteadyClock clock;
  static char pattern[] = "/tmp/recv-fuzz-XXXXXX";
  // Never destroyed: its checkpoint writer must not outlive the logger at exit.
  static auto* instance = new testing::ReceiverRig(::mkdtemp(pattern), clock);
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& r = rig();
  r.seen.reset();
  const std::vector<std::uint8_t> input(data, data + size);
  (void)r.run([&input](testing::ScriptedSender& s) -> boost::asio::awaitable<void> {
    (void)co_await s.stream().write(input);
  });
  if (r.seen) __builtin_trap();
  return 0;
}
