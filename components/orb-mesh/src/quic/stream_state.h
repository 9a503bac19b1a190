// One bidirectional stream's state, shared by its two halves (the handles callers hold),
// its connection (which sends the queued bytes and delivers the received ones) and the
// library's callbacks. The send side keeps every written buffer until the peer
// acknowledged it; the receive side keeps what arrived until it is read. An error
// stored on a side is what that half's next operation fails with. Each side has its own
// notifier: what arrives for one stream wakes that stream's read, an acknowledgement
// that stream's writer, and neither wakes the other streams' waits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orb/proto/io_error.h"
#include "quic/notifier.h"

namespace orb::mesh {

struct QuicStreamState {
  explicit QuicStreamState(const boost::asio::any_io_executor& executor)
      : send_changed(executor), recv_changed(executor) {}

  std::int64_t id = -1;
  bool early = false;  // opened in a 0-RTT flight

  // Sending: the written bytes from the acknowledged offset on, each kept alive by its
  // owner until acknowledged.
  struct Chunk {
    std::uint64_t offset;
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;
  };
  std::deque<Chunk> chunks;
  std::uint64_t queued_end = 0;  // offset after the last byte written
  std::uint64_t sent_end = 0;    // offset after the last byte handed to the library
  std::uint64_t acked_end = 0;   // every byte before this is acknowledged
  bool finish_requested = false;
  bool fin_sent = false;
  bool send_closed = false;  // reset locally
  bool send_blocked = false;
  std::optional<proto::IoError> send_error;  // stopped by the peer, refused early data
  // A write waits for the connection's bound (not this stream's own): an
  // acknowledgement on any stream may let it go on.
  bool waits_for_connection_room = false;
  Notifier send_changed;  // writes and the acknowledgement wait

  // Receiving: the bytes that arrived in order, read from received_front on. One
  // buffer that keeps its capacity, so a datagram's payload costs a copy, not an
  // allocation.
  std::vector<std::uint8_t> received;
  std::size_t received_front = 0;
  // The buffer of a read waiting for bytes: while nothing is buffered, arriving bytes go
  // straight into it (read_target_filled of them so far) and only the rest into
  // `received`, so the common case copies a payload once.
  std::span<std::uint8_t> read_target;
  std::size_t read_target_filled = 0;
  bool fin_received = false;
  bool read_to_end = false;
  bool recv_stopped = false;
  std::optional<proto::IoError> recv_error;
  Notifier recv_changed;  // reads

  bool closed = false;  // the library closed the stream

  void notify_both() {
    send_changed.notify();
    recv_changed.notify();
  }

  std::uint64_t unacknowledged() const { return queued_end - acked_end; }
  std::size_t buffered() const { return received.size() - received_front; }
  // Places arrived bytes; returns how many went straight into the waiting read's buffer
  // (those count as read).
  std::size_t take_received(std::span<const std::uint8_t> bytes) {
    std::size_t direct = 0;
    if (buffered() == 0 && read_target_filled < read_target.size()) {
      direct = std::min(bytes.size(), read_target.size() - read_target_filled);
      std::memcpy(read_target.data() + read_target_filled, bytes.data(), direct);
      read_target_filled += direct;
      bytes = bytes.subspan(direct);
      if (bytes.empty()) return direct;
    }
    if (received_front == received.size()) {
      received.clear();
      received_front = 0;
    } else if (received_front >= kCompactAfter && received_front * 2 >= received.size()) {
      // Most of the buffer was read: move the rest to the front rather than grow.
      received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(received_front));
      received_front = 0;
    }
    received.insert(received.end(), bytes.begin(), bytes.end());
    return direct;
  }
  static constexpr std::size_t kCompactAfter = 256 * 1024;
  bool has_unsent() const {
    return !send_closed && !send_error && (sent_end < queued_end || (finish_requested && !fin_sent));
  }
};

// What a stream's reads and writes fail with once its connection is gone.
inline proto::IoError not_connected(std::string_view why) {
  return proto::IoError::with_text(proto::IoErrorKind::NotConnected, std::string(why));
}

}  // namespace orb::mesh
