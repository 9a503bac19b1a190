// Abort delivery and the end of a task. Both run on the task's strand, which is what
// makes emitting the cancellation signal safe: the signal is never touched from two
// threads, and never after the body has ended.
#include "orb/rt/task_handle.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "orb/rt/detail/exception_text.h"

namespace orb::rt {

std::string TaskError::display() const {
  if (kind == Kind::Aborted) return "task aborted";
  return "task failed: " + detail;
}

namespace detail {

boost::asio::any_io_executor new_task_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(executor);
}

void TaskControl::request_abort(const std::shared_ptr<TaskControl>& control) {
  boost::asio::post(control->strand, [control] {
    if (control->body_ended) return;
    control->abort_requested = true;
    control->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskControl::finish(std::exception_ptr error) {
  body_ended = true;
  WakeBatch wakes;
  std::lock_guard lock(mutex);
  if (error) {
    if (abort_requested) {
      fail_locked(TaskError{TaskError::Kind::Aborted, {}});
    } else {
      fail_locked(TaskError{TaskError::Kind::Failed, exception_text(error)});
    }
  }
  finished = true;
  joiners.take_all(wakes);
}

}  // namespace detail
}  // namespace orb::rt
