/*
 * Runs two Peers through a whole session, from the exchange of descriptions over ICE and DTLS to a
 * data channel that carries bytes both ways and is closed. PeerPairHarness joins them: negotiate()
 * passes offer and answer through editing functions, and run() polls each peer, puts its datagrams
 * through a seeded random network into a queue ordered by arrival time, delivers what is due and
 * then advances the manual clock. What a peer reports is written to its Side, which the tests read
 * afterwards. Channel kind, amounts and pacing must be set first, since negotiate() and run() read
 * them.
 */
#include "orb/webrtc/peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace orb::webrtc {
namespace {

using namespace std::chrono_literals;

SocketAddress at(const char* address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

const SocketAddress kOffererAddress = at("198.18.0.1", 4000);
const SocketAddress kAnswererAddress = at("198.18.0.2", 5000);

// Changes the first occurrence only. Text that lacks `from` comes back unchanged, so the patterns
// in the rows must match the descriptions letter by letter.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto found = text.find(from);
  if (found != std::string::npos) text.replace(found, from.size(), to);
  return text;
}

std::string without_candidates(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // `end` is the newline itself, and the +1 keeps it with its line, so the lines that stay are
    // copied byte for byte. The text must end in a newline.
    const std::string line = text.substr(at, end - at + 1);
    if (!line.starts_with("a=candidate:")) out += line;
    at = end + 1;
  }
  return out;
}

// The byte at `offset` of a stream: a pattern in which a lost, doubled or swapped
// message shows.
std::uint8_t pattern(std::uint64_t offset, std::uint8_t salt) {
  // At offset 0 the product is 0, so the byte is the salt. At offset 1, 2654435761 >> 13 is
  // 324027, whose low byte is 0xBB, and 0xBB ^ 0x11 gives 0xAA. The salt differs per side, so a
  // peer that got its own bytes back would fail the comparison.
  return static_cast<std::uint8_t>((offset * 2654435761u >> 13) ^ salt);
}

// A message starts with its offset in the stream (8 bytes, little-endian), so a message
// that comes out of order, twice or not at all on an unordered or unreliable channel is
// told apart from a damaged one. Shorter messages are pattern alone.
constexpr std::size_t kOffsetBytes = 8;

Bytes stream_message(std::uint64_t offset, std::size_t size, std::uint8_t salt) {
  Bytes message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = pattern(offset + i, salt);
  // The offset overwrites the pattern: offset 16384 is 0x4000, so that message starts with 00 40
  // and six zero bytes.
  if (size >= kOffsetBytes) {
    for (std::size_t i = 0; i < kOffsetBytes; ++i) message[i] = static_cast<std::uint8_t>(offset >> (8 * i));
  }
  return message;
}

// What a lossy network does to the datagrams between the two peers.
struct Network {
  // Chances from 0 to 1, drawn separately for a datagram in send(), so one datagram can be both
  // delayed and doubled.
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;
  Duration delay = 1ms;
};

struct Side {
  std::unique_ptr<Peer> peer;
  SocketAddress address;
  std::vector<Event> events;
  std::optional<std::uint16_t> channel;
  bool closed = false;
  IceState ice = IceState::New;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // Every message at the offset the bytes before it end at.
  bool received_in_order = true;
  // Each message later in the stream than the one before (gaps allowed).
  bool received_increasing = true;
  bool received_intact = true;
  // A set drops repeats while messages_received counts each message, so the two differ as soon as
  // one comes twice.
  std::set<std::uint64_t> offsets_received;
  std::uint64_t messages_received = 0;
  int dtls_datagrams_sent = 0;
  int records_sent = 0;
  std::uint8_t salt = 0;
  int foreign_sources = 0;
  // Set by a test that closes the channel itself: `closed` turns true only when the peer reports
  // it, and nothing may be written in between.
  bool stopped_sending = false;
};

