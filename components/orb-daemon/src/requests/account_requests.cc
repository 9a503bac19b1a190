// The account, contact and push requests: the session refresh first, one request to the
// account service through the runtime's account client, the error texts, the failure
// codes of a sign-in, and the stored, in-memory and signaling sessions kept in step.
#include "requests/account_requests.h"

#include <fmt/format.h>

#include "orb/account/account_client.h"
#include "orb/identity/account_session.h"
#include "orb/identity/pinned_keys.h"
#include "orb/log/log.h"
#include "orb/proto/base64.h"
#include "orb/proto/ipc_response.h"
#include "orb/runtime/device_list.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/session_refresh.h"

namespace orb::daemon {
namespace {

namespace asio = boost::asio;

// The kind is tested before the status, so a transport error is AuthNetwork whatever its status
// field holds. A 401 is then split by its exact message: "invalid credentials" means a wrong
// sign-in, and any other 401 text counts as an expired token. Another status, such as 500, ends as
// AuthServerError.
proto::ErrorCode sign_in_failure_code(const account::AccountError& error) {
  if (error.kind == account::AccountError::Kind::Http) return proto::ErrorCode::AuthNetwork;
  if (error.status == 401) {
    return error.message == "invalid credentials" ? proto::ErrorCode::AuthInvalidCredentials
                                                  : proto::ErrorCode::AuthTokenExpired;
  }
  return proto::ErrorCode::AuthServerError;
}

// Stores and activates a new session; the common end of sign-in and registration.
Reply ipc_auth_finish(const IpcContext& context, account::AuthResponse response,
                      std::string email) {
  // A reference into the context, used again after several suspensions, so the context must
  // outlive this coroutine.
  const auto& runtime = context.runtime;
  // The store comes first: when the save fails, the function returns before the device is
  // registered and before the in-memory session changes, so this path never activates a session
  // that would be gone after a restart.
  auto saved = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_save_tokens(store, response.access_token,
                                                response.refresh_token, email, response.user_id);
  });
  if (!saved) {
    log::error(kHandlerLogTarget, "failed to persist auth tokens; aborting login",
               {{"error", saved.error().display()}});
    co_return proto::ipc_error_response("signed in, but the session could not be saved locally: " +
                                        saved.error().display());
  }
  // Under the name the service started with, even after a rename since.
  account::DeviceRegistration registration{"share", proto::uuid_to_string(runtime->identity.id),
                                           runtime->identity.display_name, "linux",
                                           proto::base64_standard(runtime->identity.public_key())};
  // The access token is taken from the response because the in-memory session is not set yet.
  auto registered = co_await account::account_register_device(
      runtime->account, response.access_token, std::move(registration));
  // A failed registration is only logged; the sign-in goes on and still answers with AuthResult.
  if (!registered) {
    log::error(kHandlerLogTarget,
               "failed to register device on server (will retry on next startup/reconnect)",
               {{"error", registered.error().display()}});
  }
  {
    // The tokens, the address and the user id are copied, since the last two are needed again for
    // the reply. The enclosing braces release the session lock before the awaits below.
    auto session = co_await runtime->session.lock();
    *session = identity::AuthTokens{response.access_token, response.refresh_token, email,
                                    response.user_id};
  }
  // Both calls get just the runtime and no tokens, so the new session has to be in place before
  // they run.
  co_await runtime::refresh_then_reconnect(runtime);
  co_await runtime::refresh_contacts_cache(runtime);
  co_return proto::ipc_response::AuthResult{response.user_id, std::move(email)};
}

