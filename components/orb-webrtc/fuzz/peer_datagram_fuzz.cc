// Arbitrary datagrams into a Peer in each of its states: before any description, after
// the offer and answer, with ICE connected, and with the channel open. The first input
// byte picks the state and the side that receives, the rest is split into datagrams at
// each 0xFF 0xFF pair. Nothing may crash, and the peer must still answer poll_output.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "orb/webrtc/peer.h"

namespace {

using namespace orb::webrtc;
using namespace std::chrono_literals;

SocketAddress at(const char* address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

struct Pair {
  std::unique_ptr<Peer> offerer = std::move(*Peer::create(PeerRole::Offerer));
  std::unique_ptr<Peer> answerer = std::move(*Peer::create(PeerRole::Answerer));
  Instant now = Instant{} + 100s;
  bool open = false;

  void negotiate() {
    (void)offerer->add_local_candidate(CandidateType::Host, at("198.18.0.1", 4000), at("198.18.0.1", 4000));
    (void)answerer->add_local_candidate(CandidateType::Host, at("198.18.0.2", 5000), at("198.18.0.2", 5000));
    offerer->add_data_channel("fuzz", true, true);
    const auto answer = answerer->accept_offer(*Peer::parse_description(offerer->create_offer()), now);
    (void)offerer->accept_answer(*Peer::parse_description(*answer), now);
  }

  // Moves datagrams between the two until `until` holds or time runs out.
  template <typename Until>
  void run(Until until) {
    for (int round = 0; round < 2000 && !until(); ++round) {
      for (int side = 0; side < 2; ++side) {
        Peer& from = side == 0 ? *offerer : *answerer;
        Peer& to = side == 0 ? *answerer : *offerer;
        while (true) {
          PeerOutput output = from.poll_output();
          if (auto* transmit = std::get_if<Transmit>(&output)) {
            to.handle_input(transmit->source, transmit->destination, transmit->bytes, now);
          } else if (auto* event = std::get_if<Event>(&output)) {
            if (std::holds_alternative<ChannelOpened>(*event)) open = true;
          } else {
            break;
          }
        }
      }
      now += 10ms;
      offerer->handle_timeout(now);
      answerer->handle_timeout(now);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int stage = data[0] & 0x03;
  const bool to_answerer = (data[0] & 0x04) != 0;
  Pair pair;
  if (stage >= 1) pair.negotiate();
  if (stage == 2) pair.run([&] { return pair.offerer->ice_state() == IceState::Connected; });
  if (stage == 3) pair.run([&] { return pair.open; });

  Peer& target = to_answerer ? *pair.answerer : *pair.offerer;
  const SocketAddress source = to_answerer ? at("198.18.0.1", 4000) : at("198.18.0.2", 5000);
  const SocketAddress destination = to_answerer ? at("198.18.0.2", 5000) : at("198.18.0.1", 4000);
  std::size_t start = 1;
  for (std::size_t i = 1; i <= size; ++i) {
    if (i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFF)) {
      target.handle_input(source, destination, std::span<const std::uint8_t>(data + start, i - start), pair.now);
      start = i + 2;
      ++i;
    }
  }
  for (int i = 0; i < 64; ++i) {
    if (std::holds_alternative<NextTimer>(target.poll_output())) break;
  }
  target.handle_timeout(pair.now + 1s);
  return 0;
}
