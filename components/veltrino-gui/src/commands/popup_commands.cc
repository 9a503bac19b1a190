/*
 * Answers the popup commands of the GUI: showing a test popup, fetching a popup's payload, and
 * reading or changing the popup placement. Each call is moved to shared ownership and run as a
 * coroutine that picks the command by name and sends exactly one reply from its end. The placement
 * lives both in this process and in the service's "popup_placement" setting, and the two placement
 * commands keep them in step.
 */
#include "orb/gui/commands/popup_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "orb/gui/commands/command_args.h"
#include "orb/gui/popups/popup_payload.h"
#include "orb/gui/popups/popup_placement.h"

namespace orb::gui::commands {
namespace {

namespace asio = boost::asio;
namespace rsp = proto::ipc_response;
using Reply = tl::expected<std::string, std::string>;

// One instance is shared by the four handlers. The request path is held by reference, so it must
// outlive them and their running coroutines.
struct Context {
  link::IpcRequestPath& requests;
  PopupCommandHost host;
};

Reply show_test_popup(Context& context, const windows::CommandCall& call) {
  auto sender = arg_text(call, "senderName");
  if (!sender) return tl::unexpected(sender.error());
  auto text = arg_text(call, "text");
  if (!text) return tl::unexpected(text.error());
  auto shown = context.host.show_text_popup(*sender, *text);
  if (!shown) return tl::unexpected(shown.error());
  // Replies are JSON text, so a command with nothing to return answers with the literal null.
  return std::string("null");
}

Reply popup_payload(Context& context, const windows::CommandCall& call) {
  auto id_text = arg_text(call, "id");
  if (!id_text) return tl::unexpected(id_text.error());
  auto id = proto::uuid_parse(*id_text);
  if (!id) return tl::unexpected("invalid popup id: " + id.error());
  auto payload = context.host.registry.payload(*id);
  if (!payload) return tl::unexpected(std::string("popup not found"));
  return popups::popup_payload_write(*payload);
}

asio::awaitable<Reply> get_popup_placement(Context& context) {
  auto value = co_await link::gui_read_setting(context.requests, "popup_placement");
  if (!value) co_return tl::unexpected(value.error());
  const auto placement = popups::parse_popup_placement(*value);
  // Reading also refreshes the placement held in this process, so later layouts use what the
  // service had stored.
  popups::store_popup_placement(placement);
  co_return popups::popup_placement_write(placement);
}

asio::awaitable<Reply> set_popup_placement(Context& context, const windows::CommandCall& call) {
  auto argument = arg_value(call, "placement");
  if (!argument) co_return tl::unexpected(argument.error());
  auto read = placement_argument(**argument);
  if (!read) co_return tl::unexpected(invalid_args("placement", call.command, read.error()));
  // Clamped once, so the value stored here and the one sent to the service are the same.
  const auto placement = popups::popup_placement_clamp(*read);
  popups::store_popup_placement(placement);
  // Must follow the store, so that the layout sees the new placement. Both happen before the
  // service answers: if the request fails, the page gets an error while the new placement stays in
  // use here.
  context.host.relayout_popups();
  const proto::IpcRequest request = proto::ipc_request::SetSetting{"popup_placement",
                                                                   popups::popup_placement_write(placement)};
  auto reply = co_await link::gui_ipc_request(context.requests, request);
  if (!reply) co_return tl::unexpected(reply.error());
  if (std::holds_alternative<rsp::Ok>(*reply)) co_return std::string("null");
  if (const auto* error = std::get_if<rsp::Error>(&*reply)) co_return tl::unexpected(error->message);
  co_return tl::unexpected(std::string("unexpected response"));
}

// Both pointers are taken by value and so live in the coroutine frame; the commands hold plain
// references to them across their suspensions.
asio::awaitable<void> run(std::shared_ptr<Context> context, std::shared_ptr<windows::CommandCall> call) {
  Reply reply = tl::unexpected(std::string());
  try {
    if (call->command == "show_test_popup") {
      reply = show_test_popup(*context, *call);
    } else if (call->command == "popup_payload") {
      reply = popup_payload(*context, *call);
    } else if (call->command == "get_popup_placement") {
      reply = co_await get_popup_placement(*context);
    } else {
      // Takes whatever the names above did not, so a command added to the registration list needs
      // its own branch before this one.
      reply = co_await set_popup_placement(*context, *call);
    }
  } catch (const std::exception& failure) {
    reply = tl::unexpected("command " + call->command + " failed: " + failure.what());
  }
  if (reply) {
    call->reply.ok_text(*reply);
  } else {
    call->reply.err(reply.error());
  }
}

}  // namespace

tl::expected<popups::PopupPlacement, std::string> placement_argument(const nlohmann::json& value) {
  std::string text;
  try {
    // Back to text, because read_popup_placement works on text. dump() throws on a string that is
    // not valid UTF-8, and that becomes an ordinary error.
    text = value.dump();
  } catch (const nlohmann::json::exception& failure) {
    return tl::unexpected(std::string(failure.what()));
  }
  return popups::read_popup_placement(text);
}

void register_popup_commands(app::CommandDispatcher& dispatcher, link::IpcRequestPath& requests,
                             asio::any_io_executor executor, PopupCommandHost host) {
  auto context = std::make_shared<Context>(Context{requests, std::move(host)});
  for (const char* name : {"show_test_popup", "set_popup_placement", "get_popup_placement", "popup_payload"}) {
    dispatcher.register_handler(name, [context, executor](windows::CommandCall call) {
      auto owned = std::make_shared<windows::CommandCall>(std::move(call));
      // The detached token discards the coroutine's result, so run has to deliver the reply
      // itself.
      asio::co_spawn(executor, run(context, owned), asio::detached);
    });
  }
}

}  // namespace orb::gui::commands
