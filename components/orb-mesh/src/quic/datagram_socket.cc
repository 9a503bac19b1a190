/*
 * Moves batches of datagrams behind one socket interface, over either a kernel UDP socket or an
 * in-memory link with loss and delay. A caller waits for readability and takes a batch; for
 * sending, the returned count says how many datagrams are finished with, and the caller keeps the
 * rest for later. Received bytes stay in the socket's own storage, so a batch is valid until the
 * next receive_batch on that socket. The two memory sockets share one link, each reading the queue
 * the other fills, and a send wakes the waiting reader.
 */
#include "orb/mesh/quic/datagram_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "orb/mesh/net/socket_buffers.h"

#ifndef UDP_SEGMENT
// C library headers may lack these two Linux option names; the numbers are the kernel's own.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Size of one receive slot, enough for a whole run joined by the kernel. With a batch of 32 the
// slots take 32 * 65535 = 2097120 bytes.
constexpr std::size_t kMaxDatagram = 65535;

std::error_code errno_code(int value) { return std::error_code(value, std::system_category()); }

// Copies by address family: the IPv6 size for AF_INET6, the IPv4 size otherwise. A shorter length
// gives a default endpoint instead of using bytes the kernel did not fill.
udp::endpoint endpoint_from(const sockaddr_storage& storage, socklen_t length) {
  udp::endpoint endpoint;
  const std::size_t size = storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (length < size) return endpoint;
  std::memcpy(endpoint.data(), &storage, size);
  endpoint.resize(size);
  return endpoint;
}

// recvmmsg and sendmmsg over one bound socket. Received runs joined by the kernel (GRO)
// are split back into their datagrams; sends of equal-sized datagrams to one peer go
// out as one segmented write (GSO) while the kernel takes them.
class UdpDatagramSocket final : public DatagramSocket {
 public:
  // At least one slot is kept whatever the caller asks for: with a batch of 0, send_batch would
  // build no messages and loop without progress.
  UdpDatagramSocket(udp::socket socket, std::size_t batch)
      : socket_(std::move(socket)), batch_(std::max<std::size_t>(batch, 1)) {
    const int on = 1;
    // A kernel that refuses GRO is no error: receive_batch then finds no segment size and takes
    // each message as one datagram.
    gro_ = ::setsockopt(socket_.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
    receive_storage_.resize(batch_ * kMaxDatagram);
    receive_headers_.resize(batch_);
    receive_vectors_.resize(batch_);
    receive_addresses_.resize(batch_);
    receive_controls_.resize(batch_);
    // A starting capacity, not a bound; joined runs can yield more than eight datagrams per slot,
    // and the vector then grows.
    received_.reserve(batch_ * 8);
  }

  int native_handle() const override { return const_cast<udp::socket&>(socket_).native_handle(); }

  // Asks the kernel, so after a bind to port 0 this gives the port it chose.
  tl::expected<udp::endpoint, std::error_code> local_address() const override {
    boost::system::error_code error;
    auto endpoint = socket_.local_endpoint(error);
    if (error) return tl::make_unexpected(std::error_code(error.value(), std::system_category()));
    return endpoint;
  }

  // Takes what is waiting without blocking, at most one message per slot. An empty span means
  // there is nothing to read now, not that the socket failed.
  tl::expected<std::span<const DatagramIn>, std::error_code> receive_batch() override {
    received_.clear();
    for (std::size_t i = 0; i < batch_; ++i) {
      receive_vectors_[i] = iovec{receive_storage_.data() + i * kMaxDatagram, kMaxDatagram};
      auto& header = receive_headers_[i].msg_hdr;
      // Rebuilt for every call because recvmmsg overwrites the name and control lengths with what
      // it received; reusing them would shrink the room offered next time.
      header = msghdr{};
      header.msg_name = &receive_addresses_[i];
      header.msg_namelen = sizeof(sockaddr_storage);
      header.msg_iov = &receive_vectors_[i];
      header.msg_iovlen = 1;
      header.msg_control = receive_controls_[i].data();
      header.msg_controllen = receive_controls_[i].size();
    }
    const int count = ::recvmmsg(socket_.native_handle(), receive_headers_.data(),
                                 static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
    stats_.receive_calls += 1;
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return std::span<const DatagramIn>();
      }
      // An ICMP error queued on the socket (a port that was unreachable) is reported
      // here once; it says nothing about the socket itself.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
        return std::span<const DatagramIn>();
      }
      return tl::make_unexpected(errno_code(errno));
    }
    for (int i = 0; i < count; ++i) {
      const auto& header = receive_headers_[i].msg_hdr;
      const std::size_t length = receive_headers_[i].msg_len;
      // Without a GRO control message the whole message is one datagram, so the segment starts as
      // the full length.
      std::size_t segment = length;
      for (cmsghdr* control = CMSG_FIRSTHDR(const_cast<msghdr*>(&header)); control != nullptr;
           control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
        if (control->cmsg_level == IPPROTO_UDP && control->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(control), sizeof(size));
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const auto peer = endpoint_from(receive_addresses_[i], header.msg_namelen);
      const std::uint8_t* base = receive_storage_.data() + i * kMaxDatagram;
      // The last piece may be short: 3000 bytes with a segment of 1200 become datagrams of 1200,
      // 1200 and 600. The pieces are views into the slot, not copies, and a message of length 0
      // yields none.
      for (std::size_t offset = 0; offset < length; offset += segment) {
        received_.push_back(
            DatagramIn{peer, std::span<const std::uint8_t>(base + offset,
                                                           std::min(segment, length - offset))});
      }
    }
    stats_.datagrams_received += received_.size();
    return std::span<const DatagramIn>(received_);
  }

