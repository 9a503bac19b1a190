// The report's exact JSON and the errors' texts, which the page reads as they are.
#include "orb/gui/file_manager/fm_records.h"

#include <gtest/gtest.h>

namespace orb::gui::file_manager {
namespace {

TEST(FmRecords, ReportsAreWrittenCompactWithEveryMemberInItsOrder) {
  // The three flags stand in the order can_install, can_remove, running. Here they are false,
  // true, true: the entry is there, so it can be removed but not added, and the file manager is
  // running. As they are all plain bools, swapping two would still compile.
  FileManagerStatus explorer{FileManagerKind::Explorer, FileManagerState::installed(FileManagerScope::User),
                             false, true, true, "win10"};
  FileManagerStatus thunar{FileManagerKind::Thunar, FileManagerState::not_installed(), true, false, false,
                           std::nullopt};
  // The package name holds quotes and a backslash to show the escaping: kio "5" \x has to come out
  // as kio \"5\" \\x.
  FileManagerStatus dolphin{FileManagerKind::Dolphin, FileManagerState::needs_package(R"(kio "5" \x)"), true,
                            false, true, std::nullopt};
  FileManagerStatus nautilus{FileManagerKind::Nautilus, FileManagerState::installed(FileManagerScope::System),
                             false, false, false, "extension"};
  // A missing primary or variant is written as null and an empty list as [], so no member is ever
  // left out at those levels. Inside the state it is different: scope appears only with installed,
  // and package only with needs_package.
  const std::pair<FileManagerReport, const char*> rows[] = {
      {{}, R"({"primary":null,"managers":[]})"},
      {{FileManagerKind::Explorer, {explorer}},
       R"({"primary":"explorer","managers":[{"kind":"explorer","state":{"state":"installed","scope":"user"},)"
       R"("can_install":false,"can_remove":true,"running":true,"variant":"win10"}]})"},
      {{std::nullopt, {thunar, dolphin}},
       R"({"primary":null,"managers":[{"kind":"thunar","state":{"state":"not_installed"},"can_install":true,)"
       R"("can_remove":false,"running":false,"variant":null},{"kind":"dolphin","state":{"state":"needs_package",)"
       R"("package":"kio \"5\" \\x"},"can_install":true,"can_remove":false,"running":true,"variant":null}]})"},
      {{FileManagerKind::Nautilus, {nautilus}},
       R"({"primary":"nautilus","managers":[{"kind":"nautilus","state":{"state":"installed","scope":"system"},)"
       R"("can_install":false,"can_remove":false,"running":false,"variant":"extension"}]})"},
  };
  // The texts are compared as strings, not as parsed JSON, so a changed order of members or an
  // added blank fails too.
  for (const auto& [report, text] : rows) EXPECT_EQ(serialize_file_manager_report(report), text);
}

TEST(FmRecords, ErrorsReadAsTheirDisplayTexts) {
  // File and registry errors put a prefix before their detail, and other gives its detail alone.
  // The remaining kinds carry no detail and have a fixed text; move-to-applications is a bare
  // word, not a sentence.
  const std::pair<FileManagerError, const char*> rows[] = {
      {FileManagerError::file("no home directory"), "file error: no home directory"},
      {FileManagerError::unsupported(), "this file manager is not supported here"},
      {FileManagerError::package_owned(),
       "installed with the Veltrino package; it is removed when the app is uninstalled"},
      {FileManagerError::other("cannot read Thunar's actions in /x (bad)"), "cannot read Thunar's actions in /x (bad)"},
      {{FileManagerError::Kind::MoveToApplications, {}}, "move-to-applications"},
      {{FileManagerError::Kind::Registry, "write Software\\Veltrino: error 5"},
       "registry error: write Software\\Veltrino: error 5"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(file_manager_error_message(error), text);
}

}  // namespace
}  // namespace orb::gui::file_manager
