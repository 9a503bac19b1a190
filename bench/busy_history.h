// The transfer history of a busy device, written into share.db of a data directory
// before a share module opens it: 100 finished transfers, as many as the history
// request lists, with the peers, sizes, save paths, transports and the failure texts of
// the ones that failed, so a history reply is as long as it gets. A store that cannot be
// opened or written ends the benchmark: its figures would measure an empty list.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orb/share/store/history_store.h"

namespace orb::bench {

inline constexpr int kBusyHistoryRows = 100;

inline void seed_busy_history(const std::filesystem::path& data_dir) {
  auto store = share::history_store_open(data_dir);
  if (!store) {
    std::fprintf(stderr, "cannot open share.db: %s\n", store.error().display().c_str());
    std::exit(1);
  }
  for (int n = 0; n < kBusyHistoryRows; ++n) {
    const std::string number = std::to_string(n);
    share::HistoryRow row;
    row.id = "00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
    row.direction = n % 2 == 0 ? "outgoing" : "incoming";
    row.peer_device_id = "6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f" + std::to_string(10 + n % 8);
    row.peer_name = "Workstation " + std::to_string(n % 8);
    row.file_name = "holiday-photo-" + number + ".jpg";
    row.file_size = 3'500'000ULL + 1000ULL * static_cast<unsigned>(n);
    row.status = n % 10 == 9 ? "failed" : "completed";
    row.bytes_transferred = row.status == "failed" ? row.file_size / 2 : row.file_size;
    row.started_at = 1'700'000'000ULL + 60ULL * static_cast<unsigned>(n);
    row.completed_at = row.started_at + 4;
    if (row.direction == "incoming") row.save_path = "/home/user/Downloads/" + row.file_name;
    row.transport = n % 3 == 0 ? "tcp" : "quic";
    if (row.status == "failed") {
      row.error_code = "transfer.connection_lost";
      row.diagnosis_json =
          R"({"summary":"The other device stopped answering","blame":"network",)"
          R"("actions":["Keep both devices awake and on the same network"]})";
    }
    if (auto inserted = share::history_insert(*store, row); !inserted) {
      std::fprintf(stderr, "cannot write share.db: %s\n", inserted.error().display().c_str());
      std::exit(1);
    }
  }
}

}  // namespace orb::bench
