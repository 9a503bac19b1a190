/*
 * Sends commands through a CommandRouter and checks who may call what, and what the caller is
 * told. Commands that start with "plugin:" go through the access table, which weighs the window's
 * label and the page's origin, before a plugin sees them; others go straight to the program's
 * handler. A handler that returns false has not replied, and the router then answers "not found".
 * The last two tests look at the access table and its label patterns directly.
 */
#include "orb/gui/windows/command_router.h"

#include <gtest/gtest.h>

#include "orb/gui/windows/acl.h"
#include "support/recording_reply.h"

namespace orb::gui::windows {
namespace {

using gui::test::recorded_call;
using gui::test::ReplyRecord;

// Serves one command of one plugin and records what reached it.
class EchoPlugin final : public Plugin {
 public:
  // Receives the bare command name, without the "plugin:window|" prefix. Replying with the
  // arguments lets the envelope show that they arrived unchanged.
  bool handle(std::string_view command, CommandCall& call) override {
    if (command != "set_size") return false;
    reached.push_back(call.window_label);
    call.reply.ok(call.args);
    return true;
  }
  std::vector<std::string> reached;
};

// What one routed command left behind, copied out because the router and its handlers end with
// route().
struct Routed {
  std::string envelope;
  std::vector<std::string> plugin_saw;
  std::vector<std::string> app_saw;
};

// Builds a new router for each command, so nothing carries over between cases. One plugin,
// "window", is registered, and the program's handler knows only get_setting.
Routed route(const std::string& command, const std::string& label, bool local_origin = true) {
  CommandRouter router;
  EchoPlugin window;
  router.add_plugin("window", window);
  std::vector<std::string> app_saw;
  router.set_app_commands([&](CommandCall& call) {
    // Noted before the name is checked, so commands that the handler turns down are recorded too.
    app_saw.push_back(call.command);
    if (call.command != "get_setting") return false;
    call.reply.ok("value");
    return true;
  });
  auto record = std::make_shared<ReplyRecord>();
  CommandCall call = recorded_call(command, label, record, {{"width", 400}});
  call.local_origin = local_origin;
  router.route(std::move(call));
  // Each command gets exactly one reply, whether it is served, refused or unknown.
  EXPECT_EQ(record->sends, 1) << command;
  return {record->envelope.value_or(""), window.reached, app_saw};
}

TEST(CommandRouter, PluginCommandsAreCheckedAndProgramCommandsAreNot) {
  struct Case {
    std::string command;
    std::string label;
    std::string envelope;
  };
  // The two error texts tell how far a command came. "plugin:window|close" and "plugin:menu|new"
  // pass the access check and then find no one to serve them, so their text has the bare name; a
  // refusal has the full one. A lone "plugin:" still counts as a plugin command and is refused.
  // get_setting is answered even for a label that no pattern covers.
  for (const Case& c : std::vector<Case>{
           {"plugin:window|set_size", "main", R"({"ok":{"width":400}})"},
           {"plugin:window|set_size", "transfer-popup-x", R"({"ok":{"width":400}})"},
           {"plugin:window|set_size", "transfer-popup-", R"({"ok":{"width":400}})"},
           {"plugin:window|set_size", "tray-popover", R"({"ok":{"width":400}})"},
           {"plugin:window|set_size", "transfer-popup",
            R"({"err":"Command plugin:window|set_size not allowed by ACL"})"},
           {"plugin:window|set_size", "mainx", R"({"err":"Command plugin:window|set_size not allowed by ACL"})"},
           {"plugin:window|set_title", "transfer-popup-x",
            R"({"err":"Command plugin:window|set_title not allowed by ACL"})"},
           {"plugin:dialog|message", "main", R"({"err":"Command plugin:dialog|message not allowed by ACL"})"},
           {"plugin:dialog|ask", "main", R"({"err":"Command plugin:dialog|ask not allowed by ACL"})"},
           {"plugin:updater|check", "main", R"({"err":"Command plugin:updater|check not allowed by ACL"})"},
           {"plugin:shell|execute", "main", R"({"err":"Command plugin:shell|execute not allowed by ACL"})"},
           {"plugin:window|close", "main", R"({"err":"Command close not found"})"},
           {"plugin:menu|new", "tray-popover", R"({"err":"Command new not found"})"},
           {"plugin:", "main", R"({"err":"Command plugin: not allowed by ACL"})"},
           {"get_setting", "transfer-popup", R"({"ok":"value"})"},
           {"get_setting", "anything", R"({"ok":"value"})"},
           {"get_roster_status", "main", R"({"err":"Command get_roster_status not found"})"},
       }) {
    EXPECT_EQ(route(c.command, c.label).envelope, c.envelope) << c.command << " in " << c.label;
  }
}

TEST(CommandRouter, ARefusedCommandReachesNoHandler) {
  const Routed refused = route("plugin:window|set_size", "transfer-popup");
  EXPECT_TRUE(refused.plugin_saw.empty());
  EXPECT_TRUE(refused.app_saw.empty());
  // The same command and label are allowed with a local origin, so here the origin alone causes
  // the refusal.
  const Routed remote = route("plugin:window|set_size", "main", false);
  EXPECT_EQ(remote.envelope, R"({"err":"Command plugin:window|set_size not allowed by ACL"})");
  EXPECT_TRUE(remote.plugin_saw.empty());
}

TEST(Acl, TheTableHoldsEachGrantOnce) {
  // A set drops repeats, so it is as large as the list only when no command is listed twice.
  std::set<std::string_view> unique(acl_commands().begin(), acl_commands().end());
  EXPECT_EQ(unique.size(), acl_commands().size());
  for (std::string_view command : {"plugin:app|shell_version", "plugin:autostart|enable",
                                   "plugin:webview|set_webview_focus", "plugin:window|start_dragging",
                                   "plugin:dialog|save", "plugin:shell|open"}) {
    EXPECT_TRUE(unique.contains(command)) << command;
  }
}

TEST(Acl, WindowPatternsMatchWholeLabels) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  // Without a star the whole label must be equal, case included. A star may stand for nothing, so
  // "transfer-popup-*" takes "transfer-popup-" but not "transfer-popup", which lacks the dash. In
  // "axxbyyc" the stars of "a*b*c" take "xx" and "yy"; "axxbyy" fails because no "c" ends it.
  for (const Case& c : {Case{"main", "main", true}, Case{"main", "main2", false},
                        Case{"main", "Main", false}, Case{"transfer-popup-*", "transfer-popup-", true},
                        Case{"transfer-popup-*", "transfer-popup-9f1c", true},
                        Case{"transfer-popup-*", "transfer-popup", false},
                        Case{"transfer-popup-*", "xtransfer-popup-1", false},
                        Case{"*-popover", "tray-popover", true}, Case{"a*b*c", "axxbyyc", true},
                        Case{"a*b*c", "axxbyy", false}}) {
    EXPECT_EQ(window_label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace orb::gui::windows
