// How the terminal UI's lists and small texts look: the rows of each tab built from the
// service's records, the progress line of a running transfer, the labels of transfer
// states and reachability badges, sizes, truncation with an ellipsis, key hints, tab
// titles and the word wrap of pop-up texts. Everything is built anew for every frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app.h"
#include "orb/term/style.h"
#include "orb/term/widgets.h"

namespace orb::tui {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

struct Label {
  std::string text;
  Color color;
};

inline constexpr Color kSelectionBackground = Color::rgb(40, 44, 52);

std::string tui_truncate(std::string_view text, std::size_t max_columns);
std::string tui_format_size(std::uint64_t bytes);
std::string tui_format_speed(std::uint64_t bytes_per_second);
std::string tui_format_time_left(const proto::TransferProgress& progress);
Line tui_draw_progress_bar(const proto::TransferProgress& progress, std::size_t width);
Label tui_state_label(const proto::TransferState& state, Language language);
Label tui_badge_label(std::string_view source, Language language);
std::string tui_platform_icon(const std::optional<std::string>& platform);

std::vector<term::ListItem> tui_device_rows(const std::vector<proto::IpcDevice>& devices,
                                            Language language, std::size_t width);
std::vector<term::ListItem> tui_history_rows(const std::vector<proto::TransferHistoryEntry>& entries,
                                             Language language, std::size_t width);
std::vector<term::ListItem> tui_transfer_rows(const std::map<proto::Uuid, ActiveTransfer>& transfers,
                                              Language language, std::size_t width);
std::vector<term::ListItem> tui_contact_rows(const std::vector<proto::Contact>& contacts, Language language);
std::vector<term::ListItem> tui_linked_device_rows(const std::vector<proto::ServerDevice>& devices,
                                                   Language language);
std::vector<term::ListItem> tui_settings_rows(const std::vector<std::pair<std::string, std::string>>& rows);
std::vector<term::ListItem> tui_suggestion_rows(const std::vector<PathCandidate>& candidates);

void tui_key_hint(Line& line, Language language, std::string_view key_label, std::string_view hint_key);
std::vector<std::string> tui_tab_titles(Language language);
// Word wrap at 58 columns; a longer word stands alone.
std::vector<std::string> tui_wrap_text(std::string_view text);

}  // namespace orb::tui
