/*
 * Turns a stream of input bytes into events through a buffer of bytes not yet understood,
 * pending_. feed first lets expire settle what has waited too long, then appends the new bytes and
 * runs parse, which takes one step at a time off the front of pending_. Each step comes from
 * parse_one, which splits off escape sequences and leaves the rest to parse_plain. Two flags take
 * parse off that path: in_paste_ sends the bytes to parse_paste, and discarding_ skips the
 * remainder of an overlong sequence. Time matters just for an unfinished start left in pending_,
 * whose age is kept in pending_since_.
 */
#include "orb/term/key_decoder.h"

#include <charconv>

#include "orb/proto/utf8.h"
#include "orb/term/width.h"

namespace orb::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longer CSI sequences are no key of ours: dropped up to their final byte.
constexpr std::size_t kMaxSequenceBytes = 32;

// One step of the parse: an event (or nothing, for a dropped sequence) and the bytes it
// used, or the news that the bytes so far are the start of something longer.
struct Step {
  enum class Kind { Done, Incomplete, PasteStart } kind = Kind::Done;
  std::optional<InputEvent> event;
  std::size_t used = 0;
};

Step done(std::optional<InputEvent> event, std::size_t used) {
  return {Step::Kind::Done, std::move(event), used};
}
Step incomplete() { return {Step::Kind::Incomplete, std::nullopt, 0}; }

bool is_final_byte(unsigned char b) { return b >= 0x40 && b <= 0x7E; }

// The parameter is one more than a sum of bits, so 1 or a missing value means no modifier. For
// example 6 gives 5, which is Shift (1) and Control (4). Higher bits are ignored.
std::uint8_t modifiers_from_parameter(int value) {
  if (value < 2) return 0;
  const int bits = value - 1;
  std::uint8_t out = 0;
  if (bits & 1) out |= modifier::kShift;
  if (bits & 2) out |= modifier::kAlt;
  if (bits & 4) out |= modifier::kControl;
  return out;
}

KeyEvent function_key(int number, std::uint8_t modifiers) {
  KeyEvent event = key(KeyCode::Function, modifiers);
  event.function = static_cast<std::uint8_t>(number);
  return event;
}

