// One end of the data-channel benchmark, a process of its own on a device of the test
// LAN: a Peer on one UDP socket, driven on the real clock. The descriptions go through
// files in a folder both ends share ("offer.sdp", then "answer.sdp"). The offerer opens
// the channel and writes `bytes` in messages of `message` bytes; the answerer counts
// them and closes the channel once all have come, which ends both. Each prints its
// figures as "name value" lines:
//   ice_ms, dtls_ms, channel_ms  from having both descriptions to ICE connected, to the
//                                first record of application data out, to the channel open
//   transfer_s                   (answerer) from the channel open to the last byte in
//   cpu_s                        user and system time over the transfer
//   datagrams_per_send_call, datagrams_per_receive_call
//
//   webrtc-bench-peer offer|answer <address> <folder> <bytes> <message>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orb/mesh/quic/datagram_socket.h"
#include "orb/webrtc/peer.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound on datagrams per sendmmsg or recvmmsg call, and also the queue length at which `run`
// flushes in the middle of draining the peer.
constexpr std::size_t kBatch = 64;
// Room for one received datagram. The kernel cuts a longer one down to this size, so it has to
// stay above the largest packet the other end sends.
constexpr std::size_t kDatagramSpace = 2048;

// Adds user and system time of the whole process since it began, so only the difference of two
// readings means anything. For example 1 s 250000 us of user and 0 s 500000 us of system time give
// 1.75.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The text goes to a ".partial" name first and is renamed once the temporary stream has closed. A
// rename within one folder is atomic, so the other end, which only tests whether the final name
// exists, can't read half a description.
void write_file(const fs::path& path, const std::string& text) {
  const fs::path partial = path.string() + ".partial";
  std::ofstream(partial) << text;
  fs::rename(partial, path);
}

// Looks once a millisecond and throws after 60 s, so an end whose partner never started still
// ends. It relies on `write_file` making the name appear only with its full content.
std::string wait_for_file(const fs::path& path) {
  const auto deadline = Clock::now() + 60s;
  while (!fs::exists(path)) {
    if (Clock::now() > deadline) throw std::runtime_error("no " + path.filename().string() + " came");
    std::this_thread::sleep_for(1ms);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Moves datagrams between the UDP socket and a Peer, and counts calls and datagrams for the
// figures. It borrows the socket: `run` opens it and closes it after the last use here.
class Driver {
 public:
  Driver(int socket, SocketAddress local) : socket_(socket), local_(local) {}

  // Everything queued goes out in sendmmsg batches; a full socket buffer is waited out.
  void flush(std::vector<Transmit>& queue) {
    std::size_t at = 0;
    while (at < queue.size()) {
      const std::size_t count = std::min(kBatch, queue.size() - at);
      // Rebuilt each round, since a call may take fewer datagrams than it was offered. The headers
      // point into `queue`, which therefore must not change until the call returns. 150 queued
      // datagrams go as 64, 64 and 22 if each call takes its whole batch.
      mmsghdr messages[kBatch]{};
      iovec pieces[kBatch]{};
      for (std::size_t i = 0; i < count; ++i) {
        Transmit& transmit = queue[at + i];
        pieces[i] = {transmit.bytes.data(), transmit.bytes.size()};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        // The cast is needed because msghdr has one non-const name field for both directions;
        // sending only reads it.
        messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(transmit.destination.data());
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(transmit.destination.size());
      }
      const int sent = ::sendmmsg(socket_, messages, static_cast<unsigned>(count), MSG_DONTWAIT);
      // Calls that fail on a full buffer count too, so they lower the reported datagrams per send
      // call.
      ++counters.send_calls;
      if (sent < 0) {
        // A full buffer or an interrupting signal leads to another try from the same `at`; any
        // other error ends the run.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw std::runtime_error("sendmmsg failed");
        pollfd writable{socket_, POLLOUT, 0};
        ::poll(&writable, 1, 10);
        continue;
      }
      counters.datagrams_sent += static_cast<std::uint64_t>(sent);
      at += static_cast<std::size_t>(sent);
    }
    queue.clear();
  }

  // Whatever has arrived, in recvmmsg batches, into the peer.
  void receive(Peer& peer) {
    while (true) {
      mmsghdr messages[kBatch]{};
      iovec pieces[kBatch]{};
      sockaddr_storage sources[kBatch]{};
      for (std::size_t i = 0; i < kBatch; ++i) {
        // Datagram i lands in its own slot at i * 2048 of the one buffer, and the span handed to
        // the peer below uses the same offset.
        pieces[i] = {buffer_.data() + i * kDatagramSpace, kDatagramSpace};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      const int got = ::recvmmsg(socket_, messages, kBatch, MSG_DONTWAIT, nullptr);
      ++counters.receive_calls;
      // Ends the loop when nothing is waiting, and on a receive error as well. Such a call has
      // already been counted.
      if (got <= 0) return;
      counters.datagrams_received += static_cast<std::uint64_t>(got);
      // One clock reading serves the whole batch.
      const Instant now = Clock::now();
      for (int i = 0; i < got; ++i) {
        SocketAddress from;
        std::memcpy(from.data(), &sources[i], messages[i].msg_hdr.msg_namelen);
        peer.handle_input(from, local_,
                          std::span<const std::uint8_t>(buffer_.data() + static_cast<std::size_t>(i) * kDatagramSpace,
                                                        messages[i].msg_len),
                          now);
      }
      // A batch that isn't full means the socket was drained, which saves a further call just to
      // learn that. After a full 64 there may be more, so the loop goes on.
      if (static_cast<std::size_t>(got) < kBatch) return;
    }
  }

  // Sleeps until a datagram arrives or `until` comes, but at most 10 ms. A time already past
  // clamps to 0, so poll returns at once.
  void wait(Instant until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd readable{socket_, POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 10)));
  }

  orb::mesh::DatagramStats counters;

 private:
  int socket_;
  SocketAddress local_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kBatch * kDatagramSpace);
};

