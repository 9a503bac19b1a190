// The set_visibility request on a started runtime: a mode is answered "ok" once the
// runtime has it, any other text is answered with the plain refusal and changes nothing.
#include "requests/visibility_requests.h"

#include <gtest/gtest.h>

#include "request_fixture.h"

namespace orb::daemon {
namespace {

using testing::RequestFixture;

class VisibilityRequestsTest : public RequestFixture {
 protected:
  std::string mode() { return *run(runtime->visibility_mode.lock()); }
};

TEST_F(VisibilityRequestsTest, AModeIsAnsweredOkAndAnyOtherTextIsRefused) {
  const struct {
    std::string mode;
    std::string refusal;  // empty: ok
    std::string mode_after;
  } cases[] = {
      {"none", "", "none"},
      {"Everyone", "invalid visibility mode: Everyone (expected everyone, contacts_only, or none)",
       "none"},
      {"contacts_only", "", "contacts_only"},
      {"", "invalid visibility mode:  (expected everyone, contacts_only, or none)",
       "contacts_only"},
      {"everyone", "", "everyone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto reply = run(ipc_set_visibility(request::SetVisibility{c.mode}, context()));
    if (c.refusal.empty()) {
      EXPECT_TRUE(is_ok(reply));
    } else {
      EXPECT_EQ(error_of(reply), c.refusal);
    }
    EXPECT_EQ(mode(), c.mode_after);
  }
}

}  // namespace
}  // namespace orb::daemon
