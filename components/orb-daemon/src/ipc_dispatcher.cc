// The branches of the dispatcher: each command goes to its handler in requests/, one file
// pair per family of requests; "module" goes to the runtime's module routing.
#include "orb/daemon/ipc_dispatcher.h"

#include "orb/proto/ipc_response.h"
#include "orb/runtime/module_routing.h"
#include "requests/account_requests.h"
#include "requests/device_list_requests.h"
#include "requests/diag_requests.h"
#include "requests/paired_requests.h"
#include "requests/pairing_requests.h"
#include "requests/service_requests.h"
#include "requests/settings_requests.h"
#include "requests/snapshot_requests.h"
#include "requests/visibility_requests.h"

namespace orb::daemon {
namespace {

namespace asio = boost::asio;

// One overload per command; the generic one catches nothing, so a command added to
// the vocabulary without a branch fails to compile.
struct Branches {
  // Held by reference, so the caller's context must outlive the awaited Reply, not just the call
  // that creates it. ClientConnection meets this by passing its own context_ and awaiting the
  // result before its next turn.
  const IpcContext& context;

  Reply operator()(request::GetSnapshot) const { return ipc_get_snapshot(context); }
  Reply operator()(request::Shutdown) const { return ipc_shutdown(); }
  // The three debug commands share one handler that receives neither the request nor the context,
  // so the answer cannot depend on which of them was sent.
  Reply operator()(request::DebugWedge) const { return ipc_debug_not_supported(); }
  Reply operator()(request::DebugBleFlags) const { return ipc_debug_not_supported(); }
  Reply operator()(request::DebugForceVisibilityExpiry) const { return ipc_debug_not_supported(); }
  Reply operator()(request::Devices) const { return ipc_devices(context); }
  Reply operator()(request::PinCreate) const { return ipc_pin_create(context); }
  // Requests whose fields matter come in by value and are moved on. The parameter is gone once the
  // branch returns, before the Reply is awaited, so a coroutine handler must take its request by
  // value; a reference to r would dangle.
  Reply operator()(request::PinJoin r) const { return ipc_pin_join(std::move(r), context); }
  Reply operator()(request::PinConfirmSas r) const {
    return ipc_pin_confirm_sas(std::move(r), context);
  }
  Reply operator()(request::AuthLogin r) const { return ipc_auth_login(std::move(r), context); }
  Reply operator()(request::AuthRegister r) const {
    return ipc_auth_register(std::move(r), context);
  }
  Reply operator()(request::AuthLogout) const { return ipc_auth_logout(context); }
  Reply operator()(request::AuthStatus) const { return ipc_auth_status(context); }
  Reply operator()(request::MyDevices) const { return ipc_my_devices(context); }
  Reply operator()(request::MyDeviceRemove r) const {
    return ipc_my_device_remove(std::move(r), context);
  }
  Reply operator()(request::ContactsList) const { return ipc_contacts_list(context); }
  Reply operator()(request::ContactsAdd r) const { return ipc_contacts_add(std::move(r), context); }
  Reply operator()(request::ContactsRemove r) const {
    return ipc_contacts_remove(std::move(r), context);
  }
  Reply operator()(request::ContactsSetTrust r) const {
    return ipc_contacts_set_trust(std::move(r), context);
  }
  Reply operator()(request::ContactsSearch r) const {
    return ipc_contacts_search(std::move(r), context);
  }
  Reply operator()(request::PairedList) const { return ipc_paired_list(context); }
  Reply operator()(request::PairedRemove r) const {
    return ipc_paired_remove(std::move(r), context);
  }
  Reply operator()(request::PairedSetAutoAccept r) const {
    return ipc_paired_set_auto_accept(std::move(r), context);
  }
  Reply operator()(request::SetVisibility r) const {
    return ipc_set_visibility(std::move(r), context);
  }
  Reply operator()(request::GetSetting r) const { return ipc_get_setting(std::move(r), context); }
  Reply operator()(request::SetSetting r) const { return ipc_set_setting(std::move(r), context); }
  Reply operator()(request::RegisterPushToken r) const {
    return ipc_register_push_token(std::move(r), context);
  }
  Reply operator()(request::BuildDiagReport r) const {
    return ipc_build_diag_report(std::move(r), context);
  }
  Reply operator()(request::SetAppForeground r) const {
    return ipc_set_app_foreground(std::move(r), context);
  }
  Reply operator()(request::Module r) const {
    // context.modules is dereferenced here, so it must be set before a module request can arrive.
    // The name and the payload are separate members of r, so moving one leaves the other intact
    // whichever argument is evaluated first.
    return runtime::route_module_request(*context.modules, context.module_context,
                                         std::move(r.module), std::move(r.payload));
  }
};

}  // namespace

// Taking the request by value lets the coroutine's frame own it. Exceptions from a handler are not
// turned into a reply here: they pass through the co_await to the caller, and
// ClientConnection::serve then ends that one connection.
asio::awaitable<proto::IpcResponse> ipc_handle_request(proto::IpcRequest request,
                                                       const IpcContext& context) {
  const Branches branches{context};
  // Visiting the moved variant passes its alternative as an rvalue, so a by-value parameter is
  // built by a move. A PinJoin, for example, is moved into r, then on to ipc_pin_join, and the
  // Reply that returns is awaited here. std::visit needs a single return type, which is why each
  // branch returns Reply.
  proto::IpcResponse reply = co_await std::visit(branches, std::move(request));
  co_return reply;
}

}  // namespace orb::daemon
