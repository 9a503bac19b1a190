/*
 * Carries out the account commands: signing in or up, signing out, reporting the account and
 * registering a push token. Each handler opens a session, sends one request over its connection,
 * turns the reply into the expected type or an error with `expect`, and prints one line as JSON or
 * in the session's language. Signing in or up also reads a password first, and overwrites the
 * strings holding it once they are no longer needed.
 */
#include <cstring>

#include "commands/handlers.h"
#include "commands/session.h"
#include "orb/cli/console.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_send_request;
using i18n::MessageArg;

// `create` picks registration, which asks for the password twice, over login. The prompts come
// before the session is opened, so a mismatch ends the command early and its message takes the
// language from `cli_tr()`.
Outcome sign_in(const ConnectOptions& connect, const std::string& email, bool json, bool create) {
  auto password = cli_read_password("cli.auth.passwordPrompt");
  if (!password) return tl::unexpected(password.error());
  // A plain memset of memory that is not read again may be optimized away; explicit_bzero is not.
  // It zeroes `size()` bytes and leaves the string's length unchanged.
  auto wipe = [](std::string& secret) { explicit_bzero(secret.data(), secret.size()); };
  if (create) {
    auto confirm = cli_read_password("cli.auth.confirmPasswordPrompt");
    if (!confirm) {
      wipe(*password);
      return tl::unexpected(confirm.error());
    }
    // The result is kept in a flag because the comparison needs both texts intact, and `confirm`
    // is overwritten next.
    const bool same = *confirm == *password;
    wipe(*confirm);
    if (!same) {
      wipe(*password);
      return tl::unexpected(ClientError::message(tr(cli_tr(), "cli.auth.passwordMismatch")));
    }
  }
  auto session = open_session(connect);
  if (!session) {
    wipe(*password);
    return tl::unexpected(session.error());
  }
  // Filled in place, so no temporary copy of the password is left behind.
  proto::IpcRequest request;
  if (create) {
    auto& sign_up = request.emplace<request::AuthRegister>();
    sign_up.email = email;
    sign_up.password = *password;
  } else {
    auto& sign_in = request.emplace<request::AuthLogin>();
    sign_in.email = email;
    sign_in.password = *password;
  }
  wipe(*password);
  auto reply = cli_ipc_send_request(session->connection, request);
  // Runs before the reply is examined, so the request's copy is overwritten after a failed call
  // too. The `requires` test lets one visitor compile for alternatives without a password field.
  std::visit(
      [&](auto& r) {
        if constexpr (requires { r.password; }) wipe(r.password);
      },
      request);
  auto result = expect<response::AuthResult>(std::move(reply));
  if (!result) return tl::unexpected(result.error());
  print_line(json
                 ? R"({"email":)" + json_text(result->email) + "}"
                 : tr(session->language, create ? "cli.auth.accountCreated" : "cli.auth.signedInAs",
                      {MessageArg::text("email", result->email)}));
  return 0;
}

Outcome run_logout(const ConnectOptions& connect, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  auto ok = expect<response::Ok>(cli_ipc_send_request(session->connection, request::AuthLogout{}));
  if (!ok) return tl::unexpected(ok.error());
  print_line(json ? std::string(R"({"status":"ok"})")
                  : tr(session->language, "cli.auth.signedOut"));
  return 0;
}

Outcome run_whoami(const ConnectOptions& connect, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  auto status = expect<response::AuthStatusResult>(
      cli_ipc_send_request(session->connection, request::AuthStatus{}));
  if (!status) return tl::unexpected(status.error());
  if (json) {
    // An absent email becomes a bare null, as in {"email":null,"signed_in":false}. Being signed
    // out is an answer, not a failure: the status is 0 either way.
    print_line(R"({"email":)" + (status->email ? json_text(*status->email) : "null") +
               R"(,"signed_in":)" + (status->signed_in ? "true" : "false") + "}");
  } else if (status->signed_in) {
    print_line(tr(session->language, "cli.auth.signedInAs",
                  {MessageArg::text("email", status->email.value_or(""))}));
  } else {
    print_line(tr(session->language, "cli.auth.notSignedIn"));
  }
  return 0;
}

Outcome run_push(const ConnectOptions& connect, const command::Push& push, bool json) {
  // std::get throws if the action holds another alternative, so a further push action needs its
  // own branch before this.
  const auto& registration = std::get<push_action::Register>(push.action);
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  auto ok = expect<response::Ok>(cli_ipc_send_request(
      session->connection, request::RegisterPushToken{registration.token, registration.platform}));
  if (!ok) return tl::unexpected(ok.error());
  print_line(json ? R"({"platform":)" + json_text(registration.platform) + R"(,"status":"ok"})"
                  : tr(session->language, "cli.push.registered",
                       {MessageArg::text("platform", registration.platform)}));
  return 0;
}

}  // namespace orb::cli
