// The module loaded as Nautilus loads it (support/module_host.h) and its menu provider
// asked for the items of a selection of file infos of the test's own. Activating the
// item starts the recording `veltrino` that lies beside the module's copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/module_host.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace {

// Loads a copy of the module once for the whole suite and asks its menu provider for items. The
// copy sits in a temporary folder, so a test decides whether a `veltrino` program lies beside it.
// Folder and provider are shared, so a test that adds the program must also take it away.
class ModuleHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new orb::test::TempDir("veltrino-fm-host");
    const std::string module_to_load = (folder_->path() / "libveltrino-fm.so").string();
    std::filesystem::copy_file(FM_MODULE_PATH, module_to_load);
    // The loader registers a GType under a fixed name, so it belongs in the suite's setup and not
    // in a setup run for each test.
    provider_ = orb::fm::test::load_menu_provider(module_to_load);
    ASSERT_NE(provider_, nullptr);
  }

  static void TearDownTestSuite() {
    // The module stays loaded; only its copy on disk goes.
    delete folder_;
    folder_ = nullptr;
  }

  static std::vector<NautilusMenuItem*> items_for(std::vector<std::string> uris) {
    GList* files = nullptr;
    for (const auto& uri : uris) files = g_list_append(files, orb::fm::test::file_info(uri.c_str()));
    GList* items = nautilus_menu_provider_get_file_items(provider_, files);
    std::vector<NautilusMenuItem*> out;
    for (GList* node = items; node; node = node->next) out.push_back(NAUTILUS_MENU_ITEM(node->data));
    // Frees the list cells only: the caller owns a reference to each item and must unref it. The
    // file infos go on the next line, before any item is activated.
    g_list_free(items);
    g_list_free_full(files, g_object_unref);
    return out;
  }

  static std::string property(NautilusMenuItem* item, const char* name) {
    gchar* value = nullptr;
    g_object_get(item, name, &value, nullptr);
    // A null property reads as "", so callers cannot tell unset from empty.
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
  // None of these paths is created on disk; the file infos carry only locations.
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
  // The script writes one argument per line to a ".part" file and renames it when done, so the
  // record appears whole and the polling loop cannot read half of it.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                         << ".part' && mv '" << record.string() << ".part' '" << record.string() << "'\n";
  chmod(program.c_str(), 0755);
  // The remote file amid local ones does not suppress the item; it is just left out of the
  // recorded arguments.
  const auto items = items_for({uri_of(base / "a b.txt"), "sftp://host/x", uri_of(base / "ü&^.pdf"),
                                uri_of(base / "dir")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(property(items[0], "icon"), "veltrino");
  nautilus_menu_item_activate(items[0]);
  const auto deadline = std::chrono::steady_clock::now() + orb::test::kProgramExitTimeout;
  // On a timeout the record is missing, the stream below reads as empty, and the comparison fails.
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
  // Repeated here because a failed ASSERT in the test above returns before its own cleanup;
  // removing a missing file is no error.
  std::filesystem::remove(base / "veltrino");
  const auto items = items_for({uri_of(base / "a b.txt")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(property(items[0], "icon"), "");
  const auto captured = base / "stderr";
  // Flushed before the switch so that earlier output stays out of the capture, and again after
  // activation so that the message lands in the file before stderr is restored.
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
