// Reading one database row column by column into a record: each checked read either fills
// its member or is the failure of the whole row, and only the first failure is reported.
#pragma once

#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "orb/identity/sqlite_error.h"

namespace orb::share {

class RowDecode {
 public:
  template <class T, class U>
  void operator()(tl::expected<T, identity::SqliteError> value, U& member) {
    if (failure_) return;
    if (!value) {
      failure_ = std::move(value.error());
      return;
    }
    member = static_cast<U>(std::move(*value));
  }

  // The first failure, if any.
  tl::expected<void, identity::SqliteError> result() {
    if (failure_) return tl::make_unexpected(std::move(*failure_));
    return {};
  }

 private:
  std::optional<identity::SqliteError> failure_;
};

}  // namespace orb::share
