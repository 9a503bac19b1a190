/*
 * Renders the service's records as translated text for a terminal, or as JSON for programs. In the
 * text forms, names go through terminal_safe first and are padded afterwards, so columns are
 * measured on what is shown; the JSON forms keep raw values and leave escaping to
 * json_append_string. The functions share no state and return a string for the caller to print.
 * Tables and JSON end with a newline, a history line does not.
 */
#include "tables.h"

#include "orb/i18n/i18n.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_writer.h"
#include "orb/proto/record_reader.h"
#include "text_util.h"

namespace orb::cli {
namespace {
using i18n::MessageArg;
}

std::string cli_relative_time(std::int64_t paired_at, std::int64_t now, Language language) {
  // Both times are in seconds. The tests run from small to large, and integer division drops the
  // remainder: an age of 3599 gives 59 minutes, 7199 gives 1 hour, 86400 gives 1 day.
  const std::int64_t age = now - paired_at;
  // A pairing time later than now makes the age negative and also lands here, so no negative count
  // is shown.
  if (age <= 59) return i18n::i18n_text(language, "cli.time.justNow");
  if (age < 3600)
    return i18n::i18n_translate(language, "cli.time.minAgo",
                                {MessageArg::number("count", age / 60)});
  if (age < 86400)
    return i18n::i18n_translate(language, "cli.time.hourAgo",
                                {MessageArg::number("count", age / 3600)});
  return i18n::i18n_translate(language, "cli.time.dayAgo",
                              {MessageArg::number("count", age / 86400)});
}

std::string cli_paired_table_text(const std::vector<proto::IpcPairedDevice>& devices,
                                  std::int64_t now, Language language) {
  if (devices.empty()) return i18n::i18n_text(language, "cli.paired.none") + "\n";
  // The rule of 52 dashes spans the padded columns with their spaces, 20 + 1 + 12 + 1 = 34, and
  // leaves 18 for the last one. Change the widths here and in the rows below together.
  std::string out = pad_right(i18n::i18n_text(language, "cli.col.name"), 20) + " " +
                    pad_right(i18n::i18n_text(language, "cli.col.autoAccept"), 12) + " " +
                    i18n::i18n_text(language, "cli.col.paired") + "\n" + std::string(52, '-') +
                    "\n";
  for (const auto& device : devices) {
    // A name longer than 20 characters is not cut; it pushes the rest of its row to the right.
    out +=
        pad_right(terminal_safe(device.display_name), 20) + " " +
        pad_right(i18n::i18n_text(language, device.auto_accept ? "common.on" : "common.off"), 12) +
        " " + cli_relative_time(device.paired_at, now, language) + "\n";
  }
  return out;
}

std::string cli_linked_devices_text(const std::vector<proto::ServerDevice>& devices,
                                    Language language) {
  if (devices.empty()) return i18n::i18n_text(language, "cli.devices.noLinked") + "\n";
  // Here the rule is 20 + 1 + 11 dashes.
  std::string out = pad_right(i18n::i18n_text(language, "cli.col.name"), 20) + " " +
                    i18n::i18n_text(language, "cli.col.platform") + "\n" + std::string(32, '-') +
                    "\n";
  for (const auto& device : devices) {
    out += pad_right(terminal_safe(device.display_name), 20) + " " +
           terminal_safe(device.platform) + "\n";
  }
  return out;
}

std::string cli_contacts_text(const std::vector<proto::Contact>& contacts, bool json,
                              Language language) {
  // Tested before the empty case, so that an empty list in JSON is [] and not a translated
  // sentence.
  if (json) {
    std::string out = "[";
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      if (i) out += ",";
      // Keys and booleans are fixed text; the address may need escaping and is appended by the
      // JSON writer.
      out += std::string("{\"auto_trust\":") + (contacts[i].auto_trust ? "true" : "false") +
             ",\"email\":";
      proto::json_append_string(out, contacts[i].email);
      out += "}";
    }
    return out + "]\n";
  }
  if (contacts.empty()) return i18n::i18n_text(language, "cli.contacts.none") + "\n";
  std::string out = pad_right(i18n::i18n_text(language, "cli.col.email"), 38) + " " +
                    i18n::i18n_text(language, "cli.col.trust") + "\n" + std::string(48, '-') + "\n";
  for (const auto& contact : contacts) {
    out += pad_right(terminal_safe(contact.email), 38) + " " +
           i18n::i18n_text(language, contact.auto_trust ? "common.yes" : "common.no") + "\n";
  }
  return out;
}