// A CSI sequence whose parameters hold only digits and ";".
std::optional<InputEvent> decode_csi(std::string_view parameters, char final) {
  std::vector<int> numbers;
  // The loop runs up to and including the size, so empty parameters, or a trailing ";", still
  // yield one empty entry.
  for (std::size_t at = 0; at <= parameters.size();) {
    const std::size_t end = std::min(parameters.find(';', at), parameters.size());
    const std::string_view part = parameters.substr(at, end - at);
    int value = 0;
    if (!part.empty()) {
      const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      // A number too large for an int fails here too, and the whole sequence then gives no event.
      if (ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
    }
    // An empty entry is stored as -1 so that number() can tell it from a typed 0 and use the
    // fallback.
    numbers.push_back(part.empty() ? -1 : value);
    at = end + 1;
  }
  const auto number = [&](std::size_t i, int fallback) {
    return i < numbers.size() && numbers[i] >= 0 ? numbers[i] : fallback;
  };
  // The modifier is the second parameter: "1;5" before 'A' gives 5 - 1 = 4, Up with Control.
  const std::uint8_t modifiers = modifiers_from_parameter(number(1, 1));
  switch (final) {
    case 'A': return key(KeyCode::Up, modifiers);
    case 'B': return key(KeyCode::Down, modifiers);
    case 'C': return key(KeyCode::Right, modifiers);
    case 'D': return key(KeyCode::Left, modifiers);
    case 'H': return key(KeyCode::Home, modifiers);
    case 'F': return key(KeyCode::End, modifiers);
    case 'P': return function_key(1, modifiers);
    case 'Q': return function_key(2, modifiers);
    case 'R': return function_key(3, modifiers);
    case 'S': return function_key(4, modifiers);
    case 'Z': return key(KeyCode::BackTab, static_cast<std::uint8_t>(modifiers | modifier::kShift));
    case 'I':
      if (parameters.empty()) return FocusEvent{true};
      return std::nullopt;
    case 'O':
      if (parameters.empty()) return FocusEvent{false};
      return std::nullopt;
    case '~':
      // The codes for function keys have gaps at 16 and 22, hence the three offsets: 15 - 10 is
      // F5, 17 - 11 is F6, 21 - 11 is F10 and 23 - 12 is F11.
      switch (number(0, -1)) {
        case 1: case 7: return key(KeyCode::Home, modifiers);
        case 2: return key(KeyCode::Insert, modifiers);
        case 3: return key(KeyCode::Delete, modifiers);
        case 4: case 8: return key(KeyCode::End, modifiers);
        case 5: return key(KeyCode::PageUp, modifiers);
        case 6: return key(KeyCode::PageDown, modifiers);
        case 11: case 12: case 13: case 14: case 15:
          return function_key(number(0, 0) - 10, modifiers);
        case 17: case 18: case 19: case 20: case 21:
          return function_key(number(0, 0) - 11, modifiers);
        case 23: case 24:
          return function_key(number(0, 0) - 12, modifiers);
        default: return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

std::optional<InputEvent> decode_ss3(char final) {
  switch (final) {
    case 'A': return key(KeyCode::Up);
    case 'B': return key(KeyCode::Down);
    case 'C': return key(KeyCode::Right);
    case 'D': return key(KeyCode::Left);
    case 'H': return key(KeyCode::Home);
    case 'F': return key(KeyCode::End);
    case 'P': return function_key(1, 0);
    case 'Q': return function_key(2, 0);
    case 'R': return function_key(3, 0);
    case 'S': return function_key(4, 0);
    default: return std::nullopt;
  }
}

// The expected length of a UTF-8 sequence from its lead byte, 0 for no lead byte.
std::size_t utf8_expected_length(unsigned char lead) {
  // 0xC0, 0xC1 and bytes above 0xF4 cannot begin valid UTF-8, so they fall through to 0, as
  // continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// One key that is not behind an Esc: a C0 byte, DEL or a UTF-8 character.
Step parse_plain(std::string_view bytes) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  if (b < 0x20 || b == 0x7F) {
    switch (b) {
      case 0x00: return done(key(KeyCode::Null), 1);
      case 0x08: case 0x7F: return done(key(KeyCode::Backspace), 1);
      case 0x09: return done(key(KeyCode::Tab), 1);
      case 0x0A: case 0x0D: return done(key(KeyCode::Enter), 1);
      default: break;
    }
    // 0x03 becomes 'a' + 2, which is "c" with Control.
    if (b <= 0x1A) return done(char_key(U'a' + (b - 1), modifier::kControl), 1);
    // Covers 0x1C to 0x1F; 0x1D picks entry 1, "]". An Esc (0x1B) would index before the table, so
    // callers must never pass one as the first byte, and parse_one takes it out beforehand.
    static constexpr char32_t kHigh[] = {U'\\', U']', U'^', U'_'};
    return done(char_key(kHigh[b - 0x1C], modifier::kControl), 1);
  }
  if (b < 0x80) return done(char_key(b), 1);
  const std::size_t expected = utf8_expected_length(b);
  // Waiting makes sense only while the bytes so far can still become a character. If one of them
  // is no continuation byte, those before it are dropped and it is read anew as the start of
  // something else.
  if (expected > bytes.size()) {
    for (std::size_t i = 1; i < bytes.size(); ++i)
      if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return done(std::nullopt, i);
    return incomplete();
  }
  const int length = proto::utf8_sequence_length(bytes);
  // A negative length carries the number of invalid bytes to drop.
  if (length < 0) return done(std::nullopt, static_cast<std::size_t>(-length));
  std::size_t used = 0;
  const char32_t c = decode_code_point(bytes, 0, used);
  // The C0 bytes and DEL were handled above, so this drops the C1 controls, which take two bytes
  // in UTF-8.
  if (is_control(c)) return done(std::nullopt, used);
  return done(char_key(c), used);
}

// Reads one key or sequence from the front of a non-empty string. A finished step uses at least
// one byte, which is what lets the loop in parse move on.
Step parse_one(std::string_view bytes) {
  if (bytes[0] != kEsc) return parse_plain(bytes);
  if (bytes.size() == 1) return incomplete();
  const char second = bytes[1];
  if (second == '[') {
    std::size_t at = 2;
    while (at < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[at]);
      if (is_final_byte(b)) break;
      // An Esc in the middle ends up here: "\x1b[1" followed by "\x1b[A" drops the first three
      // bytes, and the next step reads Up.
      if (b < 0x20 || b > 0x3F) {
        // Not a sequence after all: the bytes so far are dropped, the rest is read anew.
        return done(std::nullopt, at);
      }
      ++at;
    }
    if (at == bytes.size()) return incomplete();
    // Too long whether it came in one read or in several, where the unfinished part
    // alone would have been given up.
    if (at > kMaxSequenceBytes) return done(std::nullopt, at + 1);
    const std::string_view parameters = bytes.substr(2, at - 2);
    const char final = bytes[at];
    // The start marker gives no event; the step kind tells parse to treat what follows as pasted
    // text.
    if (final == '~' && parameters == "200") return {Step::Kind::PasteStart, std::nullopt, at + 1};
    // Private sequences carry other bytes, such as "?" or "<", and are used up to their final byte
    // without an event.
    for (const char c : parameters)
      if (!(c >= '0' && c <= '9') && c != ';') return done(std::nullopt, at + 1);
    return done(decode_csi(parameters, final), at + 1);
  }
  if (second == 'O') {
    if (bytes.size() == 2) return incomplete();
    if (is_final_byte(static_cast<unsigned char>(bytes[2])))
      return done(decode_ss3(bytes[2]), 3);
    // The third byte cannot end an SS3 key, so this was Alt with "O" and that byte is left for the
    // next step.
    return done(char_key(U'O', modifier::kAlt), 2);
  }
  // Only the first Esc is used. The second may start a sequence of its own, so "\x1b\x1b[A" gives
  // Esc and then Up.
  if (second == kEsc) return done(key(KeyCode::Esc), 1);
  Step inner = parse_plain(bytes.substr(1));
  if (inner.kind == Step::Kind::Incomplete) return inner;
  // parse_plain produces no other event than a KeyEvent, so the get cannot throw.
  if (inner.event) std::get<KeyEvent>(*inner.event).modifiers |= modifier::kAlt;
  // Counts the Esc in front, also when the inner bytes were dropped without an event.
  inner.used += 1;
  return inner;
}

// What an unfinished escape means once nothing more came: Esc alone is the key, Esc
// and "[" or "O" are those letters with Alt, anything longer is given up.
std::optional<InputEvent> resolve_unfinished(std::string_view bytes) {
  if (bytes == "\x1b") return key(KeyCode::Esc);
  if (bytes == "\x1b[") return char_key(U'[', modifier::kAlt);
  if (bytes == "\x1bO") return char_key(U'O', modifier::kAlt);
  return std::nullopt;
}

void append_paste_text(std::string& paste, std::string_view bytes) {
  // Without this check the subtraction below could wrap once the limit is reached.
  if (paste.size() >= KeyDecoder::kMaxPasteBytes) return;
  paste.append(bytes.substr(0, KeyDecoder::kMaxPasteBytes - paste.size()));
}

std::string normalise_paste(const std::string& raw) {
  // Done on the whole paste and not read by read, so a character split between two reads is not
  // taken for invalid bytes.
  std::string text = proto::utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // A pair counts as one line end: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

KeyEvent key(KeyCode code, std::uint8_t modifiers) {
  KeyEvent event;
  event.code = code;
  event.modifiers = modifiers;
  return event;
}

KeyEvent char_key(char32_t character, std::uint8_t modifiers) {
  KeyEvent event = key(KeyCode::Char, modifiers);
  event.character = character;
  return event;
}

void KeyDecoder::parse_paste(std::vector<InputEvent>& out) {
  const std::size_t end = pending_.find(kPasteEnd);
  if (end != std::string::npos) {
    append_paste_text(paste_, std::string_view(pending_).substr(0, end));
    pending_.erase(0, end + kPasteEnd.size());
    out.emplace_back(PasteEvent{normalise_paste(paste_)});
    paste_.clear();
    in_paste_ = false;
    return;
  }
  // Keep only a tail that may be the start of the end marker.
  std::size_t keep = std::min(pending_.size(), kPasteEnd.size() - 1);
  // Tries the longest tail first. If pending_ ends in "abc\x1b[20", the last 4 bytes match the
  // start of the marker, so they stay and "abc" joins the paste.
  while (keep > 0 && std::string_view(pending_).substr(pending_.size() - keep) !=
                         kPasteEnd.substr(0, keep))
    --keep;
  append_paste_text(paste_, std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
}

void KeyDecoder::parse(std::vector<InputEvent>& out) {
  while (!pending_.empty()) {
    if (in_paste_) {
      parse_paste(out);
      // Still inside the paste means the end marker has not come, and the kept tail would make the
      // loop spin.
      if (in_paste_) break;
      continue;
    }
    if (discarding_) {
      std::size_t at = 0;
      // Skips the bytes that may stand inside a CSI sequence, the same range that parse_one
      // accepts before a final byte.
      while (at < pending_.size() && static_cast<unsigned char>(pending_[at]) >= 0x20 &&
             static_cast<unsigned char>(pending_[at]) <= 0x3F)
        ++at;
      if (at == pending_.size()) {
        pending_.clear();
        break;
      }
      discarding_ = false;
      // The final byte ends the sequence; any other byte is read anew, as it would be
      // had the sequence come whole.
      pending_.erase(0, is_final_byte(static_cast<unsigned char>(pending_[at])) ? at + 1 : at);
      continue;
    }
    const Step step = parse_one(pending_);
    if (step.kind == Step::Kind::Incomplete) {
      // Of the unfinished forms only a CSI sequence can grow this long. Its bytes are let go at
      // once, and discarding_ remembers that its end is still to come.
      if (pending_.size() > kMaxSequenceBytes) {
        pending_.clear();
        discarding_ = true;
        break;
      }
      return;  // wait for more, or for the deadline
    }
    if (step.kind == Step::Kind::PasteStart) {
      in_paste_ = true;
      paste_.clear();
    } else if (step.event) {
      out.push_back(*step.event);
    }
    pending_.erase(0, step.used);
    // Whatever follows the used bytes has not been waiting, so feed gives it a fresh start time.
    pending_since_.reset();
  }
}

std::vector<InputEvent> KeyDecoder::expire(time_point now) {
  std::vector<InputEvent> out;
  // A paste has no time limit: the tail kept by parse_paste waits for the end marker however long
  // that takes.
  if (in_paste_ || pending_.empty() || !pending_since_) return out;
  if (now - *pending_since_ < kEscapeWait) return out;
  if (auto event = resolve_unfinished(pending_)) out.push_back(*event);
  pending_.clear();
  pending_since_.reset();
  return out;
}

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes, time_point now) {
  // Must run before the new bytes are appended, or an Esc pressed 50 ms or more ago would join the
  // next key and turn it into an Alt key.
  std::vector<InputEvent> out = expire(now);
  pending_.append(bytes);
  parse(out);
  // A start time already set is kept, so further pieces of the same unfinished sequence do not
  // push the deadline back.
  if (!pending_.empty() && !in_paste_ && !discarding_ && !pending_since_) pending_since_ = now;
  return out;
}

std::optional<KeyDecoder::time_point> KeyDecoder::deadline() const {
  // The same conditions as in expire, so a caller is not given a deadline at which expire would do
  // nothing.
  if (in_paste_ || pending_.empty() || !pending_since_) return std::nullopt;
  return *pending_since_ + kEscapeWait;
}

}  // namespace orb::term