// The common path of login and registration; `create` picks the account call and the lead of the
// error text. The strings are taken by value so that they live in the coroutine frame, because the
// callers return the awaitable without waiting for it.
Reply sign_in(const IpcContext& context, bool create, std::string email, std::string password) {
  const std::string_view lead = create ? "registration failed" : "login failed";
  const auto& runtime = context.runtime;
  // Two statements, not one conditional over two co_awaits: g++ 12 mishandles the
  // temporaries of such an expression.
  tl::expected<account::AuthResponse, account::AccountError> answer;
  // The email is passed without a move because ipc_auth_finish needs it afterwards; the password
  // has no later use and is moved. Either branch overwrites the default-constructed `answer`.
  if (create) {
    answer = co_await account::account_register(runtime->account, email, std::move(password),
                                                 runtime->identity.id);
  } else {
    answer = co_await account::account_login(runtime->account, email, std::move(password),
                                              runtime->identity.id);
  }
  if (!answer) {
    // The chain keeps the bare error text and the message adds the lead: an error shown as
    // "timeout" gives the chain {"timeout"} and the message "login failed: timeout". The message
    // must be formatted before the chain is moved away.
    std::vector<std::string> chain{answer.error().display()};
    std::string message = fmt::format("{}: {}", lead, chain.front());
    const auto code = sign_in_failure_code(answer.error());
    proto::IpcResponse reply = co_await runtime::record_failure_async(
        context.runtime, std::move(message), std::move(chain), code, std::nullopt);
    co_return reply;
  }
  proto::IpcResponse reply =
      co_await ipc_auth_finish(context, std::move(*answer), std::move(email));
  co_return reply;
}

// A request on the account's behalf: the session refresh first, whose reply (no
// session, a rejected or failed refresh) is the answer when it yields no token.
// `request` is given the client and the fresh access token; its failure is answered as
// "{failure_lead}: {error}".
template <class Request, class OnSuccess>
Reply with_session_request(const IpcContext& context, std::string_view failure_lead,
                           Request request, OnSuccess on_success) {
  // `request` and `on_success` are by-value parameters, so their closures live in this frame until
  // the awaited work is done. A coroutine lambda reads its captures through its closure, so they
  // could not be left behind in the caller's ended scope.
  auto token = co_await runtime::refresh_session_tokens(context.runtime);
  if (!token) co_return std::move(token.error());
  auto answer = co_await request(context.runtime->account, std::move(*token));
  // `failure_lead` is a view that is read after two suspensions, so it has to name storage that
  // outlives the call; the callers here pass string literals.
  if (!answer) {
    co_return proto::ipc_error_response(
        fmt::format("{}: {}", failure_lead, answer.error().display()));
  }
  // An account call with no result, such as a removal, has a void value type, and its `on_success`
  // takes no argument. A call with a result, such as a listing, has its value moved into
  // `on_success`. The choice is made at compile time because only one of the two forms compiles
  // for a given callback.
  if constexpr (std::is_void_v<typename decltype(answer)::value_type>) {
    proto::IpcResponse reply = co_await on_success();
    co_return reply;
  } else {
    proto::IpcResponse reply = co_await on_success(std::move(*answer));
    co_return reply;
  }
}

// Used as the success step after a contact change, so the account service has already accepted the
// change when it runs. The outcome of the cache refresh is not examined and does not alter the
// reply.
Reply answer_ok_after_contacts_refresh(const IpcContext& context) {
  co_await runtime::refresh_contacts_cache(context.runtime);
  co_return proto::ipc_response::Ok{};
}

}  // namespace

// Not a coroutine itself: the fields are moved into sign_in's own parameters before `request` goes
// out of scope. The context is passed on by reference and must live until the returned awaitable
// has finished.
Reply ipc_auth_login(request::AuthLogin request, const IpcContext& context) {
  return sign_in(context, false, std::move(request.email), std::move(request.password));
}

// A new account ends in the same finishing step as a login, so the user is signed in at once.
Reply ipc_auth_register(request::AuthRegister request, const IpcContext& context) {
  return sign_in(context, true, std::move(request.email), std::move(request.password));
}

