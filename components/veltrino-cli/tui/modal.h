// The terminal UI's pop-ups and their one-line text field. The queue `modals` of
// TuiApp shows its front pop-up, which takes every key and paste; pop-ups are appended
// at the back, except the pairing words, which go to the front. A TextInput counts its
// cursor in characters, can mask its text, recall earlier entries (Up and Down) and
// offer file-system paths (Tab).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orb/proto/uuid.h"
#include "orb/term/key_decoder.h"

namespace orb::tui {

struct PathCandidate {
  std::string name;
  bool is_dir = false;
  bool operator==(const PathCandidate&) const = default;
};

struct PathSuggestions {
  std::string prefix;
  std::vector<PathCandidate> candidates;  // at least two, sorted by name
  std::size_t selected = 0;
  bool operator==(const PathSuggestions&) const = default;
};

struct TextInput {
  std::string text;
  std::size_t cursor = 0;  // in characters
  bool masked = false;
  bool path_suggestions = false;
  std::vector<std::string> history;  // oldest first
  std::optional<std::size_t> history_position;
  std::string saved_text;
  std::optional<PathSuggestions> suggestions;
  bool operator==(const TextInput&) const = default;
};

void tui_input_insert_char(TextInput& input, char32_t character);
void tui_input_backspace(TextInput& input);
void tui_input_delete(TextInput& input);
void tui_input_handle_key(TextInput& input, const term::KeyEvent& key);
void tui_input_history_older(TextInput& input);
void tui_input_history_newer(TextInput& input);
// Lists the directory of the text's last "/" (HOME for a leading "~"), as Tab does.
void tui_input_suggest(TextInput& input);
void tui_modal_select_next(TextInput& input);
void tui_modal_select_previous(TextInput& input);
void tui_input_accept_suggestion(TextInput& input);
void tui_input_close_suggestions(TextInput& input);
void tui_input_cursor_to_end(TextInput& input);
std::size_t tui_input_cursor_column(const TextInput& input);

enum class InputPurpose : std::uint8_t { SendFile, SendText, JoinPin, ContactEmail, DeviceName, SaveDir };

struct ConfirmAction {
  enum class Kind : std::uint8_t { Quit, SignOut, ClearHistory, RemoveContact, CancelTransfer, AddContact };
  Kind kind = Kind::Quit;
  proto::Uuid id;
  bool operator==(const ConfirmAction&) const = default;
};

struct FormField {
  std::string label;
  TextInput input;
  bool operator==(const FormField&) const = default;
};

namespace modal {
struct Input {
  TextInput input;
  std::string title;
  std::string prompt;
  InputPurpose purpose = InputPurpose::SendFile;
  proto::Uuid target;
  bool operator==(const Input&) const = default;
};
struct Form {
  std::string title;
  std::vector<FormField> fields;
  std::optional<std::string> error;
  std::size_t focus = 0;
  bool register_account = false;
  bool operator==(const Form&) const = default;
};
struct Confirm {
  std::string title;
  std::string message;
  ConfirmAction action;
  bool operator==(const Confirm&) const = default;
};
struct SasWords {
  std::vector<std::string> words;
  proto::Uuid peer_device_id;
  bool operator==(const SasWords&) const = default;
};
struct IncomingOffer {
  std::string file_name;
  std::string sender_name;
  proto::Uuid transfer_id;
  std::uint64_t file_size = 0;
  bool operator==(const IncomingOffer&) const = default;
};
struct TextReceived {
  std::string sender_name;
  std::string text;
  bool operator==(const TextReceived&) const = default;
};
struct Info {
  std::string title;
  std::vector<std::string> lines;
  bool operator==(const Info&) const = default;
};
struct Failure {
  std::string title;
  std::string body;
  std::optional<std::string> advice;
  bool operator==(const Failure&) const = default;
};
struct Help {
  bool operator==(const Help&) const = default;
};
}  // namespace modal

using Modal = std::variant<modal::Input, modal::Form, modal::Confirm, modal::SasWords,
                           modal::IncomingOffer, modal::TextReceived, modal::Info,
                           modal::Failure, modal::Help>;

}  // namespace orb::tui
