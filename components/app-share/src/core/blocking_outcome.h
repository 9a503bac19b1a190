// The outcome of a job on the blocking pool as a share error: a job that never ran or
// ended by throwing is the background task failing.
#pragma once

#include <tl/expected.hpp>
#include <utility>

#include "orb/proto/io_error.h"
#include "orb/rt/blocking.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

inline ShareError blocking_failed() {
  return ShareError::io(proto::io_error_background_task_failed());
}

template <class T>
tl::expected<T, ShareError> from_blocking(tl::expected<T, rt::BlockingError> outcome) {
  if (!outcome) return tl::unexpected(blocking_failed());
  return std::move(*outcome);
}

}  // namespace orb::share