  // Each round groups datagrams from `sent` onwards, makes one sendmmsg call and advances by the
  // runs it took. The result counts datagrams from the front, including those dropped as
  // undeliverable, so the caller does not offer them again.
  tl::expected<std::size_t, std::error_code> send_batch(
      std::span<const DatagramOut> datagrams) override {
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
      // Group runs for one message each: same peer, same size (the last may be shorter).
      messages_.clear();
      vectors_.clear();
      controls_.clear();
      run_lengths_.clear();
      vector_counts_.clear();
      vectors_.reserve(2 * (datagrams.size() - sent));
      std::size_t index = sent;
      while (index < datagrams.size() && messages_.size() < batch_) {
        const std::size_t first = index;
        const std::size_t size = datagrams[first].size();
        std::size_t run = 1;
        if (gso_) {
          // Segmentation cuts at one fixed size, so a run ends after its first shorter datagram:
          // sizes 1200, 1200, 700, 1200 to one peer give a run of three, then a run of one. The
          // total is bounded too: at 9000 bytes a run stops at 7, because 8 * 9000 = 72000 exceeds
          // 65535 - 1024 = 64511.
          while (first + run < datagrams.size() && run < kMaxSegments &&
                 datagrams[first + run].peer == datagrams[first].peer &&
                 datagrams[first + run].size() <= size &&
                 (run + 1) * size <= kMaxDatagram - 1024 &&
                 datagrams[first + run - 1].size() == size) {
            ++run;
          }
        }
        run_lengths_.push_back(run);
        const std::size_t vectors_before = vectors_.size();
        for (std::size_t k = 0; k < run; ++k) {
          const auto& datagram = datagrams[first + k];
          if (!datagram.header.empty()) {
            vectors_.push_back(iovec{const_cast<std::uint8_t*>(datagram.header.data()),
                                     datagram.header.size()});
          }
          vectors_.push_back(iovec{const_cast<std::uint8_t*>(datagram.bytes.data()), datagram.bytes.size()});
        }
        vector_counts_.push_back(vectors_.size() - vectors_before);
        index += run;
      }
      // Sized before any address is taken: growing it inside the loop below would move the control
      // buffers that earlier headers already point to. The vectors are complete by now for the
      // same reason.
      controls_.resize(run_lengths_.size());
      messages_.resize(run_lengths_.size());
      std::size_t vector_index = 0;
      std::size_t datagram_index = sent;
      for (std::size_t m = 0; m < run_lengths_.size(); ++m) {
        auto& header = messages_[m].msg_hdr;
        header = msghdr{};
        const auto& peer = datagrams[datagram_index].peer;
        header.msg_name = const_cast<sockaddr*>(peer.data());
        header.msg_namelen = static_cast<socklen_t>(peer.size());
        header.msg_iov = &vectors_[vector_index];
        header.msg_iovlen = vector_counts_[m];
        // A run of one carries no segment size and goes out as a plain datagram.
        if (run_lengths_[m] > 1) {
          auto& control = controls_[m];
          std::memset(control.data(), 0, control.size());
          header.msg_control = control.data();
          header.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
          cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
          cmsg->cmsg_level = IPPROTO_UDP;
          cmsg->cmsg_type = UDP_SEGMENT;
          cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          // The first datagram sets the size at which the kernel cuts the run. It fits 16 bits: a
          // run of two or more needs 2 * size <= 64511, so the size is at most 32255.
          const auto segment = static_cast<std::uint16_t>(datagrams[datagram_index].size());
          std::memcpy(CMSG_DATA(cmsg), &segment, sizeof(segment));
        }
        vector_index += vector_counts_[m];
        datagram_index += run_lengths_[m];
      }
      const int count = ::sendmmsg(socket_.native_handle(), messages_.data(),
                                   static_cast<unsigned>(messages_.size()), MSG_DONTWAIT);
      stats_.send_calls += 1;
      if (count < 0) {
        // No room now, or an interrupted call: stop with what has gone, possibly 0, and leave the
        // rest to the caller.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) break;
        if (gso_ && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
          // The kernel or the device refused segmentation: send one datagram a message.
          gso_ = false;
          // `sent` has not moved, so the next round regroups the same datagrams as runs of one.
          // Segmentation stays off for the rest of the socket's life.
          continue;
        }
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH ||
            errno == EPERM || errno == EMSGSIZE) {
          // The first message cannot go; drop its datagrams so the rest still can.
          sent += run_lengths_[0];
          continue;
        }
        // Progress takes precedence over the error, since returning the error would hide how many
        // datagrams are finished. A lasting error shows up again on the next call.
        if (sent > 0) break;
        return tl::make_unexpected(errno_code(errno));
      }
      // The kernel counts messages, the result counts datagrams: with runs of 3, 1 and 2 and two
      // messages taken, `sent` grows by 4.
      for (int m = 0; m < count; ++m) sent += run_lengths_[static_cast<std::size_t>(m)];
      // sendmmsg stopped early without saying why; the remainder is left for a later call.
      if (static_cast<std::size_t>(count) < messages_.size()) break;
    }
    stats_.datagrams_sent += sent;
    return sent;
  }

  // Waits for readiness and reads nothing. redirect_error turns a failure, such as the socket
  // being closed during the wait, into the returned code instead of an exception.
  asio::awaitable<std::error_code> wait_readable() override {
    boost::system::error_code error;
    co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
    co_return std::error_code(error.value(), std::system_category());
  }

  asio::awaitable<std::error_code> wait_writable() override {
    boost::system::error_code error;
    co_await socket_.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, error));
    co_return std::error_code(error.value(), std::system_category());
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  DatagramStats stats() const override { return stats_; }

 private:
  static constexpr std::size_t kMaxSegments = 32;

  udp::socket socket_;
  std::size_t batch_;
  bool gro_ = false;
  // Assumed to work until a send is refused; nothing probes for it beforehand.
  bool gso_ = true;
  // Backs the spans handed out by receive_batch. It is sized once, in the constructor, so the
  // slots do not move.
  std::vector<std::uint8_t> receive_storage_;
  std::vector<mmsghdr> receive_headers_;
  std::vector<iovec> receive_vectors_;
  std::vector<sockaddr_storage> receive_addresses_;
  std::vector<std::array<std::uint8_t, 64>> receive_controls_;
  std::vector<DatagramIn> received_;
  // Scratch for send_batch, refilled each round and kept as members so that their capacity is
  // reused.
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<std::array<std::uint8_t, 64>> controls_;
  std::vector<std::size_t> run_lengths_;
  std::vector<std::size_t> vector_counts_;
  DatagramStats stats_;
};

