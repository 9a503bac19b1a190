// Nautilus's side of the module for the tests and the bench: file infos that know only
// their location (all the module asks), and a type module whose load opens the module
// lazily and locally, makes it resident and lets it register its types, as Nautilus does.
#pragma once

#include <gio/gio.h>
#include <gmodule.h>

#include <string>

extern "C" {
#include <nautilus-extension.h>
}

namespace orb::fm::test {

// A file info that knows only its location, which is all the module asks of it.
struct TestFileInfo {
  GObject parent;
  GFile* location;
};
struct TestFileInfoClass {
  GObjectClass parent;
};

inline GFile* test_info_location(NautilusFileInfo* info) {
  return G_FILE(g_object_ref(reinterpret_cast<TestFileInfo*>(info)->location));
}

inline void test_info_interface(gpointer iface, gpointer) {
  static_cast<NautilusFileInfoInterface*>(iface)->get_location = &test_info_location;
}

inline GType test_info_type() {
  static GType type = 0;
  if (!type) {
    static const GTypeInfo info = {sizeof(TestFileInfoClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   sizeof(TestFileInfo),      0,       nullptr, nullptr};
    type = g_type_register_static(G_TYPE_OBJECT, "VeltrinoTestFileInfo", &info, static_cast<GTypeFlags>(0));
    static const GInterfaceInfo file_info = {&test_info_interface, nullptr, nullptr};
    g_type_add_interface_static(type, NAUTILUS_TYPE_FILE_INFO, &file_info);
  }
  return type;
}

inline GObject* file_info(const char* uri) {
  auto* info = static_cast<TestFileInfo*>(g_object_new(test_info_type(), nullptr));
  info->location = g_file_new_for_uri(uri);
  return G_OBJECT(info);
}

// The host's type module: its load opens the module and lets it register its types.
struct HostModule {
  GTypeModule parent;
};
struct HostModuleClass {
  GTypeModuleClass parent;
};
inline std::string module_to_load;
inline void (*list_types)(const GType**, int*) = nullptr;

inline gboolean host_load(GTypeModule* module) {
  GModule* library = g_module_open(module_to_load.c_str(), static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (!library) return FALSE;
  void (*initialize)(GTypeModule*) = nullptr;
  if (!g_module_symbol(library, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&initialize)) ||
      !g_module_symbol(library, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&list_types))) {
    return FALSE;
  }
  g_module_make_resident(library);
  initialize(module);
  return TRUE;
}
inline void host_unload(GTypeModule*) {}
inline void host_class_init(gpointer klass, gpointer) {
  static_cast<GTypeModuleClass*>(klass)->load = &host_load;
  static_cast<GTypeModuleClass*>(klass)->unload = &host_unload;
}

// The module's menu provider, loaded from `path` once per process; null when it fails.
inline NautilusMenuProvider* load_menu_provider(const std::string& path) {
  module_to_load = path;
  static const GTypeInfo info = {sizeof(HostModuleClass), nullptr, nullptr, &host_class_init, nullptr, nullptr,
                                 sizeof(HostModule),      0,       nullptr, nullptr};
  const GType host = g_type_register_static(G_TYPE_TYPE_MODULE, "VeltrinoTestHostModule", &info,
                                            static_cast<GTypeFlags>(0));
  GTypeModule* module = G_TYPE_MODULE(g_object_new(host, nullptr));
  if (!g_type_module_use(module)) return nullptr;
  const GType* types = nullptr;
  int count = 0;
  list_types(&types, &count);
  if (count != 1) return nullptr;
  return NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
}

}  // namespace orb::fm::test
