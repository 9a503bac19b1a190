// The file manager's menu item for a selection of 10,000 files: the module's
// get_file_items (paths, label file, the item) and the argument runs it would start,
// against a bare loop that only asks each file for its path, in the same run. The ratio
// is what the module adds over the least any extension must do.
#include <benchmark/benchmark.h>

#include <vector>

#include "orb/fm/send_runs.h"
#include "support/module_host.h"

namespace {

constexpr int kFiles = 10000;

std::vector<GObject*>& infos() {
  static std::vector<GObject*> files = [] {
    std::vector<GObject*> made;
    for (int i = 0; i < kFiles; ++i) {
      made.push_back(orb::fm::test::file_info(("file:///home/u/Pictures/holiday%20" + std::to_string(i) + ".jpg").c_str()));
    }
    return made;
  }();
  return files;
}

void BM_BarePathLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (GObject* info : infos()) {
      GFile* location = nautilus_file_info_get_location(NAUTILUS_FILE_INFO(info));
      char* path = g_file_get_path(location);
      bytes += path ? std::char_traits<char>::length(path) : 0;
      g_free(path);
      g_object_unref(location);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ModuleItemsAndArgv(benchmark::State& state) {
  static NautilusMenuProvider* provider = orb::fm::test::load_menu_provider(FM_MODULE_PATH);
  if (!provider) {
    state.SkipWithError("the module did not load");
    return;
  }
  GList* files = nullptr;
  for (GObject* info : infos()) files = g_list_prepend(files, info);
  files = g_list_reverse(files);
  for (auto _ : state) {
    GList* items = nautilus_menu_provider_get_file_items(provider, files);
    auto* paths = items ? static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(items->data), "veltrino-paths"))
                        : nullptr;
    if (paths) benchmark::DoNotOptimize(orb::fm::send_argument_runs("/usr/lib/veltrino/current/veltrino", *paths));
    g_list_free_full(items, g_object_unref);
  }
  g_list_free(files);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_BarePathLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleItemsAndArgv)->Unit(benchmark::kMicrosecond);

}  // namespace
