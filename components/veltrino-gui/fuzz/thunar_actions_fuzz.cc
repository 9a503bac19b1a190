// Thunar's actions file with any content: an edit either refuses the file or gives a
// file that reads back with our action exactly once, every action of the user's still
// there; removing ours again leaves none of ours.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orb/gui/file_manager/thunar_actions.h"

namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui::file_manager;
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto edited = thunar_with_action(input, "/opt/it's/veltrino", "Send with Veltrino");
  if (!edited) return 0;
  auto found = thunar_find_action(*edited);
  if (!found || !*found || (*found)->command != "'/opt/it'\\''s/veltrino' --send %F") std::abort();
  if (count(*edited, "<action>") < count(input, "<action>")) std::abort();
  auto removed = thunar_without_action(*edited);
  if (!removed) std::abort();
  auto gone = thunar_find_action(*removed);
  if (!gone || *gone) std::abort();
  return 0;
}
