// What a WebRTC attempt hands over once its data channel is open: the connection's end
// of the duplex pipe that the WebRTC event loop feeds (split into a read half and a
// write half), the handle of that event-loop task, and the path cell in which the loop
// notes whether its last datagram went directly or through the relay. The loop ends by
// itself when the pipe closes; the handle is there for a holder that wants to stop it
// sooner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "orb/mesh/webrtc/duplex_pipe.h"
#include "orb/rt/task_handle.h"

namespace orb::mesh {

// The path of the last datagram the event loop sent; Undecided before the first.
enum class WebRtcPath : std::uint8_t { Undecided = 0, Direct = 1, Relay = 2 };

// Written by the event loop, read by whoever asks for the transport label; a single
// byte, so plain relaxed loads and stores are enough.
using WebRtcPathCell = std::shared_ptr<std::atomic<WebRtcPath>>;

inline WebRtcPathCell webrtc_path_cell_new() {
  return std::make_shared<std::atomic<WebRtcPath>>(WebRtcPath::Undecided);
}

struct WebRtcChannel {
  DuplexReadHalf read;
  DuplexWriteHalf write;
  rt::TaskHandle<void> event_loop;
  WebRtcPathCell path;
};

}  // namespace orb::mesh
