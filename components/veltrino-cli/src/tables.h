// The human forms of the service's lists: paired devices with the time since pairing,
// account devices, contacts, history lines with their sizes, and the contacts' JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orb/cli/output.h"
#include "orb/proto/ipc_records.h"
#include "orb/proto/transfer_records.h"

namespace orb::cli {

std::string cli_relative_time(std::int64_t paired_at, std::int64_t now, Language language);
std::string cli_paired_table_text(const std::vector<proto::IpcPairedDevice>& devices,
                                  std::int64_t now, Language language);
std::string cli_linked_devices_text(const std::vector<proto::ServerDevice>& devices,
                                    Language language);
std::string cli_contacts_text(const std::vector<proto::Contact>& contacts, bool json,
                              Language language);
// 1023 B, 1.0 KB, 1024.0 KB, 1.0 MB ... GB at most.
std::string cli_history_size(std::uint64_t bytes);
std::string cli_offer_display_name(std::string_view file_name);
std::string cli_print_history(const proto::TransferHistoryEntry& entry, Language language);
// Whole minutes, ":" and two digits of seconds: 600 is 10:00, 65 is 1:05.
std::string cli_countdown_text(std::uint64_t seconds);
std::string cli_history_json(const std::vector<proto::TransferHistoryEntry>& entries);

}  // namespace orb::cli
