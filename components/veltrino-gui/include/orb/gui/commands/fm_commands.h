// The five file-manager commands: each reads its arguments (the kind first), runs its
// task as one blocking job and answers the report as JSON or the task's error text. A
// job that never finishes its work answers "file-manager task failed: {}".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/commands/fm_tasks.h"

namespace orb::gui::commands {

// The start's repair, once, as a job on the blocking pool; the caller does not wait.
void fm_repair_task(boost::asio::thread_pool& blocking, FmContext context);

void register_fm_commands(app::CommandDispatcher& dispatcher, boost::asio::any_io_executor executor,
                          boost::asio::thread_pool& blocking, FmContext context);

}  // namespace orb::gui::commands