// One direction of a memory link: datagrams in flight with the time they arrive.
struct MemoryQueue {
  struct Entry {
    std::chrono::steady_clock::time_point arrives;
    udp::endpoint from;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Entry> entries;
  asio::steady_timer* wake = nullptr;  // the receiving socket's, while it waits
  bool closed = false;
};

// Shared by both sockets and the returned control. Queue i holds what side i receives, so side i
// sends into queue 1 - i.
struct MemoryLink final : MemoryLinkControl {
  MemoryLinkFaults faults;
  std::mt19937_64 random;
  MemoryQueue queues[2];
  void set_loss(double loss) override { faults.loss = loss; }
};

class MemoryDatagramSocket final : public DatagramSocket {
 public:
  MemoryDatagramSocket(const asio::any_io_executor& executor, std::shared_ptr<MemoryLink> link,
                       int side, udp::endpoint self)
      : link_(std::move(link)), side_(side), self_(std::move(self)), timer_(executor) {}
  ~MemoryDatagramSocket() override { close(); }

  tl::expected<udp::endpoint, std::error_code> local_address() const override { return self_; }

  // Moves due entries out of the queue into held_, which owns the bytes the returned spans point
  // to. Entries that have not arrived yet stay queued, and one call takes at most 64.
  tl::expected<std::span<const DatagramIn>, std::error_code> receive_batch() override {
    if (closed_) return tl::make_unexpected(errno_code(EBADF));
    held_.clear();
    received_.clear();
    auto& queue = link_->queues[side_];
    const auto now = std::chrono::steady_clock::now();
    while (!queue.entries.empty() && queue.entries.front().arrives <= now && held_.size() < 64) {
      held_.push_back(std::move(queue.entries.front()));
      queue.entries.pop_front();
    }
    for (const auto& entry : held_) received_.push_back(DatagramIn{entry.from, entry.bytes});
    stats_.receive_calls += 1;
    stats_.datagrams_received += received_.size();
    return std::span<const DatagramIn>(received_);
  }