// Sign-out carries on past a failure at the server or in the store, so that the local state is
// cleared as far as possible. Without a session the server call is skipped, while the remaining
// steps still run.
Reply ipc_auth_logout(const IpcContext& context) {
  const auto& runtime = context.runtime;
  std::optional<std::string> refresh_token;
  {
    // The token is copied out under the lock, and the lock is released before the network call, so
    // other users of the session do not wait for the server.
    auto session = co_await runtime->session.lock();
    if (*session) refresh_token = (*session)->refresh_token;
  }
  if (refresh_token) {
    auto out = co_await account::account_logout(runtime->account, std::move(*refresh_token));
    // A refusal by the server does not keep the user signed in here; it is logged and the local
    // clearing goes on.
    if (!out) {
      log::warn(kHandlerLogTarget, "server logout failed (token may already be invalid)",
                {{"error", out.error().display()}});
    }
  }
  {
    // Memory is cleared before the store, so this process is signed out even when erasing the
    // stored tokens fails.
    auto session = co_await runtime->session.lock();
    session->reset();
  }
  auto cleared = runtime->with_identity_store(
      [](identity::IdentityStore& store) { return identity::identity_store_clear_tokens(store); });
  if (!cleared) {
    log::error(kHandlerLogTarget, "failed to clear stored auth tokens on logout",
               {{"error", cleared.error().display()}});
  }
  // Comes after the session reset, so that the reconnect does not start from the old session.
  co_await runtime::refresh_then_reconnect(runtime);
  // Each pass releases its table's write lock before the next begins, so the two are not held
  // together and both are free when the device list is read below.
  for (auto* table : {&runtime->remote_devices, &runtime->local_devices}) {
    auto devices = co_await table->write();
    for (auto& [id, device] : *devices)
      device.own_device = false;
  }
  // Clients redraw every device as not their own.
  for (const auto& device : co_await runtime::runtime_device_list(runtime)) {
    // The records are read after the flags were cleared, which is why the events can tell clients
    // the new ownership.
    runtime->events.send(proto::ipc_event::DeviceFound{runtime::ipc_device_from_record(device)});
  }
  {
    // The cached contacts belong to the account that was just signed out.
    auto contacts = co_await runtime->contacts_cache.write();
    contacts->clear();
  }
  // The store's failure is reported only now, so it cannot cut short the reconnect, the device
  // events or the clearing of contacts.
  if (!cleared) {
    co_return proto::ipc_error_response(
        "signed out, but the stored credentials could not be erased: " + cleared.error().display());
  }
  co_return proto::ipc_response::Ok{};
}

// Answers from memory alone: no refresh and no server call, so "signed in" means that a session is
// held, not that its token is still accepted.
Reply ipc_auth_status(const IpcContext& context) {
  auto session = co_await context.runtime->session.lock();
  if (!*session) co_return proto::ipc_response::AuthStatusResult{false, std::nullopt, std::nullopt};
  co_return proto::ipc_response::AuthStatusResult{true, (*session)->user_email,
                                                  (*session)->user_id};
}

Reply ipc_my_devices(const IpcContext& context) {
  // A plain function that returns the account call's awaitable; with_session_request supplies the
  // client and the fresh token.
  auto list = [](const account::AccountClient& client, std::string token) {
    return account::account_list_devices(client, std::move(token));
  };
  return with_session_request(
      context, "failed to list devices", std::move(list),
      [](account::DeviceListResponse answer) -> Reply {
        proto::ipc_response::DeviceList reply;
        for (auto& device : answer.devices) {
          // The strings can be moved out because `answer` is this coroutine's own parameter.
          reply.devices.push_back(proto::ServerDevice{device.id, std::move(device.display_name),
                                                      std::move(device.platform),
                                                      std::move(device.app)});
        }
        co_return reply;
      });
}

Reply ipc_my_device_remove(request::MyDeviceRemove request, const IpcContext& context) {
  // Checked before the session refresh, so a request for this instance's own id causes no network
  // traffic and is refused even without a session.
  if (request.device_id == context.runtime->identity.id) {
    co_return proto::ipc_error_response(
        "refusing to remove this instance's own device registration");
  }
  auto remove = [id = request.device_id](const account::AccountClient& client, std::string token) {
    return account::account_remove_device(client, std::move(token), id);
  };
  proto::IpcResponse reply = co_await with_session_request(
      context, "failed to remove device", std::move(remove),
      []() -> Reply { co_return proto::ipc_response::Ok{}; });
  co_return reply;
}

