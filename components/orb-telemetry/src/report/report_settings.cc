/*
 * Decides where reports go and under which release and environment, and holds the process's
 * reporting switch. Environment values are taken when usable and replaced by built-in ones when
 * not; the address text is then parsed strictly, and any deviation gives no address at all. A
 * parsed address can be turned back into the URL that reports are posted to.
 */
#include "orb/telemetry/report/report_settings.h"

#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <charconv>

#include "orb/proto/unicode_whitespace.h"
#include "orb/proto/utf8.h"

namespace orb::telemetry {
namespace {

// Off until telemetry_set_reporting_enabled turns it on.
std::atomic<bool> reporting_switch{false};

// True for an empty text, so callers that need content test for that themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text)
    if (!accept(c)) return false;
  return true;
}

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.';
}

bool is_loopback_literal(std::string_view host) {
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(bare, error);
  return !error && address.is_loopback();
}

}  // namespace

std::optional<ReportAddress> report_address_parse(std::string_view text) {
  ReportAddress address;
  if (text.starts_with("https://")) {
    address.scheme = "https";
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    address.scheme = "http";
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto at = text.find('@');
  // Also catches a missing @, since npos is not 32 either.
  if (at != 32) return std::nullopt;
  address.key = std::string(text.substr(0, at));
  if (!all_of(address.key, lower_hex)) return std::nullopt;
  text.remove_prefix(at + 1);

  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(0, slash);
  address.project = std::string(text.substr(slash + 1));
  // The split was at the first slash, so a further slash or a query lands in the project and fails
  // the digit test.
  if (address.project.empty() || !all_of(address.project, digit)) return std::nullopt;

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host because the URL needs them; they are taken off just for the
    // address check below.
    address.host = std::string(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(address.host.substr(1, address.host.size() - 2), error);
    if (error) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    // Without a colon the position is npos and the whole authority is the host.
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (address.host.empty() || !all_of(address.host, host_char)) return std::nullopt;
  }
  if (!port_text.empty()) {
    // Five digits at most keep the number within unsigned: 99999 still parses and is then refused
    // by the range test.
    if (port_text.size() > 5 || !all_of(port_text, digit)) return std::nullopt;
    unsigned port = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port == 0 || port > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(port);
  }
  // Plain http is accepted for loopback literals alone, so the key does not cross a network
  // unencrypted.
  if (address.scheme == "http" && !is_loopback_literal(address.host)) return std::nullopt;
  return address;
}

std::string report_endpoint_url(const ReportAddress& address) {
  std::string url = address.scheme + "://" + address.host;
  if (address.port) url += ":" + std::to_string(*address.port);
  return url + "/reports/" + address.project;
}

// Null, invalid UTF-8 and whitespace alone all count as not set.
bool report_variable_usable(const char* value) {
  if (!value) return false;
  const std::string_view text(value);
  return proto::utf8_is_valid(text) && !proto::trim_unicode_whitespace(text).empty();
}

ReportSettings report_settings_from(std::string_view program, std::string_view version,
                                    const char* dsn_value, const char* env_value) {
  ReportSettings settings;
  settings.address =
      report_variable_usable(dsn_value) ? std::string(dsn_value) : std::string(kBuiltInReportAddress);
  // The trimming above is just a test; the value is used as given, so " staging" keeps its space.
  settings.environment =
      report_variable_usable(env_value) ? std::string(env_value) : std::string(kDefaultEnvironment);
  settings.release = std::string(program) + "@" + std::string(version);
  return settings;
}

void telemetry_set_reporting_enabled(bool enabled) {
  reporting_switch.exchange(enabled);
}

bool telemetry_reporting_enabled() {
  return reporting_switch.load();
}

}  // namespace orb::telemetry
