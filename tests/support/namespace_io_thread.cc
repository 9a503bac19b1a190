#include "support/namespace_io_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orb/proto/unique_fd.h"

namespace orb::test {

tl::expected<std::unique_ptr<NamespaceIoThread>, std::string> NamespaceIoThread::start(
    const std::filesystem::path& netns_path) {
  std::unique_ptr<NamespaceIoThread> io(new NamespaceIoThread());
  std::promise<std::string> entered;  // empty text: in the namespace
  auto entered_result = entered.get_future();
  io->thread_ = std::thread([context = &io->context_, netns_path,
                             entered = std::move(entered)]() mutable {
    proto::UniqueFd target(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!target) {
      entered.set_value(fmt::format("opening {}: {}", netns_path.native(), std::strerror(errno)));
      return;
    }
    if (::setns(target.get(), CLONE_NEWNET) != 0) {
      entered.set_value(fmt::format("entering {}: {}", netns_path.native(), std::strerror(errno)));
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
