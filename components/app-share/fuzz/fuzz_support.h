// What the transfer fuzz targets share: every run is held to a per-allocation limit
// (a length from the input must never turn into a huge allocation), and coroutine
// readers are run to their end on an io_context of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace orb::share::fuzzing {

// Runs `body` until nothing is left to do; none when it did not finish, which for
// these targets (whose streams always end) is a hang.
template <class T>
std::optional<T> run(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  std::optional<T> result;
  boost::asio::co_spawn(
      context,
      [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
      }(std::move(body), result),
      boost::asio::detached);
  context.run();
  return result;
}

}  // namespace orb::share::fuzzing

// Adds -malloc_limit_mb=64 unless the command line sets a limit itself: the largest
// buffer a peer may legitimately make us allocate is a 16 MiB control payload.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with("-malloc_limit_mb=")) return 0;
  }
  static char limit[] = "-malloc_limit_mb=64";
  char** extended =
      static_cast<char**>(std::calloc(static_cast<std::size_t>(*argc) + 2, sizeof(char*)));
  std::memcpy(extended, *argv, static_cast<std::size_t>(*argc) * sizeof(char*));
  extended[*argc] = limit;
  ++*argc;
  *argv = extended;
  return 0;
}