int run(bool offerer, const std::string& address, const fs::path& folder, std::uint64_t total, std::size_t size) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buffer_bytes = 4 << 20;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  // The port stays 0, so the kernel picks a free one; getsockname then reads it back for the
  // candidate.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) throw std::runtime_error("bind failed");
  socklen_t length = sizeof bound;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
  const SocketAddress local(boost::asio::ip::make_address(address), ntohs(bound.sin_port));

  auto created = Peer::create(offerer ? PeerRole::Offerer : PeerRole::Answerer);
  if (!created) throw std::runtime_error(created.error().message);
  Peer& peer = **created;
  if (!peer.add_local_candidate(CandidateType::Host, local, local)) throw std::runtime_error("candidate refused");
  if (offerer) {
    // The channel is asked for before the offer is made, and only on this side; the answerer
    // learns its id from ChannelOpened.
    peer.add_data_channel("bench", true, true);
    write_file(folder / "offer.sdp", peer.create_offer());
    const auto answer = Peer::parse_description(wait_for_file(folder / "answer.sdp"));
    if (!answer || !peer.accept_answer(*answer, Clock::now())) throw std::runtime_error("answer refused");
  } else {
    const auto offer = Peer::parse_description(wait_for_file(folder / "offer.sdp"));
    if (!offer) throw std::runtime_error("offer refused");
    const auto answer = peer.accept_offer(*offer, Clock::now());
    if (!answer) throw std::runtime_error(answer.error().message);
    write_file(folder / "answer.sdp", *answer);
  }

  // Zero point of ice_ms, dtls_ms and channel_ms. It lies after the file exchange, so waiting for
  // the other process isn't counted.
  const auto start = Clock::now();
  std::optional<Clock::time_point> ice_at, dtls_at, open_at, done_at;
  std::optional<std::uint16_t> channel;
  double cpu_at_open = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool closed = false;
  const std::vector<std::uint8_t> message(size, 0x5a);
  std::vector<Transmit> queue;
  Driver driver(socket, local);
  const auto deadline = start + 300s;
  // Each round writes what the peer accepts, drains its output, sends, waits, then feeds it
  // arrivals and the clock. The wait comes after the flush so that nothing queued is held back
  // while sleeping.
  while (!closed) {
    if (Clock::now() > deadline) throw std::runtime_error("the transfer did not end");
    if (offerer && channel) {
      while (sent < total) {
        // The last piece may be shorter: a total of 40000 in messages of 16384 goes as 16384,
        // 16384 and 7232.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, total - sent));
        const auto written = peer.write_binary(*channel, std::span(message.data(), piece));
        if (!written) throw std::runtime_error(written.error().message);
        // `sent` stays as it was, so the same piece is offered again next round, after the peer
        // has taken in new arrivals.
        if (*written == WriteResult::NotAccepted) break;
        sent += piece;
      }
    }
    Instant next = Clock::now() + 10ms;
    // Polls until the peer answers with NextTimer, its sign that it has nothing more to hand out
    // for now.
    for (bool more = true; more;) {
      PeerOutput output = peer.poll_output();
      if (auto* transmit = std::get_if<Transmit>(&output)) {
        // The first byte of a DTLS record is its content type, and 23 is application data.
        if (!dtls_at && !transmit->bytes.empty() && transmit->bytes[0] == 23) dtls_at = Clock::now();
        queue.push_back(std::move(*transmit));
      } else if (auto* event = std::get_if<Event>(&output)) {
        if (auto* state = std::get_if<IceStateChanged>(event)) {
          if (state->state == IceState::Connected && !ice_at) ice_at = Clock::now();
          if (state->state == IceState::Disconnected) throw std::runtime_error("ICE disconnected");
        } else if (auto* opened = std::get_if<ChannelOpened>(event)) {
          channel = opened->id;
          open_at = Clock::now();
          cpu_at_open = cpu_seconds();
          // Makes the coming wait return at once, so the offerer starts writing without a pause of
          // up to 10 ms.
          next = Clock::now();
        } else if (auto* data = std::get_if<ChannelData>(event)) {
          received += data->bytes.size();
          // The `done_at` test makes the close happen once, even if more data events follow.
          if (received >= total && !done_at) {
            done_at = Clock::now();
            peer.close_channel(*channel);
          }
        } else if (std::holds_alternative<ChannelClosed>(*event)) {
          closed = true;
          // An end that did not count the full total, as the sending offerer, takes the close as
          // its end of transfer.
          if (!done_at) done_at = Clock::now();
        }
      } else {
        next = std::min(next, std::get<NextTimer>(output).at);
        more = false;
      }
      // Flushing at 64 keeps the queue from growing through a long drain and gives sendmmsg full
      // batches.
      if (queue.size() >= kBatch) driver.flush(queue);
    }
    driver.flush(queue);
    if (closed) break;
    driver.wait(next);
    driver.receive(peer);
    peer.handle_timeout(Clock::now());
  }
  // Read before the linger below, so those 100 ms don't count towards the transfer.
  const double cpu = cpu_seconds() - cpu_at_open;
  // The last of our packets (the answer to the close) goes out before the process ends.
  for (const auto linger = Clock::now() + 100ms; Clock::now() < linger;) {
    // Events are dropped here; only packets and the timer that ends the drain still matter.
    while (true) {
      PeerOutput output = peer.poll_output();
      if (auto* transmit = std::get_if<Transmit>(&output)) queue.push_back(std::move(*transmit));
      else if (std::holds_alternative<NextTimer>(output)) break;
    }
    driver.flush(queue);
    driver.wait(Clock::now() + 10ms);
    driver.receive(peer);
    peer.handle_timeout(Clock::now());
  }
  // A step that was never seen prints as 0. `done_at` can be read directly because the loop ends
  // normally only after ChannelClosed, which sets it if need be. The call counts are raised to at
  // least 1 to avoid dividing by zero.
  std::cout << "ice_ms " << ms_between(start, ice_at.value_or(start)) << "\n"
            << "dtls_ms " << ms_between(start, dtls_at.value_or(start)) << "\n"
            << "channel_ms " << ms_between(start, open_at.value_or(start)) << "\n"
            << "transfer_s " << ms_between(open_at.value_or(start), *done_at) / 1000 << "\n"
            << "received " << received << "\n"
            << "cpu_s " << cpu << "\n"
            << "datagrams_per_send_call "
            << static_cast<double>(driver.counters.datagrams_sent) / std::max<std::uint64_t>(driver.counters.send_calls, 1)
            << "\n"
            << "datagrams_per_receive_call "
            << static_cast<double>(driver.counters.datagrams_received) /
                   std::max<std::uint64_t>(driver.counters.receive_calls, 1)
            << "\n";
  ::close(socket);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name and five arguments. Exit status 2 means wrong usage, 1 a failed run and 0 a
  // finished one.
  if (argc != 6) {
    std::cerr << "usage: webrtc-bench-peer offer|answer <address> <folder> <bytes> <message>\n";
    return 2;
  }
  try {
    // Any first argument other than "offer" runs the answerer. Numbers that don't parse throw and
    // end in the handler below.
    return run(std::string(argv[1]) == "offer", argv[2], argv[3], std::stoull(argv[4]), std::stoul(argv[5]));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
