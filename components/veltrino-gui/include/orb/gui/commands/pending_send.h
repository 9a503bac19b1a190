// The paths waiting for the front end: those of the program's own command line, plus
// those of later starts that arrive before the front end has asked. The first take
// closes the slot for the rest of the run; from then on later paths travel as the event
// "share-files". One mutex orders a later start against the take, so each path lands in
// exactly one of the two.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orb::gui::app {

class PendingSend {
 public:
  explicit PendingSend(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  // Appends and returns true while the slot is open; returns false once it is closed.
  bool append_if_open(const std::vector<std::string>& paths);
  // The list, closing the slot; an empty list when it was already closed.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::vector<std::string>> paths_;
};

}  // namespace orb::gui::app
