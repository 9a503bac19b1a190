// The paired-device requests on a started runtime with a real identity.db: the list
// with its rendering of stored rows, the auto-accept switch and removal, with their
// error texts and the pairing update that follows a removal.
#include "requests/paired_requests.h"

#include <gtest/gtest.h>

#include "orb/identity/paired_devices.h"
#include "orb/log/capture_sink.h"
#include "orb/proto/base64.h"
#include "request_fixture.h"

namespace orb::daemon {
namespace {

// Gives these tests a suite name of their own. The base fixture starts a runtime on a fresh data
// directory before each test, so the rows written below are the only ones.
class PairedRequestsTest : public testing::RequestFixture {};

TEST_F(PairedRequestsTest, PairedDevicesAreListedChangedAndRemoved) {
  const std::string kept = "6f1c2a9e-3b7d-4c1e-9a55-0d2f6b8e4a11";
  const std::string other = "0b5e7c3a-9d2f-4e61-8c47-1a3b5d7f9e20";
  // The rows are written past the request handlers, which take parsed ids: a row such as
  // "not-a-uuid" can only be made in the store itself. The keys are filled with 1, 2 and 3 so that
  // the survivor can be told by its key at the end.
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, kept,
                                                              std::vector<std::uint8_t>(32, 1)));
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, other,
                                                              std::vector<std::uint8_t>(32, 2)));
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, "not-a-uuid",
                                                              std::vector<std::uint8_t>(32, 3)));
  });
  log::ScopedCapture capture;
  auto listed = run(ipc_paired_list(context()));
  auto* devices = std::get_if<proto::ipc_response::PairedDevices>(&listed);
  ASSERT_NE(devices, nullptr);
  // Three rows are stored and two are listed: the unreadable one is skipped with a log line and
  // does not fail the request.
  ASSERT_EQ(devices->devices.size(), 2u);
  EXPECT_EQ(capture.find("skipping paired device row with invalid device_id").size(), 1u);

  const auto kept_id = *proto::uuid_parse(kept);
  EXPECT_TRUE(is_ok(run(ipc_paired_set_auto_accept({kept_id, true}, context()))));
  // An id whose first byte is 9 and the rest zero, which matches no row. Changing an unknown
  // device is an error, while removing one further down is not.
  EXPECT_EQ(error_of(run(ipc_paired_set_auto_accept({proto::Uuid{{9}}, true}, context()))),
            "failed to update paired device: identity not found");

  EXPECT_TRUE(is_ok(run(ipc_paired_remove({*proto::uuid_parse(other)}, context()))));
  EXPECT_TRUE(
      is_ok(run(ipc_paired_remove({proto::Uuid{{9}}}, context()))));  // not paired: still ok
  // Two lines for two removals: the pairing update is attempted even when the device was not
  // paired.
  EXPECT_EQ(capture.find("no live signaling client; pairing will be asserted on next registration")
                .size(),
            2u);

  listed = run(ipc_paired_list(context()));
  // Has to be fetched again, since assigning to `listed` replaced the value the old pointer
  // referred to.
  devices = std::get_if<proto::ipc_response::PairedDevices>(&listed);
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->devices.size(), 1u);
  EXPECT_EQ(devices->devices[0].device_id, kept_id);
  EXPECT_TRUE(devices->devices[0].auto_accept);
  EXPECT_EQ(devices->devices[0].public_key,
            proto::base64_standard(std::vector<std::uint8_t>(32, 1)));
  EXPECT_EQ(devices->devices[0].display_name, "");
}

}  // namespace
}  // namespace orb::daemon
