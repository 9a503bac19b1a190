#include "support/namespace_io_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "orb/proto/unique_fd.h"

namespace orb::test {

tl::expected<void, std::string> enter_network_namespace(const std::filesystem::path& netns_path) {
  proto::UniqueFd target(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!target) {
    return tl::unexpected(fmt::format("opening {}: {}", netns_path.native(), std::strerror(errno)));
  }
  if (::setns(target.get(), CLONE_NEWNET) != 0) {
    return tl::unexpected(
        fmt::format("entering {}: {}", netns_path.native(), std::strerror(errno)));
  }
  return {};
}

tl::expected<std::shared_ptr<boost::asio::thread_pool>, std::string> thread_pool_in_namespace(
    const std::filesystem::path& netns_path, std::size_t threads) {
  auto pool = std::make_shared<boost::asio::thread_pool>(threads);
  // Every thread takes one of these jobs and holds it until all have entered, so each
  // thread enters exactly once. The jobs share the tally: they may still be leaving
  // their wait when this function returns.
  struct Tally {
    std::mutex mutex;
    std::condition_variable all_in;
    std::size_t entered = 0;
    std::string failure;
  };
  auto tally = std::make_shared<Tally>();
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(*pool, [tally, netns_path, threads] {
      auto result = enter_network_namespace(netns_path);
      std::unique_lock lock(tally->mutex);
      if (!result && tally->failure.empty()) tally->failure = result.error();
      ++tally->entered;
      tally->all_in.notify_all();
      tally->all_in.wait(lock, [&] { return tally->entered == threads; });
    });
  }
  std::string failure;
  {
    std::unique_lock lock(tally->mutex);
    tally->all_in.wait(lock, [&] { return tally->entered == threads; });
    failure = tally->failure;
  }
  if (!failure.empty()) {
    pool->join();
    return tl::unexpected(failure);
  }
  return pool;
}

tl::expected<std::unique_ptr<NamespaceIoThread>, std::string> NamespaceIoThread::start(
    const std::filesystem::path& netns_path) {
  std::unique_ptr<NamespaceIoThread> io(new NamespaceIoThread());
  std::promise<std::string> entered;  // empty text: in the namespace
  auto entered_result = entered.get_future();
  io->thread_ = std::thread([context = &io->context_, netns_path,
                             entered = std::move(entered)]() mutable {
    if (auto joined = enter_network_namespace(netns_path); !joined) {
      entered.set_value(joined.error());
      return;
    }
    entered.set_value({});
    context->run();
  });
  std::string failure = entered_result.get();
  if (!failure.empty()) {
    io->work_.reset();
    io->thread_.join();
    return tl::unexpected(std::move(failure));
  }
  return io;
}

NamespaceIoThread::~NamespaceIoThread() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orb::test
