#include "orb/rt/worker_lanes.h"

#include <boost/asio/executor_work_guard.hpp>
#include <optional>

namespace orb::rt {

struct WorkerLanes::Lane {
  // A hint of one: the loop is never run by more than its own thread.
  boost::asio::io_context context{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> held{
      context.get_executor()};
};

WorkerLanes::WorkerLanes(std::size_t count) {
  lanes_.reserve(count);
  for (std::size_t n = 0; n < count; ++n)
    lanes_.push_back(std::make_unique<Lane>());
}

WorkerLanes::~WorkerLanes() { stop(); }

void WorkerLanes::start(std::function<void()> on_thread_start) {
  if (!threads_.empty()) return;
  for (auto& lane : lanes_) {
    threads_.emplace_back([context = &lane->context, on_thread_start] {
      if (on_thread_start) on_thread_start();
      context->run();
    });
  }
}

void WorkerLanes::stop() {
  for (auto& lane : lanes_) {
    lane->held.reset();
    lane->context.stop();
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

boost::asio::any_io_executor WorkerLanes::next() {
  const std::size_t at = turn_.fetch_add(1, std::memory_order_relaxed);
  return lanes_[at % lanes_.size()]->context.get_executor();
}

std::size_t worker_lanes_for(std::size_t processors) { return processors / 2; }

}  // namespace orb::rt