std::string cli_history_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // The unit is chosen on the unrounded value. 1536 bytes give 1.5 KB, and 1048575 bytes, still
  // below the MB limit, round up to 1024.0 KB.
  constexpr double kKiB = 1024.0;
  const double value = static_cast<double>(bytes);
  if (value < kKiB * kKiB) return one_decimal(value / kKiB) + " KB";
  if (value < kKiB * kKiB * kKiB) return one_decimal(value / (kKiB * kKiB)) + " MB";
  return one_decimal(value / (kKiB * kKiB * kKiB)) + " GB";
}

std::string cli_offer_display_name(std::string_view file_name) {
  // Only exact matches are replaced. Other names come back unchanged, control characters included,
  // which is why cli_print_history passes the result through terminal_safe.
  if (file_name == ".veltrino-clipboard") return "Text";
  if (file_name == ".slatebox") return "Paste";
  return std::string(file_name);
}

std::string cli_print_history(const proto::TransferHistoryEntry& entry, Language language) {
  std::string line = "  " + terminal_safe(cli_offer_display_name(entry.file_name)) + " " +
                     (entry.direction == "incoming" ? "<-" : "->") + " " +
                     terminal_safe(entry.peer_name) + " (" + cli_history_size(entry.file_size) +
                     ") [" + entry.status + "]";
  // Without an error code the line ends at the status, even if a diagnosis is stored.
  if (entry.error_code) {
    std::optional<proto::Diagnosis> diagnosis;
    if (entry.diagnosis_json) {
      auto parsed = proto::record_from_whole_text<proto::Diagnosis>(*entry.diagnosis_json);
      // A diagnosis that does not parse leaves the optional empty, and the line falls back to the
      // bare code.
      if (parsed) diagnosis = std::move(*parsed);
    }
    if (diagnosis) {
      // The title is translated with its own parameters first, then placed as an argument in the
      // translated suffix.
      line += i18n::i18n_translate(
          language, "cli.history.failureSuffix",
          {MessageArg::text(
               "title", cli_translate_params(language, diagnosis->title_key, diagnosis->params)),
           MessageArg::text("code", *entry.error_code)});
    } else {
      line += " — " + *entry.error_code;
    }
  }
  return line;
}

std::string cli_countdown_text(std::uint64_t seconds) {
  // For 605 the remainder is "5", one digit, so a zero goes before it: 10:05. Hours are not split
  // off; 3600 gives 60:00.
  const std::string rest = std::to_string(seconds % 60);
  return std::to_string(seconds / 60) + ":" + (rest.size() < 2 ? "0" : "") + rest;
}

std::string cli_history_json(const std::vector<proto::TransferHistoryEntry>& entries) {
  std::string out = "{\"transfers\":[";
  // An absent value is written as null and its key stays, so each entry has the same keys and an
  // empty string remains distinct from a missing one.
  auto text = [&out](const std::optional<std::string>& value) {
    if (value)
      proto::json_append_string(out, *value);
    else
      out += "null";
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ",";
    out += "{\"completed_at\":" +
           (e.completed_at ? std::to_string(*e.completed_at) : std::string("null"));
    out += ",\"diagnosis_json\":";
    // Written as a JSON string, not as a nested object, so a reader has to parse it a second time.
    text(e.diagnosis_json);
    out += ",\"direction\":";
    proto::json_append_string(out, e.direction);
    out += ",\"error_code\":";
    text(e.error_code);
    out += ",\"file_name\":";
    // The stored name, without the substitution cli_offer_display_name makes for the history line.
    proto::json_append_string(out, e.file_name);
    out += ",\"file_size\":" + std::to_string(e.file_size);
    out += ",\"id\":";
    proto::json_append_string(out, e.id);
    out += ",\"peer_device_id\":";
    proto::json_append_string(out, e.peer_device_id);
    out += ",\"peer_name\":";
    proto::json_append_string(out, e.peer_name);
    out += ",\"save_path\":";
    text(e.save_path);
    out += ",\"started_at\":" + std::to_string(e.started_at);
    out += ",\"status\":";
    proto::json_append_string(out, e.status);
    out += ",\"text_content\":";
    text(e.text_content);
    out += ",\"transport\":";
    text(e.transport);
    out += "}";
  }
  return out + "]}\n";
}

}  // namespace orb::cli