// Two peers, a network between them and one manual clock.
class PeerPairHarness {
 public:
  explicit PeerPairHarness(Network network, PeerOptions options = {}) : network_(network) {
    // WEBRTC_SHIM_SEED replays a logged run.
    const char* replay = std::getenv("WEBRTC_SHIM_SEED");
    const auto seed = replay != nullptr ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : std::random_device{}();
    std::cout << "shim seed " << seed << "\n";
    random_.seed(seed);
    offerer_.peer = std::move(*Peer::create(PeerRole::Offerer, options));
    answerer_.peer = std::move(*Peer::create(PeerRole::Answerer, options));
    offerer_.address = kOffererAddress;
    answerer_.address = kAnswererAddress;
    offerer_.salt = 0x11;
    answerer_.salt = 0x77;
  }

  Side offerer_;
  Side answerer_;
  Instant now = Instant{} + 1000s;
  // Drops a datagram before the network sees it.
  std::function<bool(const Side& from, const Transmit&)> drop = [](const Side&, const Transmit&) { return false; };
  std::uint64_t bytes_each_way = 0;
  // The largest message that write_binary accepts.
  std::size_t message_size = 16384;
  // OpenSSL 3.0 times its handshake retransmissions by the real clock alone, and usrsctp
  // reads it too when a retransmission timer fires: only what was sent at least a
  // round-trip time ago by the real clock is resent, though the timer backs off and
  // counts a failure either way. A manual clock that runs ahead of the real one there
  // turns a single lost packet into a path marked dead, whose queued data then never
  // leaves. Rows with loss let the manual clock run no faster than the real one.
  enum class Pacing : std::uint8_t { Manual, RealUntilOpen, Real };
  // Manual never sleeps. RealUntilOpen ties the clock to real time only until both channels are
  // open, so the transfer after that is not slowed; Real does so for the whole run.
  Pacing pacing = Pacing::Manual;
  // The channel the offerer opens.
  bool ordered = true;
  bool reliable = true;

  // Each description makes the trip as text and is parsed again, so an edit reaches the receiver
  // as if the other side had written it, while the writer still acts on what it wrote itself. The
  // first step that fails ends the exchange, and its error is returned.
  tl::expected<void, WebRtcError> negotiate(const std::function<std::string(std::string)>& edit_offer,
                                            const std::function<std::string(std::string)>& edit_answer,
                                            bool with_candidates = true) {
    // Added before the descriptions are written, so that these carry candidate lines, which
    // without_candidates() can take out again.
    if (with_candidates) {
      EXPECT_TRUE(offerer_.peer->add_local_candidate(CandidateType::Host, offerer_.address, offerer_.address));
      EXPECT_TRUE(answerer_.peer->add_local_candidate(CandidateType::Host, answerer_.address, answerer_.address));
    } else {
      // Candidates known to the agents but withheld from both descriptions.
    }
    offerer_.peer->add_data_channel("veltrino-transfer", ordered, reliable);
    const auto offer = Peer::parse_description(edit_offer(offerer_.peer->create_offer()));
    if (!offer) return tl::unexpected(offer.error());
    const auto answer_text = answerer_.peer->accept_offer(*offer, now);
    if (!answer_text) return tl::unexpected(answer_text.error());
    const auto answer = Peer::parse_description(edit_answer(*answer_text));
    if (!answer) return tl::unexpected(answer.error());
    return offerer_.peer->accept_answer(*answer, now);
  }

  void run(Duration limit, const std::function<bool()>& until) {
    const Instant end = now + limit;
    while (now < end && !until()) {
      bool moved = true;
      Instant next = Instant::max();
      // Repeats while a pass yields output or delivers a datagram, since a delivery can make the
      // receiver answer. `next` starts afresh each time because a timer reported in an earlier
      // pass may have been replaced.
      while (moved) {
        moved = false;
        next = Instant::max();
        for (Side* side : {&offerer_, &answerer_}) {
          moved |= drain(*side, next);
          keep_sending(*side);
        }
        moved |= deliver_due();
      }
      if (until()) break;
      // The clock goes to the earlier of the peers' timers and the next arrival; the queue is
      // sorted by time, so its first entry is the earliest. With neither, there is nothing to wait
      // for and the run ends.
      if (!in_flight_.empty()) next = std::min(next, in_flight_.begin()->first);
      if (next == Instant::max()) break;
      const Instant advanced = std::max(now, std::min(next, end));
      // Sleeps until the step has also passed in real time, counted from the last advance, so work
      // done since then is credited: after 3 ms of work a 5 ms step sleeps 2 ms, and after 8 ms
      // not at all.
      if (pacing == Pacing::Real || (pacing == Pacing::RealUntilOpen && !both_open()))
        std::this_thread::sleep_until(real_at_last_advance_ + (advanced - now));
      real_at_last_advance_ = std::chrono::steady_clock::now();
      now = advanced;
      offerer_.peer->handle_timeout(now);
      answerer_.peer->handle_timeout(now);
    }
  }

