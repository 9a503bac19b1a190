// The label file with any content: the label taken from it is one a file manager can
// hold (a file name for the script, a name in Thunar's actions), and Thunar's file
// written with it reads back with that same name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orb/gui/file_manager/fm_entries.h"
#include "orb/gui/file_manager/thunar_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui::file_manager;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string label = safe_entry_label(input, "Send with Veltrino");
  if (label.empty() || label.front() == '.' || label.find('/') != std::string::npos ||
      label.find('\0') != std::string::npos) {
    std::abort();
  }
  auto written = thunar_with_action("", "/opt/veltrino", label);
  if (!written) return 0;
  auto found = thunar_find_action(*written);
  if (!found || !*found || (*found)->name != label) std::abort();
  return 0;
}
