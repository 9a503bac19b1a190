// The terminal's input bytes as key presses, pastes and focus changes. Bytes come in
// reads of any size; a sequence split across reads is held until it is whole, so a
// paste (between the bracketed-paste markers) is always one event whatever the reads.
//
// What the bytes mean: UTF-8 characters; CSI and SS3 keys with their modifiers; Shift+Tab
// as BackTab; a key behind an Esc as that key with Alt; C0 bytes as Control and a
// letter (the terminal is raw, so 0x03 is "c" with Control, not a signal), except the
// few that name keys (Enter, Tab, Backspace, Null). An Esc that nothing follows within
// 50 ms is the Esc key. Sequences this decoder does not know (mouse reports, private
// modes, ...) are dropped whole, never typed as characters; invalid UTF-8 is dropped.
//
// Pure: the caller passes the time of each read and asks for what the time alone
// completes (`expire`) once `deadline` passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orb::term {

enum class KeyCode : std::uint8_t {
  Char,
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  Function,
  Null,
  Esc,
};

namespace modifier {
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kControl = 4;
}  // namespace modifier

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t character = 0;       // for KeyCode::Char
  std::uint8_t function = 0;    // 1..12 for KeyCode::Function
  std::uint8_t modifiers = 0;   // modifier bits
  KeyKind kind = KeyKind::Press;

  bool has(std::uint8_t bit) const { return (modifiers & bit) != 0; }
  bool operator==(const KeyEvent&) const = default;
};

struct PasteEvent {
  std::string text;  // valid UTF-8; line ends as "\n"
  bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
  bool gained = false;
  bool operator==(const FocusEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent, FocusEvent>;

KeyEvent key(KeyCode code, std::uint8_t modifiers = 0);
KeyEvent char_key(char32_t character, std::uint8_t modifiers = 0);

class KeyDecoder {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kEscapeWait{50};
  // Pasted bytes beyond this are dropped (the paste still ends at its end marker).
  static constexpr std::size_t kMaxPasteBytes = 1 << 20;

  // What these bytes complete; first whatever the time alone completed before them.
  std::vector<InputEvent> feed(std::string_view bytes, time_point now);
  // What the time alone completes: a lone Esc, or an unfinished sequence given up.
  std::vector<InputEvent> expire(time_point now);
  // When `expire` next has something to do, if anything waits.
  std::optional<time_point> deadline() const;

 private:
  void parse(std::vector<InputEvent>& out);
  void parse_paste(std::vector<InputEvent>& out);

  std::string pending_;
  std::optional<time_point> pending_since_;
  bool in_paste_ = false;
  bool discarding_ = false;  // inside an overlong sequence, up to its final byte
  std::string paste_;
};

}  // namespace orb::term