  bool both_open() const { return offerer_.channel && answerer_.channel; }
  bool transfer_done() const {
    return offerer_.received >= bytes_each_way && answerer_.received >= bytes_each_way;
  }
  bool all_sent() const { return offerer_.sent >= bytes_each_way && answerer_.sent >= bytes_each_way; }
  bool both_closed() const { return offerer_.closed && answerer_.closed; }

  Side& other(Side& side) { return &side == &offerer_ ? answerer_ : offerer_; }

 private:
  // Takes output until the peer hands over NextTimer, which ends a round of polling and lowers
  // `next` if it is the earliest so far. Returns whether a datagram or an event came before it.
  bool drain(Side& side, Instant& next) {
    bool moved = false;
    while (true) {
      PeerOutput output = side.peer->poll_output();
      if (auto* transmit = std::get_if<Transmit>(&output)) {
        moved = true;
        if (transmit->source != side.address) ++side.foreign_sources;
        // The first byte tells the protocols on one socket apart: 20 to 63 is DTLS, where 22 is a
        // handshake record and 23 application data, which here carries the SCTP packets. STUN
        // begins with 0 to 3. An empty datagram reads as 0 and is counted as neither.
        const std::uint8_t first = transmit->bytes.empty() ? 0 : transmit->bytes[0];
        if (first >= 20 && first <= 63) ++side.dtls_datagrams_sent;
        if (first == 23) ++side.records_sent;
        if (!drop(side, *transmit)) send(side, std::move(*transmit));
        continue;
      }
      if (auto* event = std::get_if<Event>(&output)) {
        moved = true;
        record(side, std::move(*event));
        continue;
      }
      next = std::min(next, std::get<NextTimer>(output).at);
      return moved;
    }
  }

  void record(Side& side, Event event) {
    if (auto* opened = std::get_if<ChannelOpened>(&event)) {
      EXPECT_EQ(opened->label, "veltrino-transfer");
      side.channel = opened->id;
    } else if (auto* data = std::get_if<ChannelData>(&event)) {
      const Bytes& bytes = data->bytes;
      // A message too short to hold an offset is taken to start where the bytes so far end, so a
      // lost or swapped one shows as damage rather than as disorder.
      std::uint64_t offset = side.received;
      if (bytes.size() >= kOffsetBytes) {
        offset = 0;
        for (std::size_t i = 0; i < kOffsetBytes; ++i) offset |= std::uint64_t{bytes[i]} << (8 * i);
      }
      if (bytes != stream_message(offset, bytes.size(), other(side).salt)) side.received_intact = false;
      if (offset != side.received) side.received_in_order = false;
      if (!side.offsets_received.empty() && offset <= *side.offsets_received.rbegin()) side.received_increasing = false;
      side.offsets_received.insert(offset);
      ++side.messages_received;
      side.received += bytes.size();
      // The event stays in the list so that tests can find it, but its bytes, checked by now,
      // would add up to 64 MiB a side in the larger rows. `bytes` refers to them, so this comes
      // last.
      data->bytes.clear();
    } else if (auto* state = std::get_if<IceStateChanged>(&event)) {
      side.ice = state->state;
    } else if (std::holds_alternative<ChannelClosed>(event)) {
      side.closed = true;
    }
    side.events.push_back(std::move(event));
  }

