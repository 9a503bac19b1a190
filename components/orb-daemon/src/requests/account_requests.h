// The account, contact and push requests: sign-in and registration, sign-out and the
// session's status, the account's devices, the contact list and its changes, and push
// registration. Every request made on the account's behalf refreshes the session first;
// without a session, or when the refresh fails, the refresh's reply is the answer.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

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

}  // namespace orb::daemon
