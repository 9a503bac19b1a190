// The module loaded as Nautilus loads it: opened lazily and locally, made resident, its
// types registered through a type module and its menu provider asked for the items of a
// selection of file infos of the test's own. Activating the item starts the recording
// `veltrino` that lies beside the module's copy.
#include <gio/gio.h>
#include <gmodule.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern "C" {
#include <nautilus-extension.h>
}

#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace {

// A file info that knows only its location, which is all the module asks of it.
struct TestFileInfo {
  GObject parent;
  GFile* location;
};
struct TestFileInfoClass {
  GObjectClass parent;
};

GFile* test_info_location(NautilusFileInfo* info) {
  return G_FILE(g_object_ref(reinterpret_cast<TestFileInfo*>(info)->location));
}

void test_info_interface(gpointer iface, gpointer) {
  static_cast<NautilusFileInfoInterface*>(iface)->get_location = &test_info_location;
}

GType test_info_type() {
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

GObject* file_info(const char* uri) {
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
std::string module_to_load;
void (*list_types)(const GType**, int*) = nullptr;

gboolean host_load(GTypeModule* module) {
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
void host_unload(GTypeModule*) {}
void host_class_init(gpointer klass, gpointer) {
  static_cast<GTypeModuleClass*>(klass)->load = &host_load;
  static_cast<GTypeModuleClass*>(klass)->unload = &host_unload;
}

class ModuleHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new orb::test::TempDir("veltrino-fm-host");
    module_to_load = (folder_->path() / "libveltrino-fm.so").string();
    std::filesystem::copy_file(FM_MODULE_PATH, module_to_load);
    static const GTypeInfo info = {sizeof(HostModuleClass), nullptr, nullptr, &host_class_init, nullptr, nullptr,
                                   sizeof(HostModule),      0,       nullptr, nullptr};
    const GType host = g_type_register_static(G_TYPE_TYPE_MODULE, "VeltrinoTestHostModule", &info,
                                              static_cast<GTypeFlags>(0));
    GTypeModule* module = G_TYPE_MODULE(g_object_new(host, nullptr));
    ASSERT_TRUE(g_type_module_use(module));
    const GType* types = nullptr;
    int count = 0;
    list_types(&types, &count);
    ASSERT_EQ(count, 1);
    provider_ = NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
  }

  static void TearDownTestSuite() {
    // The module stays loaded; only its copy on disk goes.
    delete folder_;
    folder_ = nullptr;
  }

  static std::vector<NautilusMenuItem*> items_for(std::vector<std::string> uris) {
    GList* files = nullptr;
    for (const auto& uri : uris) files = g_list_append(files, file_info(uri.c_str()));
    GList* items = nautilus_menu_provider_get_file_items(provider_, files);
    std::vector<NautilusMenuItem*> out;
    for (GList* node = items; node; node = node->next) out.push_back(NAUTILUS_MENU_ITEM(node->data));
    g_list_free(items);
    g_list_free_full(files, g_object_unref);
    return out;
  }

  static std::string property(NautilusMenuItem* item, const char* name) {
    gchar* value = nullptr;
    g_object_get(item, name, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
  }

  static inline orb::test::TempDir* folder_ = nullptr;
  static inline NautilusMenuProvider* provider_ = nullptr;
};

std::string uri_of(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text(uri);
  g_free(uri);
  return text;
}

TEST_F(ModuleHost, OneItemForLocalFilesNoneForRemoteOnesOrNone) {
  const auto base = folder_->path();
  const auto local = items_for({uri_of(base / "a b.txt"), uri_of(base / "ü&^.pdf"), uri_of(base / "dir")});
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(property(local[0], "name"), "Veltrino::send");
  for (auto* item : local) g_object_unref(item);
  EXPECT_TRUE(items_for({"sftp://host/a.txt"}).empty());
  EXPECT_TRUE(items_for({}).empty());
}

TEST_F(ModuleHost, ActivatingTheItemHandsThePathsToTheProgramBesideTheModule) {
  const auto base = folder_->path();
  const auto record = base / "argv";
  const auto program = base / "veltrino";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                         << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
  chmod(program.c_str(), 0755);
  const auto items = items_for({uri_of(base / "a b.txt"), "sftp://host/x", uri_of(base / "ü&^.pdf"),
                                uri_of(base / "dir")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(property(items[0], "icon"), "veltrino");
  nautilus_menu_item_activate(items[0]);
  const auto deadline = std::chrono::steady_clock::now() + orb::test::kProgramExitTimeout;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "--send\n" + (base / "a b.txt").string() + "\n" + (base / "ü&^.pdf").string() + "\n" +
                (base / "dir").string() + "\n");
  g_object_unref(items[0]);
  std::filesystem::remove(program);
}

TEST_F(ModuleHost, WithoutAProgramBesideItTheItemSaysSoOnStderrAndStartsNothing) {
  const auto base = folder_->path();
  std::filesystem::remove(base / "veltrino");
  const auto items = items_for({uri_of(base / "a b.txt")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(property(items[0], "icon"), "");
  const auto captured = base / "stderr";
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, STDERR_FILENO);
  nautilus_menu_item_activate(items[0]);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::ifstream in(captured);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "[Veltrino file-manager entry] veltrino is not next to this module; nothing to start\n");
  g_object_unref(items[0]);
}

}  // namespace