  void keep_sending(Side& side) {
    if (!side.channel || side.closed || side.stopped_sending) return;
    while (side.sent < bytes_each_way) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(message_size, bytes_each_way - side.sent));
      const Bytes message = stream_message(side.sent, size, side.salt);
      const auto written = side.peer->write_binary(*side.channel, message);
      if (!written) {
        // Reported once; the side stops sending.
        ADD_FAILURE() << "write refused: " << written.error().message;
        side.closed = true;
        return;
      }
      // The peer takes no more for now. `sent` has not moved, so a later call from run() builds
      // the same message again and retries it.
      if (*written == WriteResult::NotAccepted) return;
      side.sent += size;
    }
  }

  void send(Side& from, Transmit transmit) {
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(random_) < network_.loss) return;
    Duration delay = network_.delay;
    // A held-back datagram arrives 5 ms late, so those sent shortly after overtake it. Datagrams
    // with equal arrival times keep their order, as a multimap inserts equal keys at the end.
    if (chance(random_) < network_.reorder) delay += 5ms;
    const bool to_answerer = &from == &offerer_;
    // The duplicate goes in first because the next line moves the datagram away. It arrives 1 ms
    // after the original.
    if (chance(random_) < network_.duplicate) in_flight_.emplace(now + delay + 1ms, Flight{to_answerer, transmit});
    in_flight_.emplace(now + delay, Flight{to_answerer, std::move(transmit)});
  }

  bool deliver_due() {
    bool moved = false;
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      Flight flight = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      Side& to = flight.to_answerer ? answerer_ : offerer_;
      to.peer->handle_input(flight.transmit.source, flight.transmit.destination, flight.transmit.bytes, now);
      moved = true;
    }
    return moved;
  }

  struct Flight {
    bool to_answerer;
    Transmit transmit;
  };
  Network network_;
  std::chrono::steady_clock::time_point real_at_last_advance_ = std::chrono::steady_clock::now();
  std::mt19937_64 random_;
  std::multimap<Instant, Flight> in_flight_;
};

std::string keep(std::string text) { return text; }

// Rows name their fields with designated initialisers, which C++ accepts in declaration order
// only, so the place of a new field matters to the rows that use it.
struct PeerCase {
  const char* name;
  Network network;
  std::function<std::string(std::string)> edit_offer = keep;
  std::function<std::string(std::string)> edit_answer = keep;
  std::function<void(PeerPairHarness&)> setup = [](PeerPairHarness&) {};
  std::uint64_t bytes_each_way = 0;
  // Whether the channel opens (and the bytes arrive, and a close is seen on both sides).
  bool opens = true;
  PeerOptions options = {};
  bool answerer_closes = false;
  // The channel's kind; an unreliable one under loss delivers some messages, not all.
  bool ordered = true;
  bool reliable = true;
};

