// veltrino-test-server: the signaling test server, with its account and probe routes, as
// a program of its own, for demos and for checks from outside the test binaries. It
// listens on the given address in the namespace it is started in (run it with
// `ip netns exec` on the test internet), optionally over TLS with a test CA that it makes
// and writes to a file, and hands out TURN credentials under the given secret. It says
// where it listens on standard error and runs until SIGTERM or SIGINT.
//
//   veltrino-test-server [--listen ADDRESS] [--port PORT] [--tls-ca-file PATH]
//                        [--turn-secret SECRET] [--ice-server URL]...
//
// An --ice-server URL that starts with "turn:" or "turns:" carries the credentials; the
// others ("stun:") do not. Without any, the answer names no server.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "support/signaling_test_server.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "veltrino-test-server: " << problem << "\n"
            << "usage: veltrino-test-server [--listen ADDRESS] [--port PORT] [--tls-ca-file PATH]\n"
            << "                            [--turn-secret SECRET] [--ice-server URL]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orb::test::SignalingTestServer::Options options;
  options.ice_servers.clear();
  std::string ca_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("a value is missing after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--listen") {
      options.listen_address = value;
    } else if (flag == "--port") {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
        return usage("not a port: " + value);
      }
      options.listen_port = static_cast<std::uint16_t>(port);
    } else if (flag == "--tls-ca-file") {
      ca_file = value;
      options.tls = true;
    } else if (flag == "--turn-secret") {
      options.turn_secret = value;
    } else if (flag == "--ice-server") {
      const bool turn = value.rfind("turn:", 0) == 0 || value.rfind("turns:", 0) == 0;
      options.ice_servers.push_back({{value}, turn});
    } else {
      return usage("unknown flag " + std::string(flag));
    }
  }
  if (options.tls) options.certificate_names = {options.listen_address};

  // SIGTERM and SIGINT are taken by sigwait below, in every thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<orb::test::SignalingTestServer> server;
  try {
    server = orb::test::SignalingTestServer::start(options);
  } catch (const std::exception& failure) {
    std::cerr << "veltrino-test-server: " << failure.what() << "\n";
    return 1;
  }
  if (options.tls) {
    std::ofstream file(ca_file);
    file << server->authority().ca_certificate_pem;
    if (!file) {
      std::cerr << "veltrino-test-server: could not write the test CA to " << ca_file << "\n";
      return 1;
    }
  }
  std::cerr << "veltrino-test-server: listening at " << server->base_url() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  std::cerr << "veltrino-test-server: stopping on signal " << received << std::endl;
  server.reset();
  return 0;
}
