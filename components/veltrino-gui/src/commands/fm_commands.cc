/*
 * Answers five page commands for the file-manager integration and starts its repair. A handler
 * first lets its `Reader` turn the call's arguments into a `Job`; a bad argument is answered on
 * the spot. Otherwise `run` takes the call, awaits the job on the `blocking` pool and replies with
 * its report or error.
 */
#include "orb/gui/commands/fm_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "orb/gui/commands/command_args.h"
#include "orb/gui/commands/fm_kind_arg.h"
#include "orb/rt/blocking.h"

namespace orb::gui::commands {
namespace {

namespace asio = boost::asio;

using Job = std::function<FmTaskResult()>;
// Reads the call's arguments into the job, or the argument error.
using Reader = std::function<tl::expected<Job, std::string>(const windows::CommandCall&, const FmContext&)>;

// The outer result fails when the job did not run through, the inner one when the task itself gave
// an error. A successful report has to be valid JSON text, as it is parsed into the reply.
asio::awaitable<void> run(std::shared_ptr<windows::CommandCall> call, asio::thread_pool& blocking, Job job) {
  auto outcome = co_await rt::run_blocking(blocking, std::move(job));
  if (!outcome) {
    call->reply.err("file-manager task failed: " + outcome.error().display());
  } else if (!*outcome) {
    call->reply.err(outcome->error());
  } else {
    // The report is already JSON text in its fixed member order.
    call->reply.ok(nlohmann::json::parse(**outcome));
  }
}

}  // namespace

// Posts the work and returns without waiting for it. The context moves into the job, so nothing of
// the caller's has to stay alive for it except the pool.
void fm_repair_task(asio::thread_pool& blocking, FmContext context) {
  asio::post(blocking, [context = std::move(context)] { fm_repair_task_body(context); });
}

void register_fm_commands(app::CommandDispatcher& dispatcher, asio::any_io_executor executor,
                          asio::thread_pool& blocking, FmContext context) {
  const std::pair<std::string_view, Reader> table[] = {
      {"fm_integration_status",
       [](const windows::CommandCall&, const FmContext& ctx) -> tl::expected<Job, std::string> {
         // The job copies `ctx`, because it runs after the reader has returned and its references
         // may be gone.
         return Job([ctx] { return fm_status_task(ctx); });
       }},
      {"fm_integration_install",
       [](const windows::CommandCall& call, const FmContext& ctx) -> tl::expected<Job, std::string> {
         auto kind = parse_file_manager_kind_arg(call);
         if (!kind) return tl::unexpected(kind.error());
         // Optional here: absent or null passes as no language, while `fm_integration_relabel`
         // requires one.
         auto language = arg_optional_text(call, "language");
         if (!language) return tl::unexpected(language.error());
         return Job([ctx, kind = *kind, language = *language] { return fm_install_task(ctx, kind, language); });
       }},
      {"fm_integration_remove",
       [](const windows::CommandCall& call, const FmContext& ctx) -> tl::expected<Job, std::string> {
         auto kind = parse_file_manager_kind_arg(call);
         if (!kind) return tl::unexpected(kind.error());
         return Job([ctx, kind = *kind] { return fm_remove_task(ctx, kind); });
       }},
      {"fm_integration_relabel",
       [](const windows::CommandCall& call, const FmContext& ctx) -> tl::expected<Job, std::string> {
         auto language = arg_text(call, "language");
         if (!language) return tl::unexpected(language.error());
         return Job([ctx, language = *language] { return fm_relabel_task(ctx, language); });
       }},
      {"fm_integration_install_package",
       [](const windows::CommandCall& call, const FmContext&) -> tl::expected<Job, std::string> {
         // This task is given the kind alone, so the context is not captured.
         auto kind = parse_file_manager_kind_arg(call);
         if (!kind) return tl::unexpected(kind.error());
         return Job([kind = *kind] { return fm_install_package_task(kind); });
       }},
  };
  for (const auto& [name, reader] : table) {
    // Reader and context are copied into each handler, as `table` ends with this function;
    // `blocking` stays a reference and must outlive them.
    dispatcher.register_handler(name, [executor, &blocking, context, reader = reader](windows::CommandCall call) {
      // Read before the move below: the reader needs `call`, and an argument error is answered
      // through it.
      auto job = reader(call, context);
      if (!job) {
        call.reply.err(job.error());
        return;
      }
      auto owned = std::make_shared<windows::CommandCall>(std::move(call));
      asio::co_spawn(executor, run(owned, blocking, std::move(*job)), asio::detached);
    });
  }
}

}  // namespace orb::gui::commands