class PeerPair : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerPair, OpensMovesAndClosesOrFails) {
  const PeerCase& row = GetParam();
  PeerPairHarness harness(row.network, row.options);
  row.setup(harness);
  harness.bytes_each_way = row.bytes_each_way;
  // Has to precede negotiate(), which opens the channel with these settings.
  harness.ordered = row.ordered;
  harness.reliable = row.reliable;
  const auto negotiated = harness.negotiate(row.edit_offer, row.edit_answer);
  ASSERT_TRUE(negotiated) << negotiated.error().message;
  harness.run(60s, [&] { return harness.both_open(); });
  if (!row.opens) {
    EXPECT_FALSE(harness.offerer_.channel);
    EXPECT_FALSE(harness.answerer_.channel);
    return;
  }
  ASSERT_TRUE(harness.both_open());
  EXPECT_EQ(harness.offerer_.channel, harness.answerer_.channel);
  EXPECT_TRUE(harness.offerer_.peer->dtls_connected() && harness.answerer_.peer->dtls_connected());
  if (row.reliable) {
    harness.run(600s, [&] { return harness.transfer_done(); });
  } else {
    // What is not resent is given up on: once all is written, what still comes, comes soon.
    harness.run(600s, [&] { return harness.all_sent(); });
    harness.run(3s, [] { return false; });
  }
  EXPECT_EQ(harness.offerer_.foreign_sources + harness.answerer_.foreign_sources, 0);
  for (const Side* side : {&harness.offerer_, &harness.answerer_}) {
    SCOPED_TRACE(side == &harness.offerer_ ? "offerer" : "answerer");
    EXPECT_TRUE(side->received_intact);
    EXPECT_EQ(side->offsets_received.size(), side->messages_received) << "a message came twice";
    if (row.reliable) {
      EXPECT_EQ(side->received, row.bytes_each_way)
          << "sent " << harness.offerer_.sent << " and " << harness.answerer_.sent;
    } else {
      // One in ten or so is lost at 1 % loss of 16 KiB messages; far from all of them.
      EXPECT_LT(side->received, row.bytes_each_way);
      EXPECT_GT(side->received, row.bytes_each_way / 2);
    }
    // Offset equal to byte count allows no gap, so it is asked of the ordered reliable channel
    // alone; increasing offsets also hold when messages are missing.
    if (row.ordered && row.reliable) {
      EXPECT_TRUE(side->received_in_order);
    }
    if (row.ordered) {
      EXPECT_TRUE(side->received_increasing);
    }
  }
  Side& closer = row.answerer_closes ? harness.answerer_ : harness.offerer_;
  closer.peer->close_channel(*closer.channel);
  closer.stopped_sending = true;
  harness.run(60s, [&] { return harness.both_closed(); });
  EXPECT_TRUE(harness.both_closed());
}

bool is_dtls(const Transmit& transmit) {
  return !transmit.bytes.empty() && transmit.bytes[0] >= 20 && transmit.bytes[0] <= 63;
}

// Drops the n-th DTLS datagram of the handshake (counting both sides), once.
std::function<void(PeerPairHarness&)> lose_handshake_datagram(int n) {
  return [n](PeerPairHarness& h) {
    auto count = std::make_shared<int>(0);
    h.pacing = PeerPairHarness::Pacing::RealUntilOpen;
    h.drop = [count, n](const Side&, const Transmit& t) {
      // The count rises only for handshake records, as && stops at the first false. It equals n
      // once: for n = 2 the second datagram is lost, and its retransmission, counted later,
      // passes.
      return is_dtls(t) && t.bytes[0] == 22 && ++*count == n;
    };
  };
}

const Network kIntact{};
const Network kLossy{0.01, 0, 0, 1ms};
const Network kReordered{0, 0, 0.05, 1ms};
const Network kDuplicated{0, 0.05, 0, 1ms};

std::string fingerprint_changed(std::string text) {
  const auto found = text.find("a=fingerprint:sha-256 ");
  // The searched text is 22 characters long, so this is the first hex digit. It becomes B if it
  // was A and A otherwise, which changes the text but keeps the form of a fingerprint.
  char& digit = text[found + 22];
  digit = digit == 'A' ? 'B' : 'A';
  return text;
}

