/*
 * Runs ICE agents without sockets or real time: the tests carry datagrams by hand and pass in the
 * current instant. The connect tests put two agents in an AgentPair, whose run() feeds what one
 * agent wants to send to the other and moves the shared clock to the next timeout once both are
 * quiet. Other tests give a single agent hand-built STUN requests and read its answer from
 * poll_transmit(). A pair needs its credentials set and its candidates added before run(); the
 * tests then judge by state, role, selected path and elapsed manual time.
 */
#include "orb/webrtc/ice_agent.h"

#include <gtest/gtest.h>

#include <functional>

namespace orb::webrtc {
namespace {

using namespace std::chrono_literals;

SocketAddress at(const char* address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

// A higher local_preference gives a higher priority, and the default is the largest 16-bit value.
// The address is passed twice because a host candidate's base is its own address.
Candidate host(const char* address, std::uint16_t port, std::uint16_t local_preference = 65535) {
  return {"1", candidate_priority(CandidateType::Host, local_preference), at(address, port),
          CandidateType::Host, at(address, port)};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two agents wired back to back under one manual clock. `deliver` may drop a datagram.
struct AgentPair {
  // exchange_credentials() repeats these names and passwords, so they have to be changed in both
  // places.
  IceAgent offerer{IceRole::Controlling, "offr", "offerer-password-0123456", 2};
  IceAgent answerer{IceRole::Controlled, "answ", "answerer-password-012345", 1};
  Instant now{};
  std::function<bool(const Datagram&, Instant)> deliver = [](const Datagram&, Instant) { return true; };
  std::vector<IceState> offerer_states;
  std::vector<IceState> answerer_states;

  // Gives each agent the other's name and password. With false, only the offerer holds a wrong
  // password, so the checks it sends fail at the answerer while the answerer's own checks are
  // still keyed correctly.
  void exchange_credentials(bool right_answerer_password = true) {
    offerer.set_remote_credentials("answ", right_answerer_password ? "answerer-password-012345" : "wrong-password-000000000", now);
    answerer.set_remote_credentials("offr", "offerer-password-0123456", now);
  }

  // Runs both agents until `until` or the deadline.
  void run(Duration limit, const std::function<bool()>& until) {
    const Instant end = now + limit;
    while (now < end && !until()) {
      bool moved = true;
      // Handling a datagram can make the receiver send in turn, so both queues are drained again
      // until a whole pass moves nothing. A check, its answer and what follows from them thus
      // happen at one instant.
      while (moved) {
        moved = false;
        while (auto datagram = offerer.poll_transmit()) {
          moved = true;
          if (deliver(*datagram, now)) answerer.handle_stun(datagram->source, datagram->destination, datagram->bytes, now);
        }
        while (auto datagram = answerer.poll_transmit()) {
          moved = true;
          if (deliver(*datagram, now)) offerer.handle_stun(datagram->source, datagram->destination, datagram->bytes, now);
        }
      }
      while (auto state = offerer.poll_state_change()) offerer_states.push_back(*state);
      while (auto state = answerer.poll_state_change()) answerer_states.push_back(*state);
      // Tested before the clock moves, so `now` stays at the instant the condition came true and
      // the tests can measure from it.
      if (until()) break;
      // Picks the earlier of two optional timeouts; an agent with none does not hold the other
      // back. With neither, nothing more can happen and the loop ends.
      std::optional<Instant> next = offerer.next_timeout();
      if (const auto other = answerer.next_timeout(); other && (!next || *other < *next)) next = other;
      if (!next) break;
      now = std::max(now, *next);
      offerer.handle_timeout(now);
      answerer.handle_timeout(now);
      while (auto state = offerer.poll_state_change()) offerer_states.push_back(*state);
      while (auto state = answerer.poll_state_change()) answerer_states.push_back(*state);
    }
  }

  bool both_connected() const {
    return offerer.state() == IceState::Connected && answerer.state() == IceState::Connected;
  }
};

struct ConnectCase {
  const char* name;
  std::function<void(AgentPair&)> setup;
  // Connected on both sides, or Disconnected on both.
  bool connects;
  // Read only when `connects` is true, so the failing rows give 0s.
  Duration within;
};

class IceConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(IceConnect, ReachesConnectedOrReportsDisconnected) {
  AgentPair agents;
  GetParam().setup(agents);
  // The local candidates come after setup, so rows with remote candidates also cover an agent that
  // learns of its peer before it has an address of its own.
  ASSERT_TRUE(agents.offerer.add_local_candidate(host("198.18.0.1", 4000)));
  ASSERT_TRUE(agents.answerer.add_local_candidate(host("198.18.0.2", 5000)));
  const Instant start = agents.now;
  if (GetParam().connects) {
    agents.run(60s, [&] { return agents.both_connected(); });
    ASSERT_TRUE(agents.both_connected());
    EXPECT_LE(agents.now - start, GetParam().within);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(agents.offerer.selected_path(), (IcePath{at("198.18.0.1", 4000), at("198.18.0.2", 5000)}));
    EXPECT_EQ(agents.answerer.selected_path(), (IcePath{at("198.18.0.2", 5000), at("198.18.0.1", 4000)}));
    // Rows that start with equal roles pass only if exactly one agent switched.
    EXPECT_NE(agents.offerer.role(), agents.answerer.role());
  } else {
    agents.run(60s, [&] {
      return agents.offerer.state() == IceState::Disconnected && agents.answerer.state() == IceState::Disconnected;
    });
    EXPECT_EQ(agents.offerer.state(), IceState::Disconnected);
    EXPECT_EQ(agents.answerer.state(), IceState::Disconnected);
    EXPECT_GE(agents.now - start, 40s);
    // Compares the whole history, so a short spell in Connected or a repeated state would fail
    // too.
    EXPECT_EQ(agents.offerer_states, (std::vector<IceState>{IceState::Checking, IceState::Disconnected}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IceConnect,
    ::testing::Values(
        ConnectCase{"both_sides_know_each_other",
                    [](AgentPair& a) {
                      a.exchange_credentials();
                      ASSERT_TRUE(a.offerer.add_remote_candidate(host("198.18.0.2", 5000), a.now));
                      ASSERT_TRUE(a.answerer.add_remote_candidate(host("198.18.0.1", 4000), a.now));
                    },
                    true, 1s},
        ConnectCase{"answerer_withholds_its_host_candidate",
                    [](AgentPair& a) {
                      a.exchange_credentials();
                      ASSERT_TRUE(a.answerer.add_remote_candidate(host("198.18.0.1", 4000), a.now));
                    },
                    true, 1s},
        ConnectCase{"both_controlling",
                    [](AgentPair& a) {
                      // Replaces the agent before credentials are set, as the new one knows
                      // nothing of its peer. Name and password stay the same, so
                      // exchange_credentials() still fits.
                      a.answerer = IceAgent(IceRole::Controlling, "answ", "answerer-password-012345", 1);
                      a.exchange_credentials();
                      ASSERT_TRUE(a.offerer.add_remote_candidate(host("198.18.0.2", 5000), a.now));
                      ASSERT_TRUE(a.answerer.add_remote_candidate(host("198.18.0.1", 4000), a.now));
                    },
                    true, 2s},
        ConnectCase{"both_controlled",
                    [](AgentPair& a) {
                      a.offerer = IceAgent(IceRole::Controlled, "offr", "offerer-password-0123456", 2);
                      a.exchange_credentials();
                      ASSERT_TRUE(a.offerer.add_remote_candidate(host("198.18.0.2", 5000), a.now));
                      ASSERT_TRUE(a.answerer.add_remote_candidate(host("198.18.0.1", 4000), a.now));
                    },
                    true, 2s},
        ConnectCase{"first_checks_lost",
                    [](AgentPair& a) {
                      a.exchange_credentials();
                      ASSERT_TRUE(a.offerer.add_remote_candidate(host("198.18.0.2", 5000), a.now));
                      ASSERT_TRUE(a.answerer.add_remote_candidate(host("198.18.0.1", 4000), a.now));
                      auto dropped = std::make_shared<int>(0);
                      // Counts both directions together: calls 1 to 4 return false and lose the
                      // datagram, call 5 gives 5 > 4 and passes. The count sits behind a shared
                      // pointer so that copies of the lambda share it.
                      a.deliver = [dropped](const Datagram&, Instant) { return ++*dropped > 4; };
                    },
                    true, 2s},
        ConnectCase{"wrong_password",
                    [](AgentPair& a) {
                      // The offerer is the controlling side, so with no successful check of its
                      // own it has no pair to nominate.
                      a.exchange_credentials(false);
                      ASSERT_TRUE(a.offerer.add_remote_candidate(host("198.18.0.2", 5000), a.now));
                      ASSERT_TRUE(a.answerer.add_remote_candidate(host("198.18.0.1", 4000), a.now));
                    },
                    false, 0s},
        ConnectCase{"no_candidates_ever", [](AgentPair& a) { a.exchange_credentials(); }, false, 0s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IceAgent, PrefersTheBetterPairOverTheFirstToSucceed) {
  AgentPair agents;
  ASSERT_TRUE(agents.offerer.add_local_candidate(host("198.18.0.1", 4000)));
  // The weaker address is added first on both sides, so an agent that settled on the first pair to
  // answer would be likely to choose it.
  ASSERT_TRUE(agents.answerer.add_local_candidate(host("198.18.0.2", 5000, 100)));
  ASSERT_TRUE(agents.answerer.add_local_candidate(host("198.18.0.3", 5000, 65535)));
  agents.exchange_credentials();
  ASSERT_TRUE(agents.offerer.add_remote_candidate(host("198.18.0.2", 5000, 100), agents.now));
  ASSERT_TRUE(agents.offerer.add_remote_candidate(host("198.18.0.3", 5000, 65535), agents.now));
  agents.run(10s, [&] { return agents.both_connected(); });
  ASSERT_TRUE(agents.both_connected());
  EXPECT_EQ(agents.offerer.selected_path()->remote, at("198.18.0.3", 5000));
}

TEST(IceAgent, LostConsentDisconnectsAfterThirtySeconds) {
  AgentPair agents;
  ASSERT_TRUE(agents.offerer.add_local_candidate(host("198.18.0.1", 4000)));
  ASSERT_TRUE(agents.answerer.add_local_candidate(host("198.18.0.2", 5000)));
  agents.exchange_credentials();
  ASSERT_TRUE(agents.offerer.add_remote_candidate(host("198.18.0.2", 5000), agents.now));
  agents.run(10s, [&] { return agents.both_connected(); });
  ASSERT_TRUE(agents.both_connected());
  // Consent keeps the path up while answers come back...
  const Instant connected = agents.now;
  // The condition never holds, so the loop goes on for the full minute, twice the thirty seconds
  // after which unanswered consent ends.
  agents.run(60s, [] { return false; });
  EXPECT_EQ(agents.offerer.state(), IceState::Connected);
  // ...and ends it once they stop.
  agents.deliver = [](const Datagram&, Instant) { return false; };
  const Instant cut = agents.now;
  agents.run(60s, [&] { return agents.offerer.state() == IceState::Disconnected; });
  EXPECT_EQ(agents.offerer.state(), IceState::Disconnected);
  // Consent runs from the last answered check, which may lie some seconds before the cut, so the
  // end may come earlier than thirty seconds after it.
  EXPECT_GE(agents.now - cut, 25s);
  EXPECT_LE(agents.now - cut, 31s);
  EXPECT_GT(cut, connected);
}

TEST(IceAgent, RefusesUnusableLocalAddressesAndTooManyRemoteCandidates) {
  IceAgent agent(IceRole::Controlling, "ufrg", "password-password-pass", 7);
  EXPECT_FALSE(agent.add_local_candidate(host("0.0.0.0", 4000)));
  EXPECT_FALSE(agent.add_local_candidate(host("224.0.0.251", 5353)));
  EXPECT_FALSE(agent.add_local_candidate(host("198.18.0.1", 0)));
  ASSERT_TRUE(agent.add_local_candidate(host("198.18.0.1", 4000)));
  // A second local address doubles the possible pairs, and the loop below must still accept
  // kMaxRemoteCandidates, so the limit counts candidates and not pairs.
  ASSERT_TRUE(agent.add_local_candidate(host("198.18.0.9", 4000)));
  const Instant now{};
  for (std::uint16_t port = 1; port <= kMaxRemoteCandidates; ++port)
    ASSERT_TRUE(agent.add_remote_candidate(host("198.18.1.1", port), now));
  const auto refused = agent.add_remote_candidate(host("198.18.1.1", 999), now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many remote candidates");
}

struct BadCheckCase {
  const char* name;
  std::function<stun::StunMessage(stun::StunMessage)> build;
  const char* password;
  std::uint16_t expected_error;
};

class IceBadCheck : public ::testing::TestWithParam<BadCheckCase> {};

TEST_P(IceBadCheck, GetsAnErrorAndChangesNothing) {
  IceAgent agent(IceRole::Controlled, "ufrg", "password-password-pass", 7);
  ASSERT_TRUE(agent.add_local_candidate(host("198.18.0.1", 4000)));
  // Integrity goes in after the row's attributes because STUN computes it over what precedes it,
  // and finishing comes last.
  auto request = GetParam().build(stun::stun_message_new(stun::kBindingRequest));
  request = stun::stun_add_short_term_integrity(std::move(request), GetParam().password);
  const auto bytes = stun::stun_message_finish(std::move(request));
  agent.handle_stun(at("198.18.0.2", 5000), at("198.18.0.1", 4000), bytes, Instant{});
  const auto answer = agent.poll_transmit();
  ASSERT_TRUE(answer);
  const auto parsed = stun::stun_message_parse(answer->bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message_type, stun::kBindingError);
  EXPECT_EQ(parsed->error_code, GetParam().expected_error);
  // A refused check must leave no trace: no candidate learned from its source, and no second
  // datagram such as a check sent back.
  EXPECT_TRUE(agent.remote_candidates().empty());
  EXPECT_FALSE(agent.poll_transmit());
}

// The attributes of a check that an agent in the Controlled role accepts: the sender claims the
// controlling role, so no role conflict arises and a bad row fails for its own defect alone.
stun::StunMessage full_check(stun::StunMessage m, const char* user) {
  m = stun::stun_add_username(std::move(m), user);
  m = stun::stun_add_priority(std::move(m), 1862270975);
  return stun::stun_add_ice_controlling(std::move(m), 9);
}

// A check that fails authentication gets 401; one that lacks an attribute gets 400 even though its
// key is right. In the username the receiver's own name comes before the colon, so "ufrg:peer"
// matches the agent and "other:peer" does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IceBadCheck,
    ::testing::Values(
        BadCheckCase{"wrong_integrity", [](auto m) { return full_check(std::move(m), "ufrg:peer"); }, "not-the-password", 401},
        BadCheckCase{"wrong_username", [](auto m) { return full_check(std::move(m), "other:peer"); }, "password-password-pass", 401},
        BadCheckCase{"no_username",
                     [](auto m) {
                       m = stun::stun_add_priority(std::move(m), 1);
                       return stun::stun_add_ice_controlling(std::move(m), 9);
                     },
                     "password-password-pass", 400},
        BadCheckCase{"no_role", [](auto m) {
                       m = stun::stun_add_username(std::move(m), "ufrg:peer");
                       return stun::stun_add_priority(std::move(m), 1);
                     },
                     "password-password-pass", 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IceAgent, ValidCheckFromAnUnknownSourceAddsAPeerReflexiveCandidate) {
  // No remote credentials are set here: the agent verifies the request with its own password, so
  // it can answer before it knows anything of the peer.
  IceAgent agent(IceRole::Controlled, "ufrg", "password-password-pass", 7);
  ASSERT_TRUE(agent.add_local_candidate(host("198.18.0.1", 4000)));
  auto request = full_check(stun::stun_message_new(stun::kBindingRequest), "ufrg:peer");
  request = stun::stun_add_short_term_integrity(std::move(request), "password-password-pass");
  agent.handle_stun(at("198.19.5.5", 6000), at("198.18.0.1", 4000), stun::stun_message_finish(std::move(request)), Instant{});
  ASSERT_EQ(agent.remote_candidates().size(), 1u);
  EXPECT_EQ(agent.remote_candidates()[0].type, CandidateType::PeerReflexive);
  EXPECT_EQ(agent.remote_candidates()[0].priority, 1862270975u);
  const auto answer = agent.poll_transmit();
  ASSERT_TRUE(answer);
  const auto parsed = stun::stun_message_parse(answer->bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message_type, stun::kBindingSuccess);
  EXPECT_EQ(parsed->mapped_address, at("198.19.5.5", 6000));
  // The answer is keyed with the same password as the request, not with one of the sender's.
  EXPECT_TRUE(stun::stun_integrity_is_valid(answer->bytes, bytes_of("password-password-pass")));
}

}  // namespace
}  // namespace orb::webrtc
