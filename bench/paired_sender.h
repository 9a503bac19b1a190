// A receiving service that trusts a sender as a finished pairing leaves it: the sender's
// key, as the receiver lists it, written to the receiver's identity.db with auto-accept on,
// so its offers are taken without a user.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"
#include "service_under_bench.h"

namespace orb::bench {

inline std::vector<std::uint8_t> base64_key(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size());
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return {};
  std::size_t padding = 0;
  for (auto c = text.rbegin(); c != text.rend() && *c == '='; ++c)
    ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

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
  auto store = identity::identity_store_open(receiver.daemon.data_dir() / "identity.db");
  if (!store) return "identity.db of the receiver: " + store.error().display();
  const auto key = base64_key(sender_key);
  if (!identity::identity_store_upsert_paired_device(*store, sender.id, key) ||
      !identity::identity_store_set_auto_accept(*store, sender.id, true)) {
    return "could not pair the receiver with the sender";
  }
  return {};
}

}  // namespace orb::bench
