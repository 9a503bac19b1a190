// The get_snapshot request on a started runtime: the reply carries the snapshot the
// runtime builds, in the sequence of every other snapshot taken.
#include "requests/snapshot_requests.h"

#include <gtest/gtest.h>

#include "orb/runtime/snapshot.h"
#include "request_fixture.h"

namespace orb::daemon {
namespace {

class SnapshotRequestsTest : public testing::RequestFixture {};

TEST_F(SnapshotRequestsTest, TheReplyCarriesTheNextSnapshotOfTheRuntime) {
  EXPECT_EQ(run(runtime::build_state_snapshot(runtime, *modules, runtime)).seq, 0u);
  for (const std::uint64_t seq : {1u, 2u}) {
    const auto reply = run(ipc_get_snapshot(context()));
    const auto* answer = std::get_if<proto::ipc_response::Snapshot>(&reply);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->snapshot.seq, seq);
    EXPECT_EQ(answer->snapshot.device_id, runtime->identity.id);
    EXPECT_EQ(answer->snapshot.visibility, "everyone");
  }
}

}  // namespace
}  // namespace orb::daemon
