// Whether this process runs in a device or hub namespace of a test LAN (one of the
// named namespaces TestLan binds under /run/netns). The test tools that put packets
// on a link refuse to run anywhere else.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

#include "support/test_lan.h"

namespace orb::test {

inline tl::expected<bool, std::string> in_test_lan_namespace() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) {
    return tl::unexpected(std::string("/proc/self/ns/net: ") + std::strerror(errno));
  }
  std::error_code error;
  for (std::filesystem::directory_iterator entry(TestLan::kNetnsFolder, error), end;
       !error && entry != end; entry.increment(error)) {
    if (!entry->path().filename().string().starts_with(TestLan::kNamespacePrefix)) continue;
    struct stat bound {};
    if (::stat(entry->path().c_str(), &bound) != 0) continue;
    if (bound.st_dev == own.st_dev && bound.st_ino == own.st_ino) return true;
  }
  return false;
}

}  // namespace orb::test
