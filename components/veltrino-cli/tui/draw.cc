/*
 * Paints one frame of the terminal UI from TuiApp. tui_draw cuts the screen into rows for the
 * header, an optional banner, the tabs, the body and the footer, and paints the front pop-up last
 * so that it covers them. Drawing sends no requests, and the one thing it writes back to the state
 * is the scroll offset of the list on show, which is why tui_draw takes the app as non-const.
 * Lists share one look through selection_list, and pop-ups get their box and rows from one helper
 * in tui_draw_modal.
 */
#include "draw.h"

#include <fmt/format.h>

#include "events.h"
#include "orb/i18n/i18n.h"
#include "orb/term/width.h"
#include "rows.h"
#include "text_util.h"

namespace orb::tui {
namespace {

namespace colors = term::colors;
using i18n::MessageArg;
using term::Constraint;
using term::Direction;
using term::Fill;
using term::Length;
using term::Min;
using term::Rect;

std::string tr(Language language, std::string_view key) { return i18n::i18n_text(language, key); }
std::string count_text(Language language, std::string_view key, std::size_t count) {
  return i18n::i18n_translate(language, key, {MessageArg::number("count", static_cast<std::int64_t>(count))});
}

Span styled(std::string text, Color color, bool bold = false) {
  Style style = term::fg(color);
  style.bold = bold;
  return Span{std::move(text), style};
}

term::ListState view_state(const ListView& view) { return term::ListState{view.selected, view.offset}; }
// Only the offset comes back from the widget's state, so drawing can scroll a list but never
// change which row is selected.
void store_offset(ListView& view, const term::ListState& state) { view.offset = state.offset; }

// The shared look of selected rows. Callers add a block, or replace the highlight where they need
// another one.
term::List selection_list(std::vector<term::ListItem> items) {
  term::List list;
  list.items = std::move(items);
  list.highlight_symbol = "▌ ";
  list.highlight_style.bg = kSelectionBackground;
  list.highlight_style.bold = true;
  return list;
}

void draw_list(term::Frame& frame, Rect area, std::string title, std::vector<term::ListItem> items,
               ListView& view) {
  term::List list = selection_list(std::move(items));
  list.block = tui_body_block(std::move(title));
  // The widget works on a copy of the view. Keeping its offset for the next frame lets a long list
  // stay where it was scrolled to instead of starting from the top again.
  term::ListState state = view_state(view);
  list.render(frame.buffer, area, state);
  store_offset(view, state);
}

void tui_placeholder(term::Frame& frame, const term::Block& block, std::string text, Rect area) {
  block.render(frame.buffer, area);
  // Serves the common case of one line: the two fills share the spare height and leave the text in
  // the middle row.
  const auto rows = term::split(term::Block::inner(area), Direction::Vertical, {Fill(1), Length(1), Fill(1)});
  // A placeholder may hold a line break ("Not signed in." and its keys): each line centred.
  term::Text lines;
  std::size_t start = 0;
  // Runs once per line: "a\nb" gives two lines, text without a break gives one, and a break at the
  // very end gives an empty last line.
  for (;;) {
    const std::size_t end = text.find('\n', start);
    Line line(text.substr(start, end == std::string::npos ? std::string::npos : end - start), term::fg(colors::kDarkGrey));
    line.alignment = term::Alignment::Center;
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Rect middle = rows[1];
  // Several lines need a taller middle, so the split is made again. With 10 rows inside and 2
  // lines, 4 rows stay free above and 4 below.
  if (lines.size() > 1) {
    const auto inner = term::Block::inner(area);
    // Limited to the rows there are, so more lines than fit do not ask for a middle taller than
    // the box.
    const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(lines.size(), inner.height));
    middle = term::split(inner, Direction::Vertical, {Fill(1), Length(height), Fill(1)})[1];
  }
  term::Paragraph{lines, {}, term::Wrap::None}.render(frame.buffer, middle);
}

void draw_header(term::Frame& frame, const TuiApp& app, Rect area) {
  Line line;
  Style product = term::fg(colors::kBlack).with_bg(colors::kCyan);
  product.bold = true;
  line.spans.push_back(Span{" veltrino ", product});
  line.spans.push_back(Span{"  ", {}});
  line.spans.push_back(styled(app.display_name, colors::kWhite, true));
  std::optional<Label> label;
  // Staleness is tested first because connectivity is only what the last reply said; after a
  // silent spell an old "online" would mislead.
  if (tui_data_stale(app)) {
    label = Label{tr(app.language, "tui.conn.stale"), colors::kRed};
  } else if (app.connectivity == "online") {
    label = Label{tr(app.language, "tui.conn.online"), colors::kGreen};
  } else if (app.connectivity == "connecting") {
    label = Label{tr(app.language, "tui.conn.connecting"), colors::kYellow};
  } else if (app.connectivity == "server_unreachable") {
    label = Label{tr(app.language, "tui.conn.serverUnreachable"), colors::kYellow};
  } else if (!app.connectivity.empty()) {
    label = Label{app.connectivity, colors::kYellow};
  }
  if (label) {
    line.spans.push_back(styled("  ·  ", colors::kDarkGrey));
    line.spans.push_back(styled(label->text, label->color));
  }
  if (app.network_ssid) line.spans.push_back(styled("  ·  " + *app.network_ssid, colors::kDarkGrey));
  term::Paragraph{{line}, {}, term::Wrap::None}.render(frame.buffer, area);
}

void draw_body(term::Frame& frame, TuiApp& app, Rect area) {
  const Language language = app.language;
  // The width inside the two borders, given to the row builders that lay out columns. Without the
  // check, an area narrower than 2 would wrap to a huge number.
  const std::size_t inner_width = area.width > 2 ? area.width - 2u : 0u;
  switch (app.tab) {
    case Tab::Devices: {
      const std::string title = count_text(language, "tui.body.devices", app.devices.size());
      // Each list tab handles its empty case before drawing. The title with its count of 0 still
      // appears, now around the placeholder.
      if (app.devices.empty())
        return tui_placeholder(frame, tui_body_block(title), tr(language, "tui.placeholder.devices"), area);
      return draw_list(frame, area, title, tui_device_rows(app.devices, language, inner_width), app.devices_view);
    }
    case Tab::Transfers: {
      // History and active transfers share this tab but have separate views, so switching between
      // them keeps both selections.
      if (app.show_history) {
        const std::string title = count_text(language, "tui.body.historyTransfers", app.history.size());
        if (app.history.empty())
          return tui_placeholder(frame, tui_body_block(title), tr(language, "tui.placeholder.history"), area);
        return draw_list(frame, area, title, tui_history_rows(app.history, language, inner_width), app.history_view);
      }
      const std::string title = count_text(language, "tui.body.activeTransfers", app.transfers.size());
      if (app.transfers.empty())
        return tui_placeholder(frame, tui_body_block(title), tr(language, "tui.placeholder.activeTransfers"), area);
      return draw_list(frame, area, title, tui_transfer_rows(app.transfers, language, inner_width), app.transfers_view);
    }
    case Tab::Contacts: {
      const std::string title = count_text(language, "tui.body.contacts", app.contacts.size());
      // Comes before the test for an empty list, so someone signed out is told to sign in even if
      // contacts from earlier are still held.
      if (!app.signed_in)
        return tui_placeholder(frame, tui_body_block(title), tr(language, "tui.placeholder.contactsSignIn"), area);
      if (app.contacts.empty())
        return tui_placeholder(frame, tui_body_block(title), tr(language, "tui.placeholder.contactsEmpty"), area);
      return draw_list(frame, area, title, tui_contact_rows(app.contacts, language), app.contacts_view);
    }
    case Tab::Account: {
      const std::string title = tr(language, "tui.body.account");
      if (!app.signed_in)
        return tui_placeholder(frame, tui_body_block(title), tr(language, "tui.placeholder.accountSignedOut"), area);
      const term::Block block = tui_body_block(title);
      // The frame is drawn here by hand because two things go inside it: two fixed lines about the
      // account, and the linked devices in the rest. The list below therefore gets no block of its
      // own.
      block.render(frame.buffer, area);
      const auto parts = term::split(term::Block::inner(area), Direction::Vertical, {Length(2), Min(1)});
      term::Text text{Line{{styled(tr(language, "tui.account.signedInAs"), colors::kGrey),
                            styled(app.account_email.value_or(""), colors::kGreen, true)}},
                      Line{{styled(tr(language, "tui.account.linkedDevices"), colors::kGrey)}}};
      term::Paragraph{text, {}, term::Wrap::None}.render(frame.buffer, parts[0]);
      if (app.linked_devices.empty()) {
        term::Paragraph{{Line(tr(language, "tui.account.none"), term::fg(colors::kDarkGrey))}, {}, term::Wrap::None}
            .render(frame.buffer, parts[1]);
        return;
      }
      term::List list = selection_list(tui_linked_device_rows(app.linked_devices, language));
      // Replaces the whole shared highlight, so the selected device is marked by bold text and the
      // symbol, without the background colour.
      list.highlight_style = Style{}.with_bold();
      term::ListState state = view_state(app.linked_devices_view);
      list.render(frame.buffer, parts[1], state);
      store_offset(app.linked_devices_view, state);
      return;
    }
    case Tab::Settings: {
      // The selected row in settings_view counts in this order, so code that acts on a settings
      // row must agree with it. An empty directory is shown as the default text, not as a blank.
      const auto rows = tui_settings_rows(
          {{tr(language, "tui.settings.deviceName"), app.display_name},
           {tr(language, "tui.settings.saveDir"),
            app.save_dir.empty() ? tr(language, "tui.settings.saveDirDefault") : app.save_dir},
           {tr(language, "tui.settings.visibility"), app.visibility}});
      return draw_list(frame, area, tr(language, "tui.body.settings"), rows, app.settings_view);
    }
  }
}

void draw_footer(term::Frame& frame, const TuiApp& app, Rect area) {
  Line line;
  // A toast takes the whole line, so the key hints are gone until it expires.
  if (app.toast) {
    // Any level other than Info and Success is shown in red.
    const Color color = app.toast->level == ToastLevel::Info      ? colors::kCyan
                        : app.toast->level == ToastLevel::Success ? colors::kGreen
                                                                  : colors::kRed;
    line.spans = {styled(" ● ", color), styled(app.toast->text, color)};
  } else {
    const Language l = app.language;
    switch (app.tab) {
      case Tab::Devices:
        tui_key_hint(line, l, "s", "tui.hint.send");
        tui_key_hint(line, l, "t", "tui.hint.text");
        tui_key_hint(line, l, "p/P", "tui.hint.pin");
        break;
      case Tab::Transfers:
        tui_key_hint(line, l, "h/l", "tui.hint.activeHistory");
        // The key offered depends on which of the two lists is showing: clearing belongs to the
        // history, cancelling to the active transfers.
        if (app.show_history) {
          tui_key_hint(line, l, "x", "tui.hint.clear");
        } else {
          tui_key_hint(line, l, "c", "tui.hint.cancel");
        }
        break;
      case Tab::Contacts:
        tui_key_hint(line, l, "a", "tui.hint.add");
        tui_key_hint(line, l, "/", "tui.hint.search");
        tui_key_hint(line, l, "d", "tui.hint.remove");
        tui_key_hint(line, l, "space", "tui.hint.trust");
        break;
      case Tab::Account:
        // Signing out is offered only to someone signed in, signing in and registering only to
        // someone who is not.
        if (app.signed_in) {
          tui_key_hint(line, l, "o", "tui.hint.signOut");
        } else {
          tui_key_hint(line, l, "l", "tui.hint.signIn");
          tui_key_hint(line, l, "n", "tui.hint.register");
        }
        break;
      case Tab::Settings:
        tui_key_hint(line, l, "enter", "tui.hint.edit");
        break;
    }
    // These three follow whatever the tab added, so they are offered on every tab.
    tui_key_hint(line, l, "↹", "tui.hint.tab");
    tui_key_hint(line, l, "?", "tui.hint.help");
    tui_key_hint(line, l, "q", "tui.hint.quit");
  }
  term::Paragraph{{line}, {}, term::Wrap::None}.render(frame.buffer, area);
}

// Key and wording are passed separately: the callers give fixed letters such as y and n, and the
// translated text follows them. The keys thus stay the same in every language.
Line answer_hint(std::string_view yes, std::string yes_suffix, std::string_view no, std::string no_suffix) {
  Style green = term::fg(colors::kGreen);
  green.bold = true;
  Style red = term::fg(colors::kRed);
  red.bold = true;
  return Line{{Span{std::string(yes), green}, Span{std::move(yes_suffix), {}}, Span{std::string(no), red},
               Span{std::move(no_suffix), {}}}};
}

void paragraph(term::Frame& frame, Rect area, term::Text text, term::Wrap wrap = term::Wrap::None) {
  term::Paragraph{std::move(text), {}, wrap}.render(frame.buffer, area);
}

// Hides the content but not its length: one dot stands for each character that char_count finds,
// not for each byte.
std::string masked_text(const TextInput& input) {
  if (!input.masked) return input.text;
  std::string out;
  for (std::size_t i = 0; i < cli::char_count(input.text); ++i) out += "•";
  return out;
}

Line help_row(std::string_view key, std::string description) {
  // The padding to 16 lines up the descriptions; the longest key text in use, "Tab / Shift-Tab",
  // has 15 characters.
  return Line{{styled("  " + cli::pad_right(key, 16), colors::kWhite), styled(std::move(description), colors::kGrey)}};
}

// Places the list beside the input row so that it does not cover what is being typed: below if it
// fits, else above, else at the top of the area.
void draw_suggestions(term::Frame& frame, const PathSuggestions& suggestions, Rect text_row, Rect area) {
  const std::size_t count = suggestions.candidates.size();
  // Two rows go to the borders and at most 8 to candidates: 3 candidates give a height of 5, and
  // 20 give 10.
  const auto height = static_cast<std::uint16_t>(count < 8 ? count + 2 : 10);
  const auto width = static_cast<std::uint16_t>(std::min<std::uint16_t>(area.width, 44));
  std::uint16_t y = 0;
  // In an area ending at row 24 with a list 10 high, text in row 12 puts the list in rows 13 to
  // 22. Text in row 15 leaves too little room below, so the list goes to rows 5 to 14.
  if (text_row.y + height + 1 <= area.bottom()) {
    y = static_cast<std::uint16_t>(text_row.y + 1);
  } else if (text_row.y >= area.y + height) {
    y = static_cast<std::uint16_t>(text_row.y - height);
  } else {
    y = area.y;
  }
  std::uint16_t x = text_row.x;
  // Shifted left until the right edge fits: x 50 with width 44 in an area 80 wide becomes 36. The
  // width never exceeds that of the area, so x does not fall left of it.
  if (x + width > area.right()) x = static_cast<std::uint16_t>(area.right() - width);
  // Matters in the last case above, where the list may be taller than the area itself; drawing
  // must not leave the buffer.
  const Rect rect = Rect{x, y, width, height}.intersection(area);
  // Wipes the pop-up and body text already painted here, which would otherwise show through the
  // gaps.
  frame.buffer.clear(rect);
  term::List list;
  list.items = tui_suggestion_rows(suggestions.candidates);
  list.block = tui_modal_block(i18n::i18n_text(Language::English, "tui.modal.suggestions"));
  list.highlight_style.reverse = true;
  // The offset starts at 0 in each frame and is not kept, so the scroll position follows from the
  // selected candidate alone.
  term::ListState state{suggestions.selected, 0};
  list.render(frame.buffer, rect, state);
}

}  // namespace

term::Block tui_body_block(std::string title) {
  Style title_style = term::fg(colors::kCyan);
  title_style.bold = true;
  // The border is grey, so the body stays behind a pop-up, whose border from tui_modal_block is
  // cyan.
  return term::Block{Line{{Span{" " + title + " ", title_style}}}, term::fg(colors::kDarkGrey)};
}

term::Block tui_modal_block(std::string title) {
  Style title_style = term::fg(colors::kCyan);
  title_style.bold = true;
  return term::Block{Line{{Span{" " + title + " ", title_style}}}, term::fg(colors::kCyan)};
}

void tui_draw_modal(term::Frame& frame, const Modal& modal_value, Language language, Rect area) {
  // Centres a box, empties it, draws the frame and returns the rows inside. The clearing must come
  // before the frame, or the body would show through. The height includes the two border rows, so
  // 7 leaves 5 rows for content.
  const auto frame_of = [&](std::uint16_t width, std::uint16_t height, const term::Block& block,
                            std::vector<Constraint> rows) {
    const Rect rect = term::centered_rect(width, height, area);
    frame.buffer.clear(rect);
    block.render(frame.buffer, rect);
    return term::split(term::Block::inner(rect), Direction::Vertical, rows);
  };
  const Line close_hint{{styled(tr(language, "tui.hint.close"), colors::kDarkGrey)}};
  // Each branch is compiled only for its own kind of pop-up, so it can use fields the other kinds
  // do not have.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, modal::Input>) {
          // The third row is never written; it is the gap between the text and the hint.
          const auto rows = frame_of(60, 7, tui_modal_block(m.title), {Length(1), Length(1), Length(1), Length(1)});
          paragraph(frame, rows[0], {Line(m.prompt)});
          paragraph(frame, rows[1], {Line(masked_text(m.input), term::fg(colors::kWhite))});
          // An open suggestion list decides the hint first, then whether the field can complete
          // paths at all.
          const char* hint = m.input.suggestions      ? "tui.inputHint.completing"
                             : m.input.path_suggestions ? "tui.inputHint.path"
                                                        : "tui.inputHint.plain";
          paragraph(frame, rows[3], {Line(tr(language, hint), term::fg(colors::kDarkGrey))});
          // Added up in size_t and compared before it is narrowed, so long text cannot wrap to a
          // wrong column. In a row from 10 up to 68, column 67 gets a cursor and 68 does not.
          const std::size_t column = rows[1].x + tui_input_cursor_column(m.input);
          if (column < rows[1].right() || rows[1].width == 0)
            frame.cursor = term::CursorPosition{static_cast<std::uint16_t>(column), rows[1].y};
          // Painted last because it overlaps the pop-up, and given the whole area because it may
          // reach beyond the pop-up's box.
          if (m.input.suggestions) draw_suggestions(frame, *m.input.suggestions, rows[1], area);
        } else if constexpr (std::is_same_v<M, modal::Form>) {
          std::vector<Constraint> constraints;
          // Each field takes two rows, label and then text, so field i sits in rows 2i and 2i + 1.
          // The drawing below depends on this order.
          for (std::size_t i = 0; i < m.fields.size(); ++i) {
            constraints.push_back(Length(1));
            constraints.push_back(Length(1));
          }
          if (m.error) constraints.push_back(Length(1));
          constraints.push_back(Length(1));
          // Two rows per field, two borders, the hint and one spare; an error adds a row. Two
          // fields need 8 rows, or 9 with an error.
          const auto height = static_cast<std::uint16_t>(2 * m.fields.size() + 4 + (m.error ? 1 : 0));
          const auto rows = frame_of(56, height, tui_modal_block(m.title), constraints);
          for (std::size_t i = 0; i < m.fields.size(); ++i) {
            const bool focused = i == m.focus;
            Style label = term::fg(focused ? colors::kCyan : colors::kGrey);
            label.bold = focused;
            paragraph(frame, rows[2 * i], {Line(m.fields[i].label, label)});
            paragraph(frame, rows[2 * i + 1],
                      {Line(masked_text(m.fields[i].input), term::fg(focused ? colors::kWhite : colors::kGrey))});
            // The screen has one cursor, so only the field with the focus may set it.
            if (focused)
              frame.cursor = term::CursorPosition{
                  static_cast<std::uint16_t>(rows[2 * i + 1].x + tui_input_cursor_column(m.fields[i].input)),
                  rows[2 * i + 1].y};
          }
          // The first row after the fields. With two fields an error takes row 4 and pushes the
          // hint to row 5; without one the hint is in row 4. This must match the order in which
          // the constraints were added.
          std::size_t next = 2 * m.fields.size();
          if (m.error) paragraph(frame, rows[next++], {Line(*m.error, term::fg(colors::kRed))});
          paragraph(frame, rows[next], {Line(tr(language, "tui.formHint"), term::fg(colors::kDarkGrey))});
        } else if constexpr (std::is_same_v<M, modal::Confirm>) {
          // Of the 4 rows inside, the message gets what the fixed rows leave, which is 2; longer
          // messages wrap into these. The second entry stays blank as a gap.
          const auto rows = frame_of(54, 6, tui_modal_block(m.title), {Min(1), Length(1), Length(1)});
          paragraph(frame, rows[0], {Line(m.message)}, term::Wrap::Trim);
          paragraph(frame, rows[2], {answer_hint("y", tr(language, "tui.confirm.confirmSuffix"), "n",
                                                 tr(language, "tui.confirm.cancelSuffix"))});
        } else if constexpr (std::is_same_v<M, modal::SasWords>) {
          const auto rows = frame_of(58, 9, tui_modal_block(tr(language, "tui.modal.pinSasTitle")),
                                     {Min(1), Length(1), Length(1), Length(1), Length(1)});
          paragraph(frame, rows[0], {Line(tr(language, "tui.modal.pinSasMsg"))}, term::Wrap::Trim);
          std::string words;
          // The space goes before each word but the first, giving "apple river stone". The words
          // are shown exactly as they came, since the user compares them with the other device.
          for (const auto& w : m.words) words += (words.empty() ? "" : " ") + w;
          Line words_line{{styled(words, colors::kCyan, true)}};
          words_line.alignment = term::Alignment::Center;
          paragraph(frame, rows[2], {words_line});
          paragraph(frame, rows[4], {answer_hint("y", tr(language, "tui.pinSas.matchSuffix"), "n",
                                                 tr(language, "tui.pinSas.mismatchSuffix"))});
        } else if constexpr (std::is_same_v<M, modal::IncomingOffer>) {
          Style title = term::fg(colors::kYellow);
          title.bold = true;
          // Built here because tui_modal_block is always cyan; the yellow sets a request from
          // another device apart from pop-ups the user opened.
          const term::Block block{Line{{Span{tr(language, "tui.modal.incomingTitle"), title}}},
                                  term::fg(colors::kYellow)};
          const auto rows = frame_of(58, 8, block, {Length(1), Length(1), Length(1), Length(1), Length(1)});
          paragraph(frame, rows[0], {Line{{styled(tr(language, "tui.incoming.from"), colors::kGrey),
                                           styled(m.sender_name, colors::kWhite)}}});
          // The name was chosen by the sender, so it goes through tui_display_file_name first and
          // is not printed raw.
          paragraph(frame, rows[1], {Line{{styled(tr(language, "tui.incoming.file"), colors::kGrey),
                                           styled(tui_display_file_name(m.file_name), colors::kWhite)}}});
          paragraph(frame, rows[2], {Line{{styled(tr(language, "tui.incoming.size"), colors::kGrey),
                                           Span{tui_format_size(m.file_size), {}}}}});
          paragraph(frame, rows[4], {answer_hint("a", tr(language, "tui.incoming.acceptSuffix"), "r",
                                                 tr(language, "tui.incoming.rejectSuffix"))});
        } else if constexpr (std::is_same_v<M, modal::TextReceived>) {
          // The size is fixed whatever the text: of the 12 rows inside, 11 are for the message and
          // the last for the hint.
          const auto rows = frame_of(
              64, 14,
              tui_modal_block(i18n::i18n_translate(language, "tui.modal.textFrom", {MessageArg::text("sender", m.sender_name)})),
              {Min(1), Length(1)});
          paragraph(frame, rows[0], {Line(m.text)}, term::Wrap::Keep);
          paragraph(frame, rows[1], {close_hint});
        } else if constexpr (std::is_same_v<M, modal::Info>) {
          // The 4 extra rows are two borders, the hint and a gap: 3 lines give a height of 7, with
          // 4 rows for the text and 1 for the hint.
          const auto rows = frame_of(56, static_cast<std::uint16_t>(m.lines.size() + 4), tui_modal_block(m.title),
                                     {Min(1), Length(1)});
          term::Text text;
          for (const auto& l : m.lines) text.push_back(Line(l));
          paragraph(frame, rows[0], text);
          paragraph(frame, rows[1], {close_hint});
        } else if constexpr (std::is_same_v<M, modal::Failure>) {
          // Wrapped before the box is made, because its height depends on the number of lines. Two
          // lines of body, a blank and one of advice make 4 lines and a height of 8.
          std::vector<std::string> lines = tui_wrap_text(m.body);
          if (m.advice) {
            lines.push_back("");
            for (auto& l : tui_wrap_text(*m.advice)) lines.push_back(std::move(l));
          }
          const auto rows = frame_of(60, static_cast<std::uint16_t>(lines.size() + 4), tui_modal_block(m.title),
                                     {Min(1), Length(1)});
          term::Text text;
          for (const auto& l : lines) text.push_back(Line(l));
          paragraph(frame, rows[0], text);
          paragraph(frame, rows[1], {close_hint});
        } else if constexpr (std::is_same_v<M, modal::Help>) {
          // Leaves 20 rows inside for the 19 lines below, so one more line fits and a further one
          // needs a taller box.
          const auto rows = frame_of(64, 22, tui_modal_block(tr(language, "tui.help.title")), {Min(1)});
          const auto heading = [&](std::string_view key) { return Line{{styled(tr(language, key), colors::kCyan, true)}}; };
          term::Text text{heading("tui.help.global"),
                          help_row("Tab / Shift-Tab", tr(language, "tui.help.switchTab")),
                          help_row("1–5", tr(language, "tui.help.jumpToTab")),
                          help_row("j / k  ↑ / ↓", tr(language, "tui.help.moveSelection")),
                          help_row("g / G", tr(language, "tui.help.firstLast")),
                          help_row("r", tr(language, "tui.help.refresh")),
                          help_row("?", tr(language, "tui.help.toggleHelp")),
                          help_row("q / Ctrl-C", tr(language, "tui.hint.quit")),
                          help_row("Esc", tr(language, "tui.help.closePopup")),
                          heading("tui.tab.devices"),
                          help_row("s / Enter", tr(language, "tui.help.devicesRow")),
                          heading("tui.help.pathFields"),
                          help_row("Tab", tr(language, "tui.help.pathRow")),
                          heading("tui.tab.transfers"),
                          help_row("h / l", tr(language, "tui.help.transfersRow")),
                          heading("tui.tab.contacts"),
                          help_row("a", tr(language, "tui.help.contactsRow")),
                          heading("tui.help.accountSettings"),
                          help_row("l/n/o", tr(language, "tui.help.accountRow"))};
          paragraph(frame, rows[0], text, term::Wrap::Trim);
        }
      },
      modal_value);
}

