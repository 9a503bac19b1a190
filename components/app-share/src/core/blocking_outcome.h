// The outcome of a job on the blocking pool as a share error: a job that never ran or
// ended by throwing is the background task failing.
#pragma once

#include "orb/proto/io_error.h"
#include "orb/rt/blocking.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

inline ShareError blocking_failed() {
  return ShareError::io(proto::io_error_background_task_failed());
}

// The pool's failure as a share error, for run_blocking's third argument.
inline ShareError blocking_failed_from(const rt::BlockingError&) {
  return blocking_failed();
}

}  // namespace orb::share
