/*
 * Builds the errors of the relay path and turns them into text. Each factory starts from an empty
 * error of its kind and fills only the fields that kind uses, and relay_error_display reads those
 * same fields back by switching on the kind. A new kind therefore needs its factory and its case
 * in the switch to agree on where the detail is kept.
 */
#include "orb/mesh/turn/relay_error.h"

#include <fmt/format.h>

namespace orb::mesh {

std::string_view relay_request_name(RelayRequestKind request) {
  switch (request) {
    case RelayRequestKind::Refresh:
      return "Refresh";
    case RelayRequestKind::CreatePermission:
      return "CreatePermission";
    case RelayRequestKind::ChannelBind:
      return "ChannelBind";
  }
  // Reached only for a value outside the enumerators, since the switch has no default.
  return "Refresh";
}

namespace {

// Fields that a factory does not set keep the defaults of RelayError, so code reading an error
// should look at the kind first.
RelayError of(RelayErrorKind kind) {
  RelayError error;
  error.kind = kind;
  return error;
}

// Shared by the kinds that name a server. The address is taken by value and moved in, so callers
// can give theirs up without a copy.
RelayError at_server(RelayErrorKind kind, SocketAddress server, std::error_code system_error) {
  RelayError error = of(kind);
  error.address = std::move(server);
  error.system_error = system_error;
  return error;
}

RelayError for_request(RelayErrorKind kind, RelayRequestKind request) {
  RelayError error = of(kind);
  error.request = request;
  return error;
}

}  // namespace

RelayError RelayError::bind(SocketAddress server, std::error_code error) {
  return at_server(RelayErrorKind::Bind, std::move(server), error);
}

// The system error stays empty here because the cause travels in allocation, which the display
// asks for its own text.
RelayError RelayError::allocate(SocketAddress server, MeshError failure) {
  RelayError error = at_server(RelayErrorKind::Allocate, std::move(server), {});
  error.allocation = std::move(failure);
  return error;
}

RelayError RelayError::tcp_connect(SocketAddress server, std::error_code error) {
  return at_server(RelayErrorKind::TcpConnect, std::move(server), error);
}

RelayError RelayError::tls_handshake(SocketAddress server, std::error_code error) {
  return at_server(RelayErrorKind::TlsHandshake, std::move(server), error);
}

// The text field holds the rejected name for this kind and the library's message for tls_config,
// so its meaning depends on the kind.
RelayError RelayError::server_name(std::string name) {
  RelayError error = of(RelayErrorKind::ServerName);
  error.text = std::move(name);
  return error;
}

RelayError RelayError::tls_config(std::string library_error) {
  RelayError error = of(RelayErrorKind::TlsConfig);
  error.text = std::move(library_error);
  return error;
}

RelayError RelayError::no_trust_anchors() {
  return of(RelayErrorKind::NoTrustAnchors);
}

RelayError RelayError::timeout(RelayRequestKind request) {
  return for_request(RelayErrorKind::Timeout, request);
}

// Keeps the STUN code in number, which the channel binding and refresh code log as the reason. A
// code of 0 stands for a refusal that carried none.
RelayError RelayError::refused(RelayRequestKind request, std::uint16_t stun_error_code) {
  RelayError error = for_request(RelayErrorKind::Refused, request);
  error.number = stun_error_code;
  return error;
}

RelayError RelayError::send(std::error_code system_error) {
  RelayError error = of(RelayErrorKind::Send);
  error.system_error = system_error;
  return error;
}

RelayError RelayError::malformed(RelayRequestKind request) {
  return for_request(RelayErrorKind::Malformed, request);
}

RelayError RelayError::family_mismatch(SocketAddress relayed, SocketAddress peer) {
  RelayError error = of(RelayErrorKind::FamilyMismatch);
  error.address = std::move(relayed);
  error.peer = std::move(peer);
  return error;
}

RelayError RelayError::socket_gone() {
  return of(RelayErrorKind::SocketGone);
}

// Reuses number for a byte count, so number is a STUN code only when the kind is Refused.
RelayError RelayError::payload_size(std::uint16_t bytes) {
  RelayError error = of(RelayErrorKind::PayloadSize);
  error.number = bytes;
  return error;
}

std::string relay_error_display(const RelayError& error) {
  // A lambda, so the address is formatted only for the kinds that print it.
  const auto address = [&] { return socket_address_text(error.address); };
  // Looked up for each kind, but it means something only for those built through for_request; the
  // other cases do not print it.
  const auto request = relay_request_name(error.request);
  switch (error.kind) {
    case RelayErrorKind::Bind:
      return fmt::format("could not bind a socket to reach the relay at {}: {}", address(),
                         error.system_error.message());
    case RelayErrorKind::Allocate:
      // An error of this kind without an allocation failure ends in an empty reason instead of
      // reading an empty optional.
      return fmt::format("the relay at {} did not allocate: {}", address(),
                         error.allocation ? error.allocation->display() : std::string());
    case RelayErrorKind::TcpConnect:
      return fmt::format("could not reach the relay at {} over TCP: {}", address(),
                         error.system_error.message());
    case RelayErrorKind::TlsHandshake:
      return fmt::format("the relay at {} did not complete a TLS handshake: {}", address(),
                         error.system_error.message());
    case RelayErrorKind::ServerName:
      return fmt::format("{} is not a valid TLS server name", error.text);
    case RelayErrorKind::TlsConfig:
      return fmt::format("could not build a TLS configuration for the relay: {}", error.text);
    case RelayErrorKind::NoTrustAnchors:
      return "this build has no TLS trust anchors, so it cannot verify a relay";
    case RelayErrorKind::Timeout:
      return fmt::format("the relay did not answer a {} in time", request);
    case RelayErrorKind::Refused:
      return fmt::format("the relay refused a {} (error {})", request, error.number);
    case RelayErrorKind::Send:
      return fmt::format("could not send to the relay: {}", error.system_error.message());
    case RelayErrorKind::Malformed:
      return fmt::format("the {} this device built is not a well-formed STUN message", request);
    case RelayErrorKind::FamilyMismatch:
      return fmt::format("a relay allocation at {} cannot carry a permission for {}", address(),
                         socket_address_text(error.peer));
    case RelayErrorKind::SocketGone:
      return "the relay socket is no longer running";
    case RelayErrorKind::PayloadSize:
      return fmt::format("{} bytes is not a usable QUIC payload size", error.number);
  }
  // Covers a kind outside the enumerators with the same words as SocketGone.
  return "the relay socket is no longer running";
}

std::string RelayError::display() const {
  return relay_error_display(*this);
}

}  // namespace orb::mesh
