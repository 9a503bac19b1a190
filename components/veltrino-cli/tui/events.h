// What the service tells the terminal UI unasked, folded into its state: one event-queue
// item at a time (tui_apply_event) and each polled snapshot (tui_merge_snapshot). Neither
// sends a request; they raise toasts, queue pop-ups and set the flags that make the run
// loop read the history or the snapshot again. Snapshots list only running transfers and
// raise no outcome toasts; the outcome toasts come with the events.
#pragma once

#include "app.h"

namespace orb::tui {

void tui_apply_event(TuiApp& app, const ClientEvent& event);
void tui_merge_snapshot(TuiApp& app, const proto::StateSnapshot& snapshot);

// A transfer's file name as shown: ".veltrino-clipboard" as "Text", ".slatebox" as "Paste".
std::string tui_display_file_name(const std::string& file_name);
bool tui_state_running(const proto::TransferState& state);

}  // namespace orb::tui
