// The environment the entries are written for: the stable program path and the folders
// read from the variables, with the defaults for what is unset or not absolute.
#include "orb/gui/file_manager/fm_environment.h"

#include <gtest/gtest.h>

#include <map>

namespace orb::gui::file_manager {
namespace {

TEST(FmEnvironment, AProgramInsideTheUpdatersVersionsIsNamedByItsStableLink) {
  // The path changes only when exactly one folder lies between "versions" and the program:
  // versions/0.1.5/veltrino becomes current/veltrino. /opt/versions/veltrino has no such folder,
  // and versions-old is another name that merely begins alike, so both stay as they are.
  const std::pair<const char*, const char*> rows[] = {
      {"/usr/lib/veltrino/versions/0.1.5/veltrino", "/usr/lib/veltrino/current/veltrino"},
      {"/home/u/.local/lib/veltrino/versions/2/veltrino", "/home/u/.local/lib/veltrino/current/veltrino"},
      {"/usr/bin/veltrino", "/usr/bin/veltrino"},
      {"/opt/versions/veltrino", "/opt/versions/veltrino"},
      {"/opt/x/versions-old/1/veltrino", "/opt/x/versions-old/1/veltrino"},
  };
  for (const auto& [exe, stable] : rows) EXPECT_EQ(stable_program_path(exe), stable) << exe;
}

TEST(FmEnvironment, FoldersComeFromTheVariablesOrTheirDefaults) {
  struct Row {
    std::map<std::string, std::string> vars;
    const char* data_home;
    const char* config_home;
    std::vector<std::filesystem::path> path_dirs;
  };
  // The PATH "/a::/b:" has four parts, two of them empty, and gives just /a and /b. With no PATH
  // the list is empty. The last row has one folder variable that is relative and one that is set
  // but empty; both give way to the default under HOME.
  const Row rows[] = {
      {{{"HOME", "/h"}}, "/h/.local/share", "/h/.config", {}},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"PATH", "/a::/b:"}},
       "/d", "/c", {"/a", "/b"}},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}}, "/h/.local/share", "/h/.config", {}},
  };
  for (const Row& row : rows) {
    // Tells an unset variable, which gives no value, from one set to an empty text, so the probe
    // meets both cases.
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto found = row.vars.find(name);
      if (found == row.vars.end()) return std::nullopt;
      return found->second;
    };
    auto env = fm_environment_probe(lookup, "/usr/lib/veltrino/versions/1/veltrino",
                                    std::optional<std::filesystem::path>("/ext"));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->data_home, row.data_home);
    EXPECT_EQ(env->config_home, row.config_home);
    EXPECT_EQ(env->path_dirs, row.path_dirs);
    // The probe was given the path inside versions/1, so it has to put the program through the
    // same change as stable_program_path.
    EXPECT_EQ(env->program, "/usr/lib/veltrino/current/veltrino");
    EXPECT_EQ(env->extension_dir, std::filesystem::path("/ext"));
  }
}

}  // namespace
}  // namespace orb::gui::file_manager
