/*
 * Registers the update_install command, whose handler moves the call onto a thread pool, runs the
 * installer there and replies with null or an error text.
 */
#include "orb/gui/commands/update_commands.h"

#include <boost/asio/post.hpp>
#include <exception>

namespace orb::gui::commands {

void register_update_commands(app::CommandDispatcher& dispatcher, boost::asio::thread_pool& blocking,
                              const updater::UpdaterRegistry& registry, updater::UpdateInstaller installer) {
  dispatcher.register_handler(
      "update_install", [&blocking, &registry, installer = std::move(installer)](windows::CommandCall call) {
        // The pool and the registry are held by reference, so both must outlive the handler.
        boost::asio::post(blocking, [call = std::move(call), &registry, installer]() mutable {
          tl::expected<void, std::string> outcome;
          try {
            outcome = updater::install_update(registry, installer);
          } catch (const std::exception& failure) {
            // A thrown exception becomes an error text, so the caller is still answered.
            outcome = tl::unexpected(updater::update_task_failed(failure.what()));
          }
          if (outcome) {
            call.reply.ok(nullptr);
          } else {
            call.reply.err(outcome.error());
          }
        });
      });
}

}  // namespace orb::gui::commands
