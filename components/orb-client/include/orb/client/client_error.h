// The failure of every exchange with the service over its socket. Each front end
// renders it in its own language: the command line's common exit prints it and ends
// the process with status 1, the terminal UI shows it in a toast or its banner.
#pragma once

#include <string>

namespace orb::client {

struct ClientError {
  enum class Kind {
    DaemonNotRunning,  // no service of ours answered on the socket
    Io,                // a system error on the open socket (or standard input)
    Protocol,          // a message that cannot be sent or understood
    Message,           // a text shown unchanged: the service's error, our own refusals
    TimedOut,          // a deadline the caller set passed
  };
  Kind kind = Kind::DaemonNotRunning;
  // Protocol and Message: the text; Io: the system's description of the error.
  std::string text;

  static ClientError daemon_not_running() { return {Kind::DaemonNotRunning, {}}; }
  static ClientError io(int error_number);
  static ClientError io_text(std::string description) { return {Kind::Io, std::move(description)}; }
  static ClientError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static ClientError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static ClientError timed_out() { return {Kind::TimedOut, {}}; }

  bool operator==(const ClientError&) const = default;
};

}  // namespace orb::client
