// The dispatcher's branches for the families of requests served by subsystems that
// arrive later: PIN pairing, the account and contacts, push registration and the
// diagnostic report. Each family lives in its own file so that its subsystem replaces
// it whole; until then each answers with the least its rules allow (a missing
// signaling connection, a missing session, an account service that cannot be reached).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orb/daemon/ipc_context.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"

namespace orb::daemon {

using Reply = boost::asio::awaitable<proto::IpcResponse>;
namespace request = proto::ipc_request;

// pairing_requests.cc
Reply ipc_pin_create(const IpcContext& context);
Reply ipc_pin_join(request::PinJoin request, const IpcContext& context);
Reply ipc_pin_confirm_sas(request::PinConfirmSas request, const IpcContext& context);

// account_requests.cc
Reply ipc_auth_login(request::AuthLogin request, const IpcContext& context);
Reply ipc_auth_register(request::AuthRegister request, const IpcContext& context);
Reply ipc_auth_logout(const IpcContext& context);
Reply ipc_auth_status(const IpcContext& context);
Reply ipc_my_devices(const IpcContext& context);
Reply ipc_my_device_remove(request::MyDeviceRemove request, const IpcContext& context);
Reply ipc_contacts_list(const IpcContext& context);
Reply ipc_contacts_add(request::ContactsAdd request, const IpcContext& context);
Reply ipc_contacts_remove(request::ContactsRemove request, const IpcContext& context);
Reply ipc_contacts_set_trust(request::ContactsSetTrust request, const IpcContext& context);
Reply ipc_contacts_search(request::ContactsSearch request, const IpcContext& context);
Reply ipc_register_push_token(request::RegisterPushToken request, const IpcContext& context);

// diag_requests.cc
Reply ipc_build_diag_report(request::BuildDiagReport request, const IpcContext& context);

}  // namespace orb::daemon
