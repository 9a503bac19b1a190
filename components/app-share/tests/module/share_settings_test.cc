// The share module's three settings read through a started runtime's identity store,
// with values stored directly (as an older version or a hand edit may have left them),
// so every fallback of the readers is seen.
#include "orb/share/module/share_settings.h"

#include <gtest/gtest.h>

#include "orb/identity/identity_store.h"
#include "orb/runtime/runtime.h"
#include "runtime_fixture.h"

namespace orb::share {
namespace {

class ShareSettingsTest : public runtime::testing::RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }
  // Writes the text as given, without going through the readers under test. A failed ASSERT
  // returns only from the lambda, so the calling test carries on.
  void store(std::string_view key, std::string_view value) {
    runtime->with_identity_store([&](identity::IdentityStore& identity) {
      ASSERT_TRUE(identity::identity_store_set_setting(identity, key, value));
    });
  }
};

TEST_F(ShareSettingsTest, ReadersTakeOnlyTheirExactTextsAndFallBackOtherwise) {
  // Nothing is stored yet, so these are the defaults: slatebox off, diagnostics on, and a deadline
  // of 150 seconds.
  EXPECT_FALSE(share_slatebox_enabled(*runtime));
  EXPECT_TRUE(share_auto_send_diagnostics(*runtime));
  EXPECT_EQ(share_offer_deadline_secs(*runtime), 150u);

  for (const auto& [text, on] : {std::pair{"true", true},
                                 {"TRUE", false},
                                 {" true", false},
                                 {"True", false},
                                 {"1", false},
                                 {"false", false}}) {
    store("slatebox_enabled", text);
    EXPECT_EQ(share_slatebox_enabled(*runtime), on) << text;
  }
  // The mirror image of the switch above: only the exact text "false" turns it off, and other
  // texts leave it on.
  for (const auto& [text, on] : {std::pair{"false", false},
                                 {"False", true},
                                 {"false ", true},
                                 {"0", true},
                                 {"true", true}}) {
    store("auto_send_diagnostics", text);
    EXPECT_EQ(share_auto_send_diagnostics(*runtime), on) << text;
  }
  // The deadline is the stored timeout plus 120 seconds: 60 gives 180, and " 45 " gives 165
  // because spaces around a number are accepted here. Zero, negative and unreadable texts fall
  // back to 150. Adding 120 to 18446744073709551496 makes exactly 2^64, which does not fit in 64
  // bits, so that falls back too.
  for (const auto& [text, seconds] : {std::pair<const char*, std::uint64_t>{"60", 180},
                                      {"0", 150},
                                      {"-5", 150},
                                      {"1e3", 150},
                                      {"18446744073709551496", 150},
                                      {" 45 ", 165}}) {
    store("transfer_timeout", text);
    EXPECT_EQ(share_offer_deadline_secs(*runtime), seconds) << text;
  }
}

}  // namespace
}  // namespace orb::share