// The role rows rest on the answerer taking the opposite DTLS role to the one offered, and active
// when offered actpass. In both_active it has taken active, and the edited answer tells the
// offerer passive, so the offerer turns active too. In both_passive the edited offer says active,
// the answerer goes passive, and the edited answer claims active, so both wait. No handshake can
// finish in either row.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerPair,
    ::testing::Values(
        PeerCase{.name = "intact_64_mib", .network = kIntact, .bytes_each_way = 64ull << 20},
        PeerCase{.name = "one_percent_loss", .network = kLossy,
                 .setup = [](PeerPairHarness& h) { h.pacing = PeerPairHarness::Pacing::Real; },
                 .bytes_each_way = 64ull << 20},
        PeerCase{.name = "reordered", .network = kReordered, .bytes_each_way = 64ull << 20},
        PeerCase{.name = "unordered_reordered", .network = kReordered, .bytes_each_way = 16ull << 20,
                 .ordered = false},
        PeerCase{.name = "unreliable_one_percent_loss", .network = kLossy,
                 .setup = [](PeerPairHarness& h) { h.pacing = PeerPairHarness::Pacing::Real; },
                 .bytes_each_way = 8ull << 20, .reliable = false},
        PeerCase{.name = "unreliable_unordered_one_percent_loss", .network = kLossy,
                 .setup = [](PeerPairHarness& h) { h.pacing = PeerPairHarness::Pacing::Real; },
                 .bytes_each_way = 8ull << 20, .ordered = false, .reliable = false},
        PeerCase{.name = "duplicated", .network = kDuplicated, .bytes_each_way = 64ull << 20},
        PeerCase{.name = "tiny_send_buffer", .network = kIntact, .bytes_each_way = 4ull << 20,
                 .options = PeerOptions{.send_buffer = 20000}},
        PeerCase{.name = "offer_fingerprint_wrong", .network = kIntact, .edit_offer = fingerprint_changed, .opens = false},
        PeerCase{.name = "answer_fingerprint_wrong", .network = kIntact, .edit_answer = fingerprint_changed, .opens = false},
        PeerCase{.name = "offer_active", .network = kIntact,
                 .edit_offer = [](std::string t) { return replaced(t, "a=setup:actpass", "a=setup:active"); },
                 .bytes_each_way = 1 << 20},
        PeerCase{.name = "offer_passive", .network = kIntact,
                 .edit_offer = [](std::string t) { return replaced(t, "a=setup:actpass", "a=setup:passive"); },
                 .bytes_each_way = 1 << 20},
        PeerCase{.name = "both_active", .network = kIntact,
                 .edit_answer = [](std::string t) { return replaced(t, "a=setup:active", "a=setup:passive"); },
                 .opens = false},
        PeerCase{.name = "both_passive", .network = kIntact,
                 .edit_offer = [](std::string t) { return replaced(t, "a=setup:actpass", "a=setup:active"); },
                 .edit_answer = [](std::string t) { return replaced(t, "a=setup:passive", "a=setup:active"); },
                 .opens = false},
        PeerCase{.name = "first_handshake_datagram_lost", .network = kIntact, .setup = lose_handshake_datagram(1),
                 .bytes_each_way = 1 << 20},
        PeerCase{.name = "second_handshake_datagram_lost", .network = kIntact, .setup = lose_handshake_datagram(2),
                 .bytes_each_way = 1 << 20},
        PeerCase{.name = "third_handshake_datagram_lost", .network = kIntact, .setup = lose_handshake_datagram(3),
                 .bytes_each_way = 1 << 20},
        PeerCase{.name = "fourth_handshake_datagram_lost", .network = kIntact, .setup = lose_handshake_datagram(4),
                 .bytes_each_way = 1 << 20},
        PeerCase{.name = "both_inits_lost", .network = kIntact,
                 .setup =
                     [](PeerPairHarness& h) {
                       h.drop = [](const Side& from, const Transmit& t) {
                         // drain() has already counted this datagram in records_sent, so each side
                         // loses its first application data and nothing after it; what is sent
                         // again gets through.
                         return !t.bytes.empty() && t.bytes[0] == 23 && from.records_sent == 1;
                       };
                     },
                 .bytes_each_way = 1 << 20},
        // The offerer keys its checks with a password the answerer does not have: each
        // gets 401, so no pair is ever valid for the side that nominates.
        PeerCase{.name = "answer_password_wrong", .network = kIntact,
                 .edit_answer = [](std::string t) { return replaced(t, "a=ice-pwd:", "a=ice-pwd:x"); },
                 .opens = false},
        PeerCase{.name = "answerer_withholds_candidates", .network = kIntact,
                 .edit_answer = without_candidates, .bytes_each_way = 1 << 20},
        PeerCase{.name = "answerer_closes", .network = kIntact, .bytes_each_way = 1 << 20, .answerer_closes = true}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  bool with_candidates;
  // From when the network goes dark until both sides report Disconnected.
  Duration at_least;
  Duration at_most;
};

class PeerPairEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PeerPairEnd, ReportsDisconnectedWhenNoPathIsLeft) {
  PeerPairHarness harness(kIntact);
  const std::function<std::string(std::string)> strip =
      GetParam().with_candidates ? std::function<std::string(std::string)>(keep) : without_candidates;
  ASSERT_TRUE(harness.negotiate(strip, strip));
  if (GetParam().with_candidates) {
    harness.run(60s, [&] { return harness.both_open(); });
    ASSERT_TRUE(harness.both_open());
  }
  harness.drop = [](const Side&, const Transmit&) { return true; };
  // negotiate() does not move the clock, so in the row without candidates this is also the instant
  // of the exchange, and the forty seconds cover the whole wait for a pair.
  const Instant dark = harness.now;
  harness.run(120s, [&] {
    return harness.offerer_.ice == IceState::Disconnected && harness.answerer_.ice == IceState::Disconnected;
  });
  EXPECT_EQ(harness.offerer_.ice, IceState::Disconnected);
  EXPECT_EQ(harness.answerer_.ice, IceState::Disconnected);
  EXPECT_GE(harness.now - dark, GetParam().at_least);
  EXPECT_LE(harness.now - dark, GetParam().at_most);
}

// The consent row allows less than thirty seconds because consent counts from the last answer,
// which came before the network went dark.
INSTANTIATE_TEST_SUITE_P(Cases, PeerPairEnd,
                         ::testing::Values(EndCase{"consent_lost", true, 24s, 31s},
                                           EndCase{"no_pair_ever", false, 40s, 41s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Peer, WritesAreRefusedPastSixteenKibAndEmptyMessagesArrive) {
  PeerPairHarness harness(kIntact);
  ASSERT_TRUE(harness.negotiate(keep, keep));
  harness.run(60s, [&] { return harness.both_open(); });
  ASSERT_TRUE(harness.both_open());
  const Bytes oversize(16385, 1);
  const auto refused = harness.offerer_.peer->write_binary(*harness.offerer_.channel, oversize);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "message is over 16384 bytes");
  const auto unknown = harness.offerer_.peer->write_binary(999, Bytes(1, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no open data channel with that id");

  // bytes_each_way is 0, so keep_sending() writes nothing and the only data event the answerer can
  // get is this message. It also shows that the refused writes left the channel usable.
  ASSERT_EQ(harness.offerer_.peer->write_binary(*harness.offerer_.channel, Bytes{}), WriteResult::Accepted);
  // Searches the events, since an empty message adds nothing to `received`.
  const auto empty_arrived = [&] {
    return std::any_of(harness.answerer_.events.begin(), harness.answerer_.events.end(), [](const Event& e) {
      return std::holds_alternative<ChannelData>(e);
    });
  };
  harness.run(10s, empty_arrived);
  ASSERT_TRUE(empty_arrived());
  // WebRTC sends a filler byte for an empty message, as SCTP cannot carry one without data; that
  // byte must not be handed on.
  EXPECT_EQ(harness.answerer_.received, 0u);
}

TEST(Peer, RefusesAnAnswerThatLeavesTheDtlsRoleOpen) {
  auto offerer = std::move(*Peer::create(PeerRole::Offerer));
  auto answerer = std::move(*Peer::create(PeerRole::Answerer));
  const auto answer = answerer->accept_offer(*Peer::parse_description(offerer->create_offer()), Instant{});
  ASSERT_TRUE(answer);
  // The offer says actpass and leaves the choice to the answerer; an answer that says the same
  // would settle on nobody to start the handshake.
  const auto parsed = Peer::parse_description(replaced(*answer, "a=setup:active", "a=setup:actpass"));
  ASSERT_TRUE(parsed);
  const auto refused = offerer->accept_answer(*parsed, Instant{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "an answer must choose a DTLS role (active or passive)");
  // The answerer has accepted an offer above, and a further one is refused even though it is well
  // formed.
  EXPECT_FALSE(answerer->accept_offer(*Peer::parse_description(offerer->create_offer()), Instant{}));
}

}  // namespace
}  // namespace orb::webrtc
