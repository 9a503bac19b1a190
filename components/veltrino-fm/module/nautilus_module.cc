// The Nautilus extension: one menu provider whose item "Veltrino::send" appears when
// some selected item has a local path, titled by the desktop program's label file, and
// starts the `veltrino` that lies beside this module's real file with those paths.
// Nothing is shown on failure: the reason goes to the file manager's stderr.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>
// The module's three entry points are declared there without C linkage of their own.
extern "C" {
#include <nautilus-extension.h>
}

#include <cstdio>
#include <string>
#include <vector>

#include "orb/fm/menu_title.h"
#include "orb/fm/send_runs.h"

namespace {

GType provider_type = 0;

std::optional<std::string> environment(const std::string& name) {
  const char* value = g_getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> program_beside_module() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&program_beside_module), &info) || !info.dli_fname) return std::nullopt;
  return orb::fm::sibling_program(info.dli_fname);
}

void complain(const std::string& message) {
  std::fprintf(stderr, "%s%s\n", std::string(orb::fm::kStderrPrefix).c_str(), message.c_str());
}

void activate(NautilusMenuItem* item, gpointer) {
  auto* paths = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(item), "veltrino-paths"));
  if (!paths) return;
  auto program = program_beside_module();
  if (!program) {
    complain("veltrino is not next to this module; nothing to start");
    return;
  }
  for (const auto& run : orb::fm::send_argument_runs(program->string(), *paths)) {
    std::vector<char*> argv;
    for (const std::string& argument : run) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // No shell between the paths and the program; GLib reaps the child.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      complain("could not start " + program->string() + ": " + (error ? error->message : "unknown error"));
      g_clear_error(&error);
      return;
    }
  }
}

GList* get_file_items(NautilusMenuProvider*, GList* files) {
  auto paths = std::make_unique<std::vector<std::string>>();
  for (GList* node = files; node; node = node->next) {
    GFile* location = nautilus_file_info_get_location(NAUTILUS_FILE_INFO(node->data));
    if (!location) continue;
    if (char* path = g_file_get_path(location)) {
      paths->emplace_back(path);
      g_free(path);
    }
    g_object_unref(location);
  }
  if (paths->empty()) return nullptr;
  const auto label_path = orb::fm::menu_label_path(&environment);
  const std::string title = orb::fm::menu_title(label_path ? orb::fm::read_menu_label(*label_path) : std::nullopt,
                                                orb::fm::german_locale(&environment));
  const bool program_there = program_beside_module().has_value();
  NautilusMenuItem* item = nautilus_menu_item_new("Veltrino::send", title.c_str(), nullptr,
                                                  program_there ? "veltrino" : nullptr);
  g_object_set_data_full(G_OBJECT(item), "veltrino-paths", paths.release(),
                         [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
  g_signal_connect(item, "activate", G_CALLBACK(&activate), nullptr);
  return g_list_append(nullptr, item);
}

void provider_interface_init(gpointer iface, gpointer) {
  static_cast<NautilusMenuProviderInterface*>(iface)->get_file_items = &get_file_items;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  static const GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 sizeof(GObject),      0,       nullptr, nullptr};
  provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, "VeltrinoSendMenuProvider", &info,
                                              static_cast<GTypeFlags>(0));
  static const GInterfaceInfo menu = {&provider_interface_init, nullptr, nullptr};
  g_type_module_add_interface(module, provider_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu);
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
  static GType list[1];
  list[0] = provider_type;
  *types = list;
  *num_types = provider_type ? 1 : 0;
}

}  // extern "C"