  // The destination address is not looked at, since the link has just two ends. Datagrams that are
  // lost or meet a closed queue still count as sent, as a UDP sender is not told of a loss.
  tl::expected<std::size_t, std::error_code> send_batch(
      std::span<const DatagramOut> datagrams) override {
    if (closed_) return tl::make_unexpected(errno_code(EBADF));
    auto& queue = link_->queues[1 - side_];
    const auto arrives = std::chrono::steady_clock::now() + link_->faults.delay;
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    for (const auto& datagram : datagrams) {
      // Total loss needs no draw, and neither does a loss of 0, so the generator advances just for
      // rates in between.
      if (link_->faults.loss >= 1.0) continue;
      if (link_->faults.loss > 0 && draw(link_->random) < link_->faults.loss) continue;
      if (queue.closed) continue;
      // Joins header and body into one datagram, as the two vectors of a kernel send do.
      std::vector<std::uint8_t> bytes(datagram.header.begin(), datagram.header.end());
      bytes.insert(bytes.end(), datagram.bytes.begin(), datagram.bytes.end());
      queue.entries.push_back(MemoryQueue::Entry{arrives, self_, std::move(bytes)});
    }
    // Makes a waiting reader look at the queue again; it then sleeps until the first arrival if
    // the delay has not passed.
    if (queue.wake != nullptr) queue.wake->cancel();
    stats_.send_calls += 1;
    stats_.datagrams_sent += datagrams.size();
    return datagrams.size();
  }

  asio::awaitable<std::error_code> wait_readable() override {
    auto& queue = link_->queues[side_];
    while (!closed_) {
      const auto now = std::chrono::steady_clock::now();
      if (!queue.entries.empty() && queue.entries.front().arrives <= now) co_return std::error_code();
      // With an empty queue there is no deadline, and the wait ends when a send or a close cancels
      // the timer. The timer's error is ignored because the loop checks the state itself.
      timer_.expires_at(queue.entries.empty() ? asio::steady_timer::time_point::max()
                                              : queue.entries.front().arrives);
      queue.wake = &timer_;
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      queue.wake = nullptr;
    }
    co_return std::make_error_code(std::errc::operation_canceled);
  }

  // The queue has no bound, so an open socket is writable at once.
  asio::awaitable<std::error_code> wait_writable() override {
    if (closed_) co_return std::make_error_code(std::errc::operation_canceled);
    co_return std::error_code();
  }

  // A second call does nothing, so the destructor may follow an explicit close. Clearing `wake`
  // keeps the peer's sends from reaching a timer that may be about to go, and the cancel ends a
  // pending wait with operation_canceled.
  void close() override {
    if (closed_) return;
    closed_ = true;
    link_->queues[side_].closed = true;
    link_->queues[side_].wake = nullptr;
    timer_.cancel();
  }

  DatagramStats stats() const override { return stats_; }

 private:
  std::shared_ptr<MemoryLink> link_;
  int side_;
  udp::endpoint self_;
  asio::steady_timer timer_;
  bool closed_ = false;
  std::vector<MemoryQueue::Entry> held_;
  std::vector<DatagramIn> received_;
  DatagramStats stats_;
};

}  // namespace

// Each step runs if the ones before it succeeded, so the first error is the one returned. Buffer
// sizes are requested after the bind, and their outcome does not affect the result.
tl::expected<std::unique_ptr<DatagramSocket>, std::error_code> udp_datagram_socket_bind(
    const asio::any_io_executor& executor, const udp::endpoint& address, std::size_t batch,
    std::size_t socket_buffer) {
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(address.protocol(), error);
  if (!error) socket.non_blocking(true, error);
  if (!error) socket.bind(address, error);
  if (error) return tl::make_unexpected(std::error_code(error.value(), std::system_category()));
  mesh_set_socket_buffers(socket_buffer, socket_buffer, socket.native_handle());
  return std::make_unique<UdpDatagramSocket>(std::move(socket), batch);
}

// Both ends use the same executor and link. The seed makes the loss draws repeatable for the same
// sequence of sends.
MemoryDatagramPair memory_datagram_pair(const asio::any_io_executor& executor,
                                        const udp::endpoint& first, const udp::endpoint& second,
                                        MemoryLinkFaults faults) {
  auto link = std::make_shared<MemoryLink>();
  link->faults = faults;
  link->random.seed(faults.seed);
  return {std::make_unique<MemoryDatagramSocket>(executor, link, 0, first),
          std::make_unique<MemoryDatagramSocket>(executor, link, 1, second), link};
}

}  // namespace orb::mesh
