// The report service's address and the two variables: which texts give an enabled
// client and which the disabled one, and which variable values count.
#include "orb/telemetry/report/report_settings.h"

#include <gtest/gtest.h>

namespace orb::telemetry {
namespace {

// The key has the one form the parser takes: exactly 32 lower-case hex digits.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Puts the valid key in front of the host, so address("https", "h.test/7a") can be refused only
// for its scheme, host, port or path, never for its key.
std::string address(std::string_view scheme, std::string_view rest) {
  return std::string(scheme) + "://" + std::string(kKey) + "@" + std::string(rest);
}

struct AddressCase {
  std::string text;
  std::optional<std::string> endpoint;  // none: the disabled client
};

TEST(ReportAddress, ParsesIntoTheEndpointOrNothing) {
  const std::vector<AddressCase> cases = {
      {address("https", "reports.example.test/7"), "https://reports.example.test/reports/7"},
      {address("https", "reports.example.test:8443/42"),
       "https://reports.example.test:8443/reports/42"},
      {address("http", "127.0.0.1:5000/7"), "http://127.0.0.1:5000/reports/7"},
      {address("http", "127.9.9.9:5000/7"), "http://127.9.9.9:5000/reports/7"},
      {address("http", "[::1]:5000/7"), "http://[::1]:5000/reports/7"},
      // plaintext only to loopback
      {address("http", "198.18.0.11:5000/7"), std::nullopt},
      {address("http", "reports.example.test/7"), std::nullopt},
      {address("http", "localhost:5000/7"), std::nullopt},
      {address("ftp", "reports.example.test/7"), std::nullopt},
      {"https://0123456789ABCDEF0123456789abcdef@h.test/7", std::nullopt},  // upper case
      {"https://0123456789abcdef0123456789abcde@h.test/7", std::nullopt},   // 31 digits
      {"https://0123456789abcdef0123456789abcdeg@h.test/7", std::nullopt},  // not hex
      {"https://h.test/7", std::nullopt},
      {address("https", "h.test/"), std::nullopt},
      {address("https", "h.test/7a"), std::nullopt},
      {address("https", "h.test/7/8"), std::nullopt},
      {address("https", "h.test"), std::nullopt},
      {address("https", "h.test:/7"), std::nullopt},
      {address("https", "h.test:0/7"), std::nullopt},
      {address("https", "h.test:65536/7"), std::nullopt},
      {address("https", "h.test:80x/7"), std::nullopt},
      {address("https", "/7"), std::nullopt},
      {address("https", "h test/7"), std::nullopt},
      {address("https", "[::1/7"), std::nullopt},
      {address("https", "[zz::1]:80/7"), std::nullopt},
      {" " + address("https", "h.test/7"), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = report_address_parse(c.text);
    // Checked before the optional is dereferenced, so a case that parses against expectation ends
    // the test with its text shown.
    ASSERT_EQ(parsed.has_value(), c.endpoint.has_value()) << c.text;
    if (parsed) {
      // The endpoint URL no longer holds the key, which is why the key is compared on its own.
      EXPECT_EQ(report_endpoint_url(*parsed), *c.endpoint) << c.text;
      EXPECT_EQ(parsed->key, kKey);
    }
  }
}

// A null value stands for a variable that is not set.
struct VariableCase {
  const char* value;
  bool usable;
};

// A value is blank when it holds nothing but Unicode White_Space, not just ASCII spaces. Invalid
// UTF-8 anywhere rules out the whole value, even after good text as in "staging" followed by a
// lone lead byte.
TEST(ReportVariables, CountOnlyWhenValidAndNotBlank) {
  const std::vector<VariableCase> cases = {
      {nullptr, false},
      {"", false},
      {"   ", false},
      {"\t\n\r\v\f", false},
      {"\u3000", false},          // ideographic space
      {"\u00a0\u2028\u202f", false},
      {"\xff\xfe", false},        // not UTF-8
      {"staging\xc3", false},     // cut sequence
      {" staging", true},
      {"\u200b", true},           // zero-width space is not White_Space
      {"staging", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report_variable_usable(c.value), c.usable) << (c.value ? c.value : "(unset)");
}

TEST(ReportSettings, FallBackToTheBuiltInAddressAndProduction) {
  // A blank address and a null environment are both treated as not given, so each falls back to
  // its default. The release is joined from the first two arguments as name@version.
  const auto defaults = report_settings_from("orb-daemon", "0.1.5", "   ", nullptr);
  EXPECT_EQ(defaults.address, "");
  EXPECT_EQ(defaults.environment, "production");
  EXPECT_EQ(defaults.release, "orb-daemon@0.1.5");
  EXPECT_FALSE(report_address_parse(defaults.address));

  const std::string dsn = address("http", "127.0.0.1:9/7");
  // Usable values are passed on exactly as given: the leading space of " staging" decides nothing
  // and is not trimmed.
  const auto given = report_settings_from("veltrino-cli", "0.1.5", dsn.c_str(), " staging");
  EXPECT_EQ(given.address, dsn);
  EXPECT_EQ(given.environment, " staging");
  EXPECT_EQ(given.release, "veltrino-cli@0.1.5");

  EXPECT_EQ(report_settings_from("x", "1", nullptr, "\u3000").environment, "production");
}

// The switch is shared by the whole process. The first check holds only if earlier tests in the
// same run left it off, and this one does so too.
TEST(ReportingSwitch, StartsOffAndFollowsTheLastWrite) {
  EXPECT_FALSE(telemetry_reporting_enabled());
  telemetry_set_reporting_enabled(true);
  EXPECT_TRUE(telemetry_reporting_enabled());
  telemetry_set_reporting_enabled(false);
  EXPECT_FALSE(telemetry_reporting_enabled());
}

}  // namespace
}  // namespace orb::telemetry
