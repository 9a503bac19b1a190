// What the share module sends to and reads from the account service's owner lookups.
#include "orb/share/module/share_account.h"

#include <gtest/gtest.h>

namespace orb::share {
namespace {

TEST(ResolveOwnerBody, TheKeyInStandardBase64WithPadding) {
  mesh::PeerKey zero{};
  const std::string body = resolve_owner_request_body(zero);
  EXPECT_EQ(body, R"({"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  mesh::PeerKey high;
  high.fill(0xFF);
  EXPECT_EQ(resolve_owner_request_body(high),
            R"({"public_key":"//////////////////////////////////////////8="})");
}

TEST(DeviceOwnerUrl, TheBaseUrlAndTheHyphenatedId) {
  proto::Uuid id;
  id.bytes[0] = 0xAB;
  id.bytes[15] = 0x01;
  EXPECT_EQ(device_owner_url("http://127.0.0.1:9", id),
            "http://127.0.0.1:9/auth/devices/ab000000-0000-0000-0000-000000000001/owner");
}

TEST(OwnerAnswer, NotFoundAndNullAreNoOwnerEverythingElseOddIsAnError) {
  const auto owner = proto::uuid_parse("6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60");
  ASSERT_TRUE(owner);
  const struct {
    std::uint16_t status;
    std::string body;
    std::optional<std::optional<proto::Uuid>> expected;  // none: an error
  } cases[] = {
      {200, R"({"user_id":"6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60","email":"x"})", *owner},
      {204, R"({"user_id":null})", std::optional<proto::Uuid>{}},
      {404, "", std::optional<proto::Uuid>{}},
      {404, R"({"user_id":"6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"})", std::optional<proto::Uuid>{}},
      {500, R"({"user_id":"6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"})", std::nullopt},
      {401, "", std::nullopt},
      {200, "", std::nullopt},
      {200, "{}", std::nullopt},
      {200, R"({"user_id":7})", std::nullopt},
      {200, R"({"user_id":"not-a-uuid"})", std::nullopt},
      {200, R"(["6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = owner_lookup_from_answer(c.status, c.body);
    if (c.expected) {
      ASSERT_TRUE(answer) << c.status << " " << c.body << ": " << answer.error().display();
      EXPECT_EQ(*answer, *c.expected) << c.status << " " << c.body;
    } else {
      EXPECT_FALSE(answer) << c.status << " " << c.body;
    }
  }
  const auto refused = owner_lookup_from_answer(500, "boom");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), account::AccountError::server(500, "boom"));
}

}  // namespace
}  // namespace orb::share
