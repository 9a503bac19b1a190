// The accept loop's pause after a failed accept: shortages wait 100 ms doubling to 1 s
// and are reported once per burst; other errors do not wait; a success ends the burst.
#include "accept_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace orb::daemon {
namespace {

using std::chrono::milliseconds;

struct Step {
  std::optional<int> failure;  // none: a connection was accepted
  std::optional<milliseconds> wait;
  bool reported = false;
};

TEST(AcceptBackoff, ShortagesWaitDoublingToOneSecondAndAreReportedOncePerBurst) {
  const std::vector<Step> steps = {
      {EMFILE, milliseconds(100), true},   {EMFILE, milliseconds(200), false},
      {ENFILE, milliseconds(400), false},  {ENOBUFS, milliseconds(800), false},
      {ENOMEM, milliseconds(1000), false}, {EMFILE, milliseconds(1000), false},
      {ECONNABORTED, std::nullopt, false}, {EMFILE, milliseconds(1000), false},
      {std::nullopt, std::nullopt, false}, {ENFILE, milliseconds(100), true},
      {EMFILE, milliseconds(200), false},
  };
  AcceptBackoff backoff;
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    if (!step.failure) {
      backoff.on_success();
      continue;
    }
    const auto pause = backoff.on_failure(*step.failure);
    ASSERT_EQ(pause.has_value(), step.wait.has_value());
    if (!pause) continue;
    EXPECT_EQ(pause->wait, *step.wait);
    EXPECT_EQ(pause->first_of_burst, step.reported);
  }
}

}  // namespace
}  // namespace orb::daemon
