/*
 * Edits the text of Thunar's custom actions file to add, find or remove one action of our own, and
 * expands an action's command into arguments. The edits parse the text into a Document tree, check
 * its root, change the root's children and write the tree back, which carries the user's other
 * actions, comments and inner spacing along. An action counts as ours by the text of its unique-id
 * alone, so adding it again replaces it. Nothing here touches the disk: text comes in, and text or
 * a reason for failure goes out.
 */
#include "orb/gui/file_manager/thunar_actions.h"

#include <glib.h>

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "orb/gui/file_manager/entry_text.h"

namespace orb::gui::file_manager {
namespace {

// The file as a tree. Text keeps its blanks; comments and other raw markup are kept as
// they were written.
struct Raw {
  std::string markup;
};
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::variant<std::unique_ptr<Element>, std::string, Raw>> children;
};

struct Document {
  std::vector<std::variant<std::unique_ptr<Element>, std::string, Raw>> top;
  // Elements whose end tag is still to come, innermost last. The pointers stay good while the
  // vectors of children grow, since each Element lives on the heap behind its unique_ptr.
  std::vector<Element*> open;

  auto& children() { return open.empty() ? top : open.back()->children; }
};

void start_element(GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
                   gpointer data, GError**) {
  auto* doc = static_cast<Document*>(data);
  auto element = std::make_unique<Element>();
  element->name = name;
  for (int i = 0; names[i]; ++i) element->attributes.emplace_back(names[i], values[i]);
  // The pointer is taken before the move empties element. The push has to follow the insertion,
  // because children() must still name the parent when the element is attached.
  Element* raw = element.get();
  doc->children().emplace_back(std::move(element));
  doc->open.push_back(raw);
}

void end_element(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  static_cast<Document*>(data)->open.pop_back();
}

void text(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
  static_cast<Document*>(data)->children().emplace_back(std::string(text, length));
}

void passthrough(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
  static_cast<Document*>(data)->children().emplace_back(Raw{std::string(text, length)});
}

tl::expected<Document, std::string> parse(std::string_view input) {
  Document doc;
  GMarkupParser parser{&start_element, &end_element, &text, &passthrough, nullptr};
  // CDATA arrives through text() like other characters, so write() gives it back escaped and not
  // in its CDATA form. Comments and the XML declaration go to passthrough() and come back
  // unchanged.
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &doc, nullptr);
  GError* error = nullptr;
  // The second call runs only after a good parse, which keeps one error from being written over
  // another. It reports input that ended too early, such as an element left open.
  const bool parsed = g_markup_parse_context_parse(context, input.data(), static_cast<gssize>(input.size()), &error) &&
                      g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  if (!parsed) {
    std::string reason = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    return tl::unexpected(std::move(reason));
  }
  return doc;
}

std::string escaped(std::string_view text) {
  gchar* out = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string result(out);
  g_free(out);
  return result;
}

void write(const std::variant<std::unique_ptr<Element>, std::string, Raw>& node, std::string& out) {
  if (const auto* raw = std::get_if<Raw>(&node)) {
    out += raw->markup;
  } else if (const auto* chars = std::get_if<std::string>(&node)) {
    // The parser has already resolved entities, so text and attribute values must be escaped again
    // or a plain ampersand would break the markup.
    out += escaped(*chars);
  } else {
    const Element& element = *std::get<std::unique_ptr<Element>>(node);
    out += "<" + element.name;
    for (const auto& [name, value] : element.attributes) out += " " + name + "=\"" + escaped(value) + "\"";
    // An element without children takes the short form, whichever form it was read in.
    if (element.children.empty()) {
      out += "/>";
      return;
    }
    out += ">";
    for (const auto& child : element.children) write(child, out);
    out += "</" + element.name + ">";
  }
}

// Joins the text directly inside the element and leaves out nested elements and comments. A value
// split by a comment comes back in one piece.
std::string text_of(const Element& element) {
  std::string out;
  for (const auto& child : element.children) {
    if (const auto* chars = std::get_if<std::string>(&child)) out += *chars;
  }
  return out;
}

const Element* child_named(const Element& element, std::string_view name) {
  for (const auto& child : element.children) {
    if (const auto* node = std::get_if<std::unique_ptr<Element>>(&child); node && (*node)->name == name) {
      return node->get();
    }
  }
  return nullptr;
}

// The comparison is exact: with blanks around its id, an action is not taken for ours.
bool is_ours(const Element& element) {
  if (element.name != "action") return false;
  const Element* id = child_named(element, "unique-id");
  return id && text_of(*id) == kThunarUniqueId;
}

// The root element "actions", or the failure for a file that has another.
tl::expected<Element*, std::string> root_of(Document& doc) {
  for (auto& node : doc.top) {
    if (auto* element = std::get_if<std::unique_ptr<Element>>(&node)) {
      if ((*element)->name != "actions") return tl::unexpected("the root element is <" + (*element)->name + ">");
      return element->get();
    }
  }
  return tl::unexpected(std::string("no <actions> element"));
}

// The reader reports no blanks outside the root element: each top-level part goes on a
// line of its own.
std::string written(const Document& doc) {
  std::string out;
  for (const auto& node : doc.top) {
    if (std::holds_alternative<std::string>(node)) continue;
    write(node, out);
    out += '\n';
  }
  return out;
}

