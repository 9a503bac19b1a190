// A receiving service that trusts a sender as a finished pairing leaves it: the sender's
// key, as the receiver lists it, written to the receiver's identity.db with auto-accept on,
// so its offers are taken without a user.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "orb/proto/base64.h"
#include "service_under_bench.h"
#include "support/seeded_pairing.h"

namespace orb::bench {

// Waits (a minute at most) until each lists the other, then pairs. Empty on success, else
// what went wrong.
inline std::string trust_sender(ServiceUnderBench& receiver, ServiceUnderBench& sender) {
  using namespace std::chrono_literals;
  std::string sender_key;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sender_key.empty() && std::chrono::steady_clock::now() < deadline) {
    sender_key = receiver.key_of(sender.id);
    if (!sender.sees(receiver.id)) sender_key.clear();
    if (sender_key.empty()) std::this_thread::sleep_for(200ms);
  }
  if (sender_key.empty()) return "the sender and " + receiver.id + " never saw each other";
  auto key = proto::base64_standard_decode(sender_key);
  if (!key) return "the receiver lists the sender's key as " + sender_key + ": " + key.error();
  auto paired = test::seed_pairing(receiver.daemon.data_dir(),
                                   test::SeededIdentity{sender.id, std::move(*key)}, true);
  if (!paired) return "could not pair the receiver with the sender: " + paired.error();
  return {};
}

}  // namespace orb::bench
