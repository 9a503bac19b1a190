// The respawn factory over a task body. The body callable is shared by every run, and
// each run holds it for its whole life: a coroutine lambda's captures live in the
// callable, not in the coroutine frame.
#include "orb/runtime/supervised_task.h"

#include <memory>
#include <utility>

namespace orb::runtime {

namespace {

boost::asio::awaitable<void> run_supervised_body(std::shared_ptr<const SupervisedBody> body,
                                                 BeatHandle handle) {
  co_await (*body)(std::move(handle));
}

}  // namespace

Watchdog::RespawnFactory supervised_respawn_factory(boost::asio::any_io_executor executor,
                                                    SupervisedBody body) {
  auto shared_body = std::make_shared<const SupervisedBody>(std::move(body));
  return [executor = std::move(executor),
          shared_body = std::move(shared_body)](BeatHandle handle) -> rt::TaskHandle<void> {
    return rt::spawn(executor, run_supervised_body(shared_body, std::move(handle)));
  };
}

BeatHandle spawn_supervised(Watchdog& watchdog, const boost::asio::any_io_executor& executor,
                            std::string name, SupervisedBody body) {
  return watchdog_register_with(watchdog, std::move(name), watchdog.stall_threshold(),
                                supervised_respawn_factory(executor, std::move(body)));
}

}  // namespace orb::runtime