void drop_ours(Element& root) {
  auto& children = root.children;
  for (std::size_t i = 0; i < children.size();) {
    const auto* node = std::get_if<std::unique_ptr<Element>>(&children[i]);
    if (node && is_ours(**node)) {
      // i stays put after an erase, since the next child has moved into its place. Given newline,
      // ours, newline, other, the erase at 1 and the one for the blank text behind it leave
      // newline, other, and the loop goes on at 1 with other.
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
      // The line break that followed it goes too.
      if (i < children.size()) {
        if (auto* chars = std::get_if<std::string>(&children[i]); chars && chars->find_first_not_of(" \t\n") == std::string::npos) {
          children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    } else {
      ++i;
    }
  }
}

std::unique_ptr<Element> our_action(std::string_view program, std::string_view label) {
  auto action = std::make_unique<Element>();
  action->name = "action";
  // Puts each child on a new line behind two tabs. An empty value gives an element without
  // children, as for startup-notify, which write() turns into a short tag.
  auto add = [&](const char* name, std::string value = {}) {
    auto child = std::make_unique<Element>();
    child->name = name;
    if (!value.empty()) child->children.emplace_back(std::move(value));
    action->children.emplace_back(std::string("\n\t\t"));
    action->children.emplace_back(std::move(child));
  };
  add("icon", "veltrino");
  add("name", std::string(label));
  add("unique-id", std::string(kThunarUniqueId));
  // Thunar reads a percent sign as the start of one of its codes.
  std::string command;
  // Doubling comes before %F is appended, so only percent signs from the program's path are
  // doubled: a%b becomes a%%b, and thunar_command_argv turns that back into a%b.
  for (char c : shell_single_quoted(program)) command += c == '%' ? std::string("%%") : std::string(1, c);
  add("command", command + " --send %F");
  add("description", std::string(label));
  add("range", "*");
  add("patterns", "*");
  add("startup-notify");
  add("directories");
  for (const char* kind : {"audio-files", "image-files", "other-files", "text-files", "video-files"}) add(kind);
  action->children.emplace_back(std::string("\n"));
  return action;
}

}  // namespace

tl::expected<std::optional<ThunarAction>, std::string> thunar_find_action(std::string_view input) {
  auto doc = parse(input);
  if (!doc) return tl::unexpected(doc.error());
  auto root = root_of(*doc);
  if (!root) return tl::unexpected(root.error());
  // The first action of ours wins. A missing name or command element leaves that field at its
  // default and is not a failure.
  for (const auto& child : (*root)->children) {
    const auto* node = std::get_if<std::unique_ptr<Element>>(&child);
    if (!node || !is_ours(**node)) continue;
    ThunarAction action;
    if (const Element* name = child_named(**node, "name")) action.name = text_of(*name);
    if (const Element* command = child_named(**node, "command")) action.command = text_of(*command);
    return action;
  }
  return std::nullopt;
}

// Expands the percent codes, then splits the line by shell quoting rules without running a shell.
// Each file is quoted as it goes in, so that app --send %F with two files gives app, --send and
// one argument per file. The result is empty when GLib cannot split the line, for example because
// a quote is left open.
std::optional<std::vector<std::string>> thunar_command_argv(std::string_view command,
                                                            const std::vector<std::string>& files) {
  std::string line;
  for (std::size_t i = 0; i < command.size(); ++i) {
    // A percent sign at the very end has no code behind it and is kept as it is.
    if (command[i] != '%' || i + 1 == command.size()) {
      line += command[i];
      continue;
    }
    // The code is consumed whether it is known or not, so other codes vanish from the line, as
    // does %f when there are no files.
    const char code = command[++i];
    if (code == '%') {
      line += '%';
    } else if (code == 'f' && !files.empty()) {
      line += shell_single_quoted(files.front());
    } else if (code == 'F') {
      for (std::size_t f = 0; f < files.size(); ++f) line += (f ? " " : "") + shell_single_quoted(files[f]);
    }
  }
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> out(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  return out;
}

tl::expected<std::string, std::string> thunar_with_action(std::string_view input, std::string_view program,
                                                          std::string_view label) {
  // GMarkup refuses a blank document, so a minimal one takes its place. thunar_find_action and
  // thunar_without_action have no such step and report a failure for blank input.
  const bool fresh = input.find_first_not_of(" \t\r\n") == std::string_view::npos;
  auto doc = parse(fresh ? std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n")
                         : input);
  if (!doc) return tl::unexpected(doc.error());
  auto root = root_of(*doc);
  if (!root) return tl::unexpected(root.error());
  drop_ours(**root);
  auto& children = (*root)->children;
  // Ours goes last, on lines of its own as Thunar writes its actions.
  std::string tail;
  // The root's closing text moves behind the new action. For fresh input the children start as one
  // newline, which becomes tail, and end as newline, ours, newline. A file that holds just our
  // action on its own line ends the same way, since drop_ours leaves one newline.
  if (!children.empty()) {
    if (auto* chars = std::get_if<std::string>(&children.back())) {
      tail = std::move(*chars);
      children.pop_back();
    }
  }
  children.emplace_back(std::string("\n"));
  children.emplace_back(our_action(program, label));
  children.emplace_back(tail.empty() ? std::string("\n") : tail);
  return written(*doc);
}

// The text is written anew even when no action of ours was found, so CDATA or long empty tags may
// come back spelled differently.
tl::expected<std::string, std::string> thunar_without_action(std::string_view input) {
  auto doc = parse(input);
  if (!doc) return tl::unexpected(doc.error());
  auto root = root_of(*doc);
  if (!root) return tl::unexpected(root.error());
  drop_ours(**root);
  return written(*doc);
}

}  // namespace orb::gui::file_manager