// The list comes straight from the account service; the contacts cache is neither read nor updated
// here.
Reply ipc_contacts_list(const IpcContext& context) {
  auto list = [](const account::AccountClient& client, std::string token) {
    return account::account_list_contacts(client, std::move(token));
  };
  return with_session_request(
      context, "failed to list contacts", std::move(list),
      [](std::vector<account::ContactInfo> contacts) -> Reply {
        proto::ipc_response::ContactList reply;
        for (auto& contact : contacts) {
          reply.contacts.push_back(proto::Contact{contact.contact_user_id, std::move(contact.email),
                                                  contact.auto_trust});
        }
        co_return reply;
      });
}

Reply ipc_contacts_add(request::ContactsAdd request, const IpcContext& context) {
  // The id is captured by value because `request` is gone once this function has returned its
  // awaitable. The same holds for the other contact changes.
  auto add = [id = request.user_id](const account::AccountClient& client, std::string token) {
    return account::account_add_contact(client, std::move(token), id);
  };
  // The cache is refreshed only when the service accepted the new contact; on failure the error is
  // the reply and the cache stays as it was.
  return with_session_request(context, "failed to add contact", std::move(add),
                              [&context]() { return answer_ok_after_contacts_refresh(context); });
}

Reply ipc_contacts_remove(request::ContactsRemove request, const IpcContext& context) {
  auto remove = [id = request.user_id](const account::AccountClient& client, std::string token) {
    return account::account_remove_contact(client, std::move(token), id);
  };
  // `request` is captured by copy, since this function returns before the callback runs; the
  // context is captured by reference and must outlive the awaitable.
  return with_session_request(
      context, "failed to remove contact", std::move(remove), [&context, request]() -> Reply {
        // Pinned keys go only after the service has removed the contact, so a failed removal
        // leaves them in place. They are looked up by the owner's id in text form. A store failure
        // here is logged and the reply is still Ok.
        auto removed = context.runtime->with_identity_store([&](identity::IdentityStore& store) {
          return identity::identity_store_remove_pinned_keys_for_owner(
              store, proto::uuid_to_string(request.user_id));
        });
        if (!removed) {
          log::warn(kHandlerLogTarget, "failed to remove pinned keys for contact",
                    {{"error", removed.error().display()}});
        }
        proto::IpcResponse reply = co_await answer_ok_after_contacts_refresh(context);
        co_return reply;
      });
}

Reply ipc_contacts_set_trust(request::ContactsSetTrust request, const IpcContext& context) {
  auto update = [id = request.user_id, trust = request.auto_trust](
                    const account::AccountClient& client, std::string token) {
    return account::account_set_contact_trust(client, std::move(token), id, trust);
  };
  return with_session_request(context, "failed to update contact", std::move(update),
                              [&context]() { return answer_ok_after_contacts_refresh(context); });
}

Reply ipc_contacts_search(request::ContactsSearch request, const IpcContext& context) {
  // The refresh is written out here because with_session_request would turn every account error
  // into an error reply, and a 404 needs an answer of its own.
  auto token = co_await runtime::refresh_session_tokens(context.runtime);
  if (!token) co_return std::move(token.error());
  auto found = co_await account::account_search_contact(context.runtime->account,
                                                        std::move(*token), std::move(request.email));
  if (found) {
    // A match carries both the user id and the email; the empty result below carries neither,
    // which is how a client tells the two apart.
    co_return proto::ipc_response::ContactSearchResult{found->user_id, std::move(found->email)};
  }
  // No match is an answer, not a failure.
  if (found.error().kind == account::AccountError::Kind::Server && found.error().status == 404) {
    co_return proto::ipc_response::ContactSearchResult{std::nullopt, std::nullopt};
  }
  co_return proto::ipc_error_response("search failed: " + found.error().display());
}

Reply ipc_register_push_token(request::RegisterPushToken request, const IpcContext& context) {
  // The whole request moves into the closure, which with_session_request keeps in its frame, so
  // the push token and platform are still there after the session refresh. The device id is this
  // instance's own, not one the client sends.
  auto push = [id = context.runtime->identity.id, request = std::move(request)](
                  const account::AccountClient& client, std::string token) {
    return account::account_register_push(client, std::move(token), id, request.token,
                                          request.platform);
  };
  return with_session_request(context, "failed to register push token", std::move(push),
                              []() -> Reply { co_return proto::ipc_response::Ok{}; });
}

}  // namespace orb::daemon
