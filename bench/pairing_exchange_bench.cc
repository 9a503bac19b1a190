// The CPU cost of one PIN pairing's key exchange as the two services carry it: both
// sides' SPAKE2 start, the commitment, finish and both confirmation tags, the three
// words, and every pairing message written to JSON text, relayed in memory and read
// back. The baseline beside it is one Ed25519 signature made and verified, the
// cheapest step of every authenticated connection.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>

#include "orb/crypto/pake.h"
#include "orb/crypto/sas_words.h"
#include "orb/pairing/pairing_channel.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_value.h"

namespace {

using orb::proto::JsonValue;

struct Keys {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

Keys new_keys() {
  Keys keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  return keys;
}

// One message across the in-memory relay: written as the signal payload, read back.
JsonValue relay(const JsonValue& message) {
  std::string text;
  orb::proto::json_value_write(text, message);
  return *orb::proto::parse_json_value(text);
}

JsonValue message_of(const char* type, std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonValue::Object object;
  object.emplace("type", std::string(type));
  for (const auto& [name, value] : members) object.emplace(name, value);
  return JsonValue(std::move(object));
}

void BM_PairingExchange(benchmark::State& state) {
  const auto creator = new_keys();
  const auto joiner = new_keys();
  for (auto _ : state) {
    auto a = orb::crypto::pake_start("482913", orb::crypto::PakeSide::A, creator.public_key, joiner.public_key);
    auto b = orb::crypto::pake_start("482913", orb::crypto::PakeSide::B, joiner.public_key, creator.public_key);
    const auto a_message = a.message();
    auto commit = relay(message_of("pake_commit", {{"commit", orb::pairing::pairing_bytes_json(
                                                                  orb::crypto::pake_commitment(a_message))}}));
    auto pake_b = relay(message_of("pake_b", {{"msg", orb::pairing::pairing_bytes_json(b.message())}}));
    auto a_done = orb::crypto::pake_finish(std::move(a), *orb::pairing::pairing_message_bytes(pake_b, "msg"),
                                           orb::crypto::PakeSide::A);
    auto pake_a = relay(message_of("pake_a", {{"msg", orb::pairing::pairing_bytes_json(a_message)},
                                              {"confirm", orb::pairing::pairing_bytes_json(a_done->own_tag)}}));
    const auto revealed = *orb::pairing::pairing_message_bytes(pake_a, "msg");
    if (!orb::crypto::pake_commitment_verify(*orb::pairing::pairing_message_bytes(commit, "commit"), revealed))
      state.SkipWithError("commitment");
    auto b_done = orb::crypto::pake_finish(std::move(b), revealed, orb::crypto::PakeSide::B);
    if (!orb::crypto::pake_confirm_verify(*b_done, *orb::pairing::pairing_message_bytes(pake_a, "confirm")))
      state.SkipWithError("initiator tag");
    auto conf = relay(message_of("pake_conf", {{"confirm", orb::pairing::pairing_bytes_json(b_done->own_tag)}}));
    if (!orb::crypto::pake_confirm_verify(*a_done, *orb::pairing::pairing_message_bytes(conf, "confirm")))
      state.SkipWithError("responder tag");
    benchmark::DoNotOptimize(orb::crypto::pairing_sas_words(*a_done));
    benchmark::DoNotOptimize(orb::crypto::pairing_sas_words(*b_done));
    benchmark::DoNotOptimize(relay(message_of("pake_verdict", {{"match", JsonValue(true)}})));
    benchmark::DoNotOptimize(relay(message_of("pake_verdict", {{"match", JsonValue(true)}})));
  }
}

void BM_Ed25519SignAndVerify(benchmark::State& state) {
  const auto keys = new_keys();
  std::array<std::uint8_t, 64> message{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  for (auto _ : state) {
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), keys.secret_key.data());
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), keys.public_key.data()) != 0)
      state.SkipWithError("verify");
    benchmark::DoNotOptimize(signature);
  }
}

BENCHMARK(BM_PairingExchange);
BENCHMARK(BM_Ed25519SignAndVerify);

}  // namespace
