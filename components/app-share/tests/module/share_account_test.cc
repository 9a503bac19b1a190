// How the share module reads the account client's answer to an owner lookup.
#include "orb/share/module/share_account.h"

#include <gtest/gtest.h>

namespace orb::share {
namespace {

using account::AccountError;
using account::DeviceOwnerBody;
using Reply = tl::expected<DeviceOwnerBody, AccountError>;

TEST(OwnerAnswer, NotFoundAndNullAreNoOwnerEveryOtherFailureIsAnError) {
  const auto owner = proto::uuid_parse("6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60");
  ASSERT_TRUE(owner);
  const struct {
    std::string name;
    Reply reply;
    // The two levels of optional keep three outcomes apart: *owner is an id,
    // std::optional<proto::Uuid>{} is a successful answer with no owner, and std::nullopt leaves
    // the outer level empty, which stands for an error.
    std::optional<std::optional<proto::Uuid>> expected;  // none: an error
  } cases[] = {
      {"an owner", DeviceOwnerBody{*owner}, *owner},
      {"a null owner", DeviceOwnerBody{std::nullopt}, std::optional<proto::Uuid>{}},
      {"404", tl::unexpected(AccountError::server(404, "no owner")), std::optional<proto::Uuid>{}},
      {"500", tl::unexpected(AccountError::server(500, "boom")), std::nullopt},
      {"401", tl::unexpected(AccountError::server(401, "expired")), std::nullopt},
      {"an unreadable body", tl::unexpected(AccountError::http("missing field `user_id`")),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = owner_lookup_from(c.reply);
    if (c.expected) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
      // For the 404 row both sides are empty inner optionals, so the failed reply must already
      // have become a successful answer.
      EXPECT_EQ(*answer, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      // The whole error is compared, so the server's status or the message must come through the
      // lookup unchanged.
      EXPECT_EQ(answer.error(), c.reply.error()) << c.name;
    }
  }
}

}  // namespace
}  // namespace orb::share
