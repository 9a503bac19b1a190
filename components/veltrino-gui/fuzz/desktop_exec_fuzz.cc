// The Exec reader with any line, and the writer's round trip with any path: a path
// written by the quoting rules always reads back whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "orb/gui/file_manager/entry_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui::file_manager;
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)desktop_exec_split(input);
  // Paths hold no NUL and the reader splits on blanks only outside quotes.
  if (input.find('\0') != std::string::npos) return 0;
  const std::string line = desktop_string_value(desktop_exec_argument(input) + " --send %F");
  auto split = desktop_exec_split(line);
  if (!split || *split != std::vector<std::string>{input, "--send", "%F"}) std::abort();
  return 0;
}
