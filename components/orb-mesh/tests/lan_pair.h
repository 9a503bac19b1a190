// Two devices of a fresh test LAN, device 1 dialing and device 2 listening, each with an
// io thread inside its namespace, for the QUIC tests that need real sockets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/namespace_io_thread.h"
#include "support/test_lan.h"

namespace orb::mesh::testing {

struct LanPair {
  static constexpr std::size_t kDialer = 1;
  static constexpr std::size_t kListener = 2;

  std::optional<test::TestLan> lan;
  std::unique_ptr<test::NamespaceIoThread> dialer;
  std::unique_ptr<test::NamespaceIoThread> listener;

  // "" once both threads run; else what failed.
  std::string start() {
    auto created = test::TestLan::create(2);
    if (!created) return created.error();
    lan.emplace(std::move(*created));
    auto dialer_io = test::NamespaceIoThread::start(lan->netns_path(kDialer));
    if (!dialer_io) return dialer_io.error();
    dialer = std::move(*dialer_io);
    auto listener_io = test::NamespaceIoThread::start(lan->netns_path(kListener));
    if (!listener_io) return listener_io.error();
    listener = std::move(*listener_io);
    return {};
  }
};

}  // namespace orb::mesh::testing
