// Arbitrary bytes as the far side of a QUIC control stream, delivered in pieces
// through the QUIC stream double: the reader refuses or returns frames, never
// crashes, over-reads or waits on a stream that has ended, and allocates no more
// than a control frame's limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_support.h"
#include "orb/rt/clock.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/quic/quic_control_frame.h"

using namespace orb::share;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 32;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  auto pipe = std::make_shared<MemoryPipe>(MemoryPipeFaults().reads_of(piece));
  pipe->push(input);
  pipe->finish();
  MemoryRecvHalf stream(pipe);
  orb::rt::ManualClock clock;
  std::size_t consumed = 0;
  for (;;) {
    auto frame = fuzzing::run(quic_control_frame_read(stream, clock, std::chrono::seconds(60)));
    if (!frame) std::abort();
    if (!*frame) break;
    if ((*frame)->payload.size() > control_payload_limit((*frame)->kind)) std::abort();
    consumed += kControlHeaderLen + (*frame)->payload.size();
    if (consumed > input.size() || pipe->delivered() != consumed) std::abort();
    if ((*frame)->kind == static_cast<std::uint8_t>(ControlKind::Manifest)) {
      (void)manifest_decode((*frame)->payload);
    }
  }
  return 0;
}
