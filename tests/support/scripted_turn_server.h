// A STUN/TURN responder that says exactly what a test scripts, for the answers a real
// relay cannot be made to give. It listens on one address (inside a namespace of the
// test internet when given one, else in the test's own) over UDP or over TLS on TCP,
// and answers the n-th request it reads with the n-th reply of its script: any bytes,
// from its own port or from another one, in pieces (TLS), followed by a close (TLS) or
// nothing at all. Requests past the end of the script get silence. Every request it
// read is recorded. It runs on a thread of its own until it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/stun/stun_message.h"
#include "support/tls_identity.h"

namespace orb::test {

using Bytes = std::vector<std::uint8_t>;

// One write of a reply.
struct ScriptedSend {
  Bytes bytes;
  // UDP: sent from another port of the same address.
  bool from_other_port = false;
  // TLS: written in pieces of this many bytes (0: at once).
  std::size_t piece = 0;
};

struct ScriptedReply {
  std::vector<ScriptedSend> sends;  // none: silence
  bool close = false;               // TLS: the connection is closed after the sends
};

// Makes the reply from the request's bytes and where it came from.
using ScriptedStep =
    std::function<ScriptedReply(const Bytes& request, const stun::SocketAddress& source)>;

// A STUN message of `type` answering `request` (its transaction id), with the given
// attributes (each a whole encoded attribute), no FINGERPRINT.
Bytes scripted_answer(const Bytes& request, std::uint16_t type,
                      const std::vector<Bytes>& attributes = {});
// Attributes, encoded and padded.
Bytes scripted_attribute(std::uint16_t type, const Bytes& value);
Bytes scripted_text_attribute(std::uint16_t type, const std::string& value);
Bytes scripted_error_code(std::uint16_t code);
Bytes scripted_lifetime(std::uint32_t seconds);
// XOR-RELAYED-ADDRESS / XOR-MAPPED-ADDRESS of `address` for `request`'s transaction id.
Bytes scripted_xor_address(std::uint16_t type, const Bytes& request,
                           const stun::SocketAddress& address);
// A 401 carrying REALM and NONCE.
ScriptedStep scripted_challenge(std::string realm = "veltrino.test", std::string nonce = "n0nce");
// One send of `bytes(request)`.
ScriptedStep scripted_once(std::function<Bytes(const Bytes& request)> bytes);

class ScriptedTurnServer {
 public:
  struct Options {
    stun::SocketAddress address;  // port 0: any free one
    std::optional<std::filesystem::path> netns;
    std::optional<TlsIdentityPem> tls;  // present: TLS on TCP, else UDP
    std::vector<ScriptedStep> script;
  };

  static tl::expected<std::unique_ptr<ScriptedTurnServer>, std::string> start(Options options);
  ~ScriptedTurnServer();
  ScriptedTurnServer(const ScriptedTurnServer&) = delete;
  ScriptedTurnServer& operator=(const ScriptedTurnServer&) = delete;

  stun::SocketAddress address() const;
  // Every request read so far, in order.
  std::vector<Bytes> requests() const;
  // Waits until `count` requests have been read; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit ScriptedTurnServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Answers every Binding request with XOR-MAPPED-ADDRESS of where it came from.
ScriptedStep scripted_binding_answer();

}  // namespace orb::test
