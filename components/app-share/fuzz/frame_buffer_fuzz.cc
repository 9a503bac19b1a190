// Arbitrary bytes as the far side of a byte-stream transfer: the header check, the
// waiting frame reader and the sender's non-waiting frame buffer must refuse or
// decode without crashing, over-reading or allocating beyond a frame's limit, and a
// frame they decode must re-encode to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/stream/stream_frame.h"

using namespace orb::share;

namespace {

void check_reencodes(const Frame& frame, std::span<const std::uint8_t> source) {
  const auto header = frame_header_encode(frame.header);
  if (source.size() < header.size() + frame.payload.size()) std::abort();
  if (!std::equal(header.begin(), header.end(), source.begin())) std::abort();
  if (!std::equal(frame.payload.begin(), frame.payload.end(), source.begin() + header.size())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 64;  // 0 delivers as much as fits
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  if (input.size() >= kFrameHeaderLen) {
    auto header = check_frame_header(input.first<kFrameHeaderLen>());
    if (header && header->payload_len > frame_payload_limit(header->message_type)) std::abort();
  }

  // The waiting reader, frame after frame until the stream refuses or ends.
  {
    auto pipe = std::make_shared<MemoryPipe>(MemoryPipeFaults().reads_of(piece));
    pipe->push(input);
    pipe->finish();
    MemoryRecvHalf stream(pipe);
    std::size_t consumed = 0;
    for (;;) {
      auto frame = fuzzing::run(frame_read_message(stream));
      if (!frame) std::abort();  // a finished stream never leaves a read waiting
      if (!*frame) break;
      check_reencodes(**frame, input.subspan(consumed));
      consumed += kFrameHeaderLen + (*frame)->payload.size();
    }
    if (pipe->delivered() > input.size()) std::abort();
  }

  // The non-waiting buffer, filled in pieces.
  {
    auto [peer, local] = memory_peer_stream_pair(MemoryPipeFaults().reads_of(piece));
    peer.outgoing().push(input);
    peer.outgoing().finish();
    FrameBuffer buffer(local);
    std::size_t consumed = 0;
    for (;;) {
      auto frame = frame_buffer_try_decode(buffer);
      if (!frame) break;
      if (*frame) {
        if ((*frame)->payload.size() + kFrameHeaderLen > kFrameBufferSize) std::abort();
        check_reencodes(**frame, input.subspan(consumed));
        consumed += kFrameHeaderLen + (*frame)->payload.size();
        (void)ack_payload_decode((*frame)->header, (*frame)->payload);
        continue;
      }
      auto filled = frame_buffer_fill(buffer);
      if (!filled || !*filled || **filled == 0) break;
      if (buffer.end() > kFrameBufferSize || buffer.start() > buffer.end()) std::abort();
    }
  }
  return 0;
}
