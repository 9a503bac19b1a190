/*
 * Turns the service's records into styled spans, lines and list items, keeping nothing between
 * calls. The row builders lean on shared helpers: `span` colours a text, `tui_truncate` and
 * `pad_columns` fit it by display columns rather than bytes, and the label functions pair a
 * translated text with its colour. A transfer row joins a state label to the progress bar, which
 * in turn calls the speed and time-left formatters. Widths are unsigned here, so a subtraction
 * from one is guarded against wrapping below zero.
 */
#include "rows.h"

#include <cmath>

#include <fmt/format.h>

#include "events.h"
#include "orb/i18n/i18n.h"
#include "orb/proto/unicode_whitespace.h"
#include "orb/term/width.h"
#include "text_util.h"

namespace orb::tui {
namespace {

namespace colors = term::colors;
using i18n::MessageArg;

Span span(std::string text, Color color, bool bold = false) {
  Style style = term::fg(color);
  style.bold = bold;
  return Span{std::move(text), style};
}

// Values under 1024 stay whole bytes; larger ones are divided by 1024 until they drop below it.
// 5,242,880 becomes 5120 on the first division and 5.0 on the second, with `unit` at 1, so MB.
std::string scaled(std::uint64_t value) {
  if (value < 1024) return fmt::format("{} B", value);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double scaled_value = static_cast<double>(value) / 1024.0;
  std::size_t unit = 0;
  // The bound on `unit` keeps the index inside kUnits. Past the last unit the number just grows:
  // 2^50 bytes comes out as 1024 TB.
  while (scaled_value >= 1024.0 && unit < 3) {
    scaled_value /= 1024.0;
    ++unit;
  }
  return cli::one_decimal(scaled_value) + " " + kUnits[unit];
}

// Padded with spaces to `width` columns (never cut).
std::string pad_columns(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t w = term::text_width(text);
  // The comparison also protects the unsigned subtraction when the text is already wider than
  // `width`.
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace

// Cuts between whole glyphs and keeps one column for the ellipsis, so the result fits
// `max_columns`. "abcdef" at 4 columns becomes "abc…"; a text that fits comes back unchanged.
std::string tui_truncate(std::string_view text, std::size_t max_columns) {
  // Zero has to leave here, because `max_columns - 1` below would wrap to a huge number.
  if (max_columns == 0) return {};
  if (term::text_width(text) <= max_columns) return std::string(text);
  std::string out;
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = 0;
    const term::Glyph glyph = term::next_glyph(text, at, next);
    // A double-width glyph that would cross the limit is dropped whole. With 4 columns, two such
    // glyphs reach 2 and then 4, which is over 3, so the result is one glyph and the ellipsis, 3
    // columns in all.
    if (width + static_cast<std::size_t>(glyph.width) > max_columns - 1) break;
    out.append(glyph.bytes);
    width += static_cast<std::size_t>(glyph.width);
    at = next;
  }
  return out + "…";
}

std::string tui_format_size(std::uint64_t bytes) { return scaled(bytes); }
std::string tui_format_speed(std::uint64_t bytes_per_second) { return scaled(bytes_per_second) + "/s"; }

// Divides the bytes still to send by the current speed, dropping fractions of a second. 10,000
// bytes left at 100 per second gives 100 s, shown as 01:40; 3725 s takes the hour form, 1:02:05.
std::string tui_format_time_left(const proto::TransferProgress& p) {
  // The first test prevents a division by zero, the second an unsigned subtraction below zero. A
  // total of zero also ends here.
  if (p.speed_bps == 0 || p.bytes_transferred >= p.total_bytes) return "—";
  const std::uint64_t s = (p.total_bytes - p.bytes_transferred) / p.speed_bps;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// The bar and the percentage follow `bytes_confirmed`, while the time left follows
// `bytes_transferred`, so the ETA can already be a dash while the bar is still filling. At width
// 80 with half confirmed, the bar has 46 cells, 23 of them filled.
Line tui_draw_progress_bar(const proto::TransferProgress& p, std::size_t width) {
  // A total of zero counts as no progress instead of dividing by it. The cap at 1.0 keeps `filled`
  // from exceeding `cells` when more is confirmed than the total says.
  double fraction = p.total_bytes == 0 ? 0.0
                                       : std::min(1.0, static_cast<double>(p.bytes_confirmed) /
                                                           static_cast<double>(p.total_bytes));
  std::size_t cells = width > 34 ? width - 34 : 0;
  // A narrow area still gets 8 cells, and from width 82 upward the bar stays at 48.
  cells = std::clamp<std::size_t>(cells, 8, 48);
  // Rounding to the nearest cell means a full bar is no proof of completion: 48 cells at 99
  // percent give 47.52, which fills all 48.
  const auto filled = static_cast<std::size_t>(std::llround(static_cast<double>(cells) * fraction));
  std::string bar;
  for (std::size_t i = 0; i < filled; ++i) bar += "█";
  for (std::size_t i = filled; i < cells; ++i) bar += "░";
  const std::string percent = fmt::format(" {:>3}%", std::llround(fraction * 100.0));
  return Line{{Span{"  ", {}}, span(bar, colors::kCyan), span(percent, colors::kWhite),
               span("  " + tui_format_speed(p.speed_bps) + "  ETA " + tui_format_time_left(p),
                    colors::kDarkGrey)}};
}

// The colour tells the group of the state: yellow for waiting or paused, cyan for work under way,
// green for success, red for an end without success, grey for idle.
Label tui_state_label(const proto::TransferState& state, Language language) {
  using K = proto::TransferState::Kind;
  const auto text = [&](std::string_view key) { return i18n::i18n_text(language, key); };
  switch (state.kind) {
    case K::Idle: return {text("tui.state.idle"), colors::kDarkGrey};
    case K::Offering: return {text("tui.state.offering"), colors::kYellow};
    case K::WaitingForAccept: return {text("tui.state.waiting"), colors::kYellow};
    case K::KeyExchanging: return {text("tui.state.handshake"), colors::kCyan};
    case K::Transferring: return {text("tui.state.transferring"), colors::kCyan};
    case K::Paused: return {text("tui.state.paused"), colors::kYellow};
    case K::Verifying: return {text("tui.state.verifying"), colors::kCyan};
    case K::Completed: return {text("tui.state.completed"), colors::kGreen};
    case K::Failed:
      // This is the one state whose text takes an argument, the failure message, so it goes
      // through the translating call instead of the plain lookup.
      return {i18n::i18n_translate(language, "tui.state.failed",
                                   {MessageArg::text("error", state.failed_message)}),
              colors::kRed};
    case K::Rejected: return {text("tui.state.rejected"), colors::kRed};
    case K::Cancelled: return {text("tui.state.cancelled"), colors::kRed};
  }
  // Reached when `kind` holds a value outside the cases above; it is then shown as idle.
  return {text("tui.state.idle"), colors::kDarkGrey};
}

// The comparison is exact, so a source spelled in any other way, the empty one included, gets the
// grey unknown badge.
Label tui_badge_label(std::string_view source, Language language) {
  if (source == "local") return {i18n::i18n_text(language, "tui.badge.lan"), colors::kGreen};
  if (source == "remote") return {i18n::i18n_text(language, "tui.badge.remote"), colors::kMagenta};
  if (source == "both") return {i18n::i18n_text(language, "tui.badge.both"), colors::kCyan};
  return {i18n::i18n_text(language, "tui.badge.unknown"), colors::kDarkGrey};
}

// A missing platform and an unrecognised one share the same fallback icon.
std::string tui_platform_icon(const std::optional<std::string>& platform) {
  if (!platform) return "💻";
  if (*platform == "ios") return "📱";
  if (*platform == "android") return "🤖";
  if (*platform == "windows") return "🪟";
  if (*platform == "linux") return "🐧";
  if (*platform == "macos") return "";
  return "💻";
}

// Each device is one list item of two lines: icon, name and badges above, addresses below. A list
// index therefore counts devices, not screen lines.
std::vector<term::ListItem> tui_device_rows(const std::vector<proto::IpcDevice>& devices,
                                            Language language, std::size_t width) {
  std::vector<term::ListItem> rows;
  for (const auto& device : devices) {
    Line first{{Span{tui_platform_icon(device.platform) + " ", {}},
                span(tui_truncate(device.display_name, std::min<std::size_t>(width, 24)), colors::kWhite, true)}};
    if (device.own_device) first.spans.push_back(span(i18n::i18n_text(language, "tui.devices.thisAccount"), colors::kBlue));
    const Label badge = tui_badge_label(device.source, language);
    first.spans.push_back(span("  [" + badge.text + "]", badge.color));
    std::string addresses;
    // The separator goes in front of an address only once something has been collected, so there
    // is none at either end.
    for (const auto& address : device.addresses) addresses += (addresses.empty() ? "" : ", ") + address;
    // The four-space indent is taken off the width first; at width 4 or less the address text is
    // empty.
    Line second{{span("    " + tui_truncate(addresses, width > 4 ? width - 4 : 0), colors::kDarkGrey)}};
    rows.push_back({{first, second}});
  }
  return rows;
}

// The language goes unused because the status is shown as the service's own word, untranslated.
std::vector<term::ListItem> tui_history_rows(const std::vector<proto::TransferHistoryEntry>& entries,
                                             Language, std::size_t width) {
  std::vector<term::ListItem> rows;
  for (const auto& entry : entries) {
    // Yellow remains for a status that matches none of the words below.
    Color status_color = colors::kYellow;
    if (entry.status == "completed") status_color = colors::kGreen;
    if (entry.status == "failed" || entry.status == "rejected" || entry.status == "cancelled")
      status_color = colors::kRed;
    // A direction other than "incoming" is drawn with the upward arrow.
    Line line{{span(entry.direction == "incoming" ? "⬇ " : "⬆ ", colors::kGrey),
               span(tui_truncate(tui_display_file_name(entry.file_name), std::min<std::size_t>(width, 30)),
                    colors::kWhite),
               span("  " + tui_format_size(entry.file_size), colors::kDarkGrey),
               span("  " + entry.peer_name, colors::kGrey),
               span("  [" + entry.status + "]", status_color)}};
    rows.push_back({{line}});
  }
  return rows;
}

// Rows follow the map's key order, not the order in which the transfers began. Each item is two
// lines, the name with its state and then the bar.
std::vector<term::ListItem> tui_transfer_rows(const std::map<proto::Uuid, ActiveTransfer>& transfers,
                                              Language language, std::size_t width) {
  std::vector<term::ListItem> rows;
  for (const auto& [id, transfer] : transfers) {
    const Label state = tui_state_label(transfer.progress.state, language);
    Line first{{span(tui_truncate(transfer.name, std::min<std::size_t>(width, 40)), colors::kWhite),
                span("  " + state.text, state.color)}};
    rows.push_back({{first, tui_draw_progress_bar(transfer.progress, width > 2 ? width - 2 : 0)}});
  }
  return rows;
}

std::vector<term::ListItem> tui_contact_rows(const std::vector<proto::Contact>& contacts, Language language) {
  std::vector<term::ListItem> rows;
  for (const auto& contact : contacts) {
    Line line{{span(cli::pad_right(contact.email, 32), colors::kWhite),
               contact.auto_trust ? span(i18n::i18n_text(language, "tui.contacts.autoTrust"), colors::kGreen)
                                  : span(i18n::i18n_text(language, "tui.contacts.manual"), colors::kDarkGrey)}};
    rows.push_back({{line}});
  }
  return rows;
}

// Names are padded to 22 columns so the platforms line up; a longer name is kept whole and pushes
// its platform to the right.
std::vector<term::ListItem> tui_linked_device_rows(const std::vector<proto::ServerDevice>& devices, Language) {
  std::vector<term::ListItem> rows;
  for (const auto& device : devices) {
    // An empty platform string is passed on as no value, which the icon lookup answers with its
    // fallback.
    Line line{{Span{"  " + tui_platform_icon(device.platform.empty() ? std::nullopt : std::optional<std::string>(device.platform)) + " ", {}},
               span(pad_columns(device.display_name, 22), colors::kWhite),
               span(device.platform, colors::kDarkGrey)}};
    rows.push_back({{line}});
  }
  return rows;
}

std::vector<term::ListItem> tui_settings_rows(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<term::ListItem> rows;
  for (const auto& [label, value] : pairs)
    rows.push_back({{Line{{span(pad_columns(label, 18), colors::kGrey), span(value, colors::kWhite)}}}});
  return rows;
}

// A directory is marked by a trailing slash as well as by colour. The slash is added for display
// and is not part of the candidate's name.
std::vector<term::ListItem> tui_suggestion_rows(const std::vector<PathCandidate>& candidates) {
  std::vector<term::ListItem> rows;
  for (const auto& c : candidates)
    rows.push_back({{Line{{c.is_dir ? span(c.name + "/", colors::kCyan) : span(c.name, colors::kWhite)}}}});
  return rows;
}

// Appends three spans to the caller's line: the key, its translated hint and a dot. Repeated calls
// build up the whole hint bar, and the last hint is followed by a dot too.
void tui_key_hint(Line& line, Language language, std::string_view key_label, std::string_view hint_key) {
  line.spans.push_back(span(" " + std::string(key_label), colors::kCyan, true));
  line.spans.push_back(span(" " + i18n::i18n_text(language, hint_key) + " ", colors::kGrey));
  line.spans.push_back(span("·", colors::kDarkGrey));
}

// The number in a title is its position plus one, so the order of kKeys has to agree with the
// digit keys: the account tab is fourth and the key 4 opens it.
std::vector<std::string> tui_tab_titles(Language language) {
  static constexpr const char* kKeys[] = {"tui.tab.devices", "tui.tab.transfers", "tui.tab.contacts",
                                          "tui.tab.account", "tui.tab.settings"};
  std::vector<std::string> titles;
  // The bound is written out, so it has to change together with kKeys.
  for (std::size_t i = 0; i < 5; ++i)
    titles.push_back(fmt::format(" {} {} ", i + 1, i18n::i18n_text(language, kKeys[i])));
  return titles;
}

// Each line of the source is wrapped separately, and a blank one is kept as an empty string:
// "a\n\nb" gives three entries. Empty text gives a single empty entry.
std::vector<std::string> tui_wrap_text(std::string_view text) {
  constexpr std::size_t kWidth = 58;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view source = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    // Words at Unicode white space, runs counting once.
    std::vector<std::string> words;
    std::string word;
    for (std::size_t at = 0; at < source.size();) {
      std::size_t length = 0;
      const char32_t c = term::decode_code_point(source, at, length);
      // A character is white space if trimming leaves nothing of it. U+FFFD, the replacement
      // character, is held to be part of a word.
      const bool space = proto::trim_unicode_whitespace(source.substr(at, length)).empty() && c != 0xFFFD;
      if (space) {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has no guaranteed content, so it is emptied before the next word.
        word.clear();
      } else {
        word.append(source.substr(at, length));
      }
      // The loop ends only because the decoder reports a length above zero.
      at += length;
    }
    if (!word.empty()) words.push_back(std::move(word));
    std::string line;
    // The joining space counts toward the limit: a 50-column line takes a 7-column word, making
    // 58, but an 8-column word starts a new line.
    for (const auto& w : words) {
      if (line.empty()) {
        line = w;
      } else if (term::text_width(line) + 1 + term::text_width(w) <= kWidth) {
        line += " " + w;
      } else {
        out.push_back(std::move(line));
        line = w;
      }
    }
    out.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    // After a trailing newline `start` equals the text's size, which `substr` accepts, giving one
    // last empty line.
    start = end + 1;
  }
  return out;
}

}  // namespace orb::tui