void tui_draw(term::Frame& frame, TuiApp& app) {
  // Without a disconnect the banner row has height 0 but keeps its place, so the indexes below
  // hold in both cases. On a screen of 24 rows the body gets 21, or 20 with the banner.
  const auto rows = term::split(frame.area(), Direction::Vertical,
                                {Length(1), Length(app.disconnect_reason ? 1 : 0), Length(1), Min(3), Length(1)});
  draw_header(frame, app, rows[0]);
  if (app.disconnect_reason) {
    Style banner = term::fg(colors::kBlack).with_bg(colors::kRed);
    banner.bold = true;
    paragraph(frame, rows[1],
              {Line(i18n::i18n_translate(app.language, "tui.banner.disconnected",
                                         {MessageArg::text("reason", *app.disconnect_reason)}),
                    banner)});
  }
  term::Tabs tabs;
  for (const auto& title : tui_tab_titles(app.language)) tabs.titles.push_back(Line(title));
  // The tab's number is used as the position of its title, so tui_tab_titles must list the titles
  // in the order of the Tab values: Contacts, with value 2, is the third.
  tabs.selected = static_cast<std::size_t>(app.tab);
  tabs.style = term::fg(colors::kGrey);
  tabs.highlight_style = term::fg(colors::kBlack).with_bg(colors::kCyan).with_bold();
  tabs.render(frame.buffer, rows[2]);
  draw_body(frame, app, rows[3]);
  draw_footer(frame, app, rows[4]);
  if (!app.modals.empty()) {
    // Only the first pop-up in the queue is drawn; the others wait behind it until it is removed.
    const Modal front = app.modals.front();
    // Receives the whole screen, not the body's area, so the pop-up is centred on the screen and
    // may cover the header and footer.
    tui_draw_modal(frame, front, app.language, frame.area());
  }
}

}  // namespace orb::tui
