// The account-client stand-in: every request fails before anything is sent.
#include "orb/runtime/account_standin.h"

#include <fmt/format.h>

namespace orb::runtime {
AccountError account_client_unavailable() {
  return AccountError::http(std::string(kAccountClientUnavailableText));
}

// Only the Server kind shows its status; any other kind falls through to the HTTP wording, so the
// error built by account_client_unavailable reads "HTTP error: " followed by its fixed text.
std::string AccountError::display() const {
  if (kind == Kind::Server) return fmt::format("server error ({}): {}", status, message);
  return fmt::format("HTTP error: {}", message);
}

// The coroutine awaits nothing and drops its arguments; the failure arrives in the returned value,
// as in the two requests below.
boost::asio::awaitable<tl::expected<TokenResponse, AccountError>> account_refresh_tokens(
    AccountClient, std::string) {
  co_return tl::unexpected(account_client_unavailable());
}

boost::asio::awaitable<tl::expected<void, AccountError>> account_register_device(
    AccountClient, std::string, DeviceRegistration) {
  co_return tl::unexpected(account_client_unavailable());
}

boost::asio::awaitable<tl::expected<std::vector<ContactInfo>, AccountError>> account_list_contacts(
    AccountClient, std::string) {
  co_return tl::unexpected(account_client_unavailable());
}

}  // namespace orb::runtime
