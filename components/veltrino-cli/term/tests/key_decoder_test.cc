/*
 * Feeds raw terminal bytes to KeyDecoder and checks the key, focus and paste events that come out.
 * The table runs whole byte strings, cut into reads at chosen places, through decode_all, which
 * ends with an expire so that pending input is settled. The tests after it call feed, expire and
 * deadline themselves to pin down timing: an unfinished escape sequence is held for 50 ms from its
 * start, while an open paste has no time limit. Time is passed in as an argument throughout, so
 * calls to one decoder need times that don't run backwards.
 */
#include "orb/term/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orb::term {
namespace {

using namespace std::chrono_literals;
using modifier::kAlt;
using modifier::kControl;
using modifier::kShift;

// An arbitrary origin: the instants used below are offsets from it, so no test has to sleep or
// read a clock.
const KeyDecoder::time_point kStart{};

// Plays the reads 1 ms apart, well inside the 50 ms wait, so a sequence split across them still
// joins up. The expire one second later settles what is left; without it a lone Esc would never
// appear in the result.
std::vector<InputEvent> decode_all(const std::vector<std::string>& reads) {
  KeyDecoder decoder;
  std::vector<InputEvent> out;
  auto now = kStart;
  for (const auto& read : reads) {
    auto events = decoder.feed(read, now);
    out.insert(out.end(), events.begin(), events.end());
    now += 1ms;
  }
  auto events = decoder.expire(now + 1s);
  out.insert(out.end(), events.begin(), events.end());
  return out;
}

// The function keys share one key code, so the number has to be set separately for two of them to
// compare as different.
KeyEvent fn(int number, std::uint8_t modifiers = 0) {
  KeyEvent event = key(KeyCode::Function, modifiers);
  event.function = static_cast<std::uint8_t>(number);
  return event;
}

struct DecodeCase {
  std::string name;
  // Each string is one read, so the places where the strings are cut belong to the case: they may
  // fall inside a character, an escape sequence or a paste marker.
  std::vector<std::string> reads;
  std::vector<InputEvent> expected;
};

class KeyDecoderTable : public testing::TestWithParam<DecodeCase> {};

// Dropped input must vanish whole: an unknown sequence is skipped through its final byte, so none
// of its parameters turn into typed keys. A control byte inside a sequence breaks it off and is
// then decoded itself, as ESC[1 followed by 0x03 gives just Ctrl+C. Inside a paste the same bytes
// are plain text, but line ends and bad UTF-8 are rewritten: CR LF or a lone CR becomes one LF, an
// invalid byte becomes U+FFFD.
TEST_P(KeyDecoderTable, DecodesReadsIntoEvents) {
  EXPECT_EQ(decode_all(GetParam().reads), GetParam().expected) << GetParam().name;
}

// A modifier parameter is one plus the sum of Shift 1, Alt 2 and Control 4: 5 is Control, 8 is all
// three. The length limit is held from both sides: 30 parameter bytes (27 zeros and 1;5) still
// make Ctrl+Up, while 35 (34 zeros and a 6) are dropped through the final D, and w is a normal key
// again. The literal "\xff" "a" is split because the hex escape would otherwise take the a as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyDecoderTable,
    testing::Values(
        DecodeCase{"ascii", {"aQ1 "}, {char_key('a'), char_key('Q'), char_key('1'), char_key(' ')}},
        DecodeCase{"utf8", {"é中😀"}, {char_key(U'é'), char_key(U'中'), char_key(U'😀')}},
        DecodeCase{"utf8 split across reads", {"\xe4", "\xb8", "\xad!"}, {char_key(U'中'), char_key('!')}},
        DecodeCase{"invalid utf8 dropped", {"\xff" "a\xc3(" "b"}, {char_key('a'), char_key('('), char_key('b')}},
        DecodeCase{"c0 as control letters, isig off", {"\x03\x01\x1a"},
                   {char_key('c', kControl), char_key('a', kControl), char_key('z', kControl)}},
        DecodeCase{"c0 high controls", {"\x1c\x1d\x1e\x1f"},
                   {char_key('\\', kControl), char_key(']', kControl), char_key('^', kControl), char_key('_', kControl)}},
        DecodeCase{"named c0 keys", {std::string("\r\n\t\x7f\x08") + std::string(1, '\0')},
                   {key(KeyCode::Enter), key(KeyCode::Enter), key(KeyCode::Tab), key(KeyCode::Backspace),
                    key(KeyCode::Backspace), key(KeyCode::Null)}},
        DecodeCase{"csi arrows and home end", {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F"},
                   {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left),
                    key(KeyCode::Home), key(KeyCode::End)}},
        DecodeCase{"ss3 keys", {"\x1bOA\x1bOH\x1bOP\x1bOS"},
                   {key(KeyCode::Up), key(KeyCode::Home), fn(1), fn(4)}},
        DecodeCase{"modifiers on arrows", {"\x1b[1;5A\x1b[1;2D\x1b[1;3C\x1b[1;8B"},
                   {key(KeyCode::Up, kControl), key(KeyCode::Left, kShift), key(KeyCode::Right, kAlt),
                    key(KeyCode::Down, kShift | kAlt | kControl)}},
        DecodeCase{"tilde keys", {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1b[3;5~"},
                   {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown),
                    key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Home), key(KeyCode::End),
                    key(KeyCode::Delete, kControl)}},
        DecodeCase{"function keys", {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~\x1b[1;2P"},
                   {fn(1), fn(5), fn(6), fn(10), fn(11), fn(12), fn(2 - 1, kShift)}},
        DecodeCase{"backtab", {"\x1b[Z"}, {key(KeyCode::BackTab, kShift)}},
        DecodeCase{"focus", {"\x1b[I\x1b[O"}, {FocusEvent{true}, FocusEvent{false}}},
        DecodeCase{"csi split across reads", {"\x1b", "[", "1;5", "A"}, {key(KeyCode::Up, kControl)}},
        DecodeCase{"esc prefix is alt", {"\x1bx\x1b\x03\x1b\xc3\xa9"},
                   {char_key('x', kAlt), char_key('c', kAlt | kControl), char_key(U'é', kAlt)}},
        DecodeCase{"lone esc after its wait", {"\x1b"}, {key(KeyCode::Esc)}},
        DecodeCase{"esc esc", {"\x1b\x1b[A"}, {key(KeyCode::Esc), key(KeyCode::Up)}},
        DecodeCase{"esc bracket alone is alt bracket", {"\x1b["}, {char_key('[', kAlt)}},
        DecodeCase{"unknown csi dropped whole", {"\x1b[99~a\x1b[5u\x1b[>1;2mb"}, {char_key('a'), char_key('b')}},
        DecodeCase{"mouse report dropped whole", {"\x1b[<0;10;5Mz\x1b[<0;10;5m"}, {char_key('z')}},
        DecodeCase{"private mode reply dropped", {"\x1b[?1;2cq"}, {char_key('q')}},
        DecodeCase{"unknown ss3 dropped", {"\x1bOzk"}, {char_key('k')}},
        DecodeCase{"broken csi dropped up to the stray byte", {"\x1b[1\x03"}, {char_key('c', kControl)}},
        DecodeCase{"overlong sequence dropped to its final byte",
                   {"\x1b[" + std::string(40, '1'), std::string(40, ';') + "Aw"}, {char_key('w')}},
        DecodeCase{"overlong sequence in one read dropped as in several",
                   {"\x1b[" + std::string(34, '0') + "6Dw"}, {char_key('w')}},
        DecodeCase{"longest sequence kept", {"\x1b[" + std::string(27, '0') + "1;5A"},
                   {key(KeyCode::Up, kControl)}},
        DecodeCase{"overlong sequence ended by a stray byte",
                   {"\x1b[" + std::string(40, '1'), "\x03"}, {char_key('c', kControl)}},
        DecodeCase{"paste in one read", {"\x1b[200~hello\x1b[201~"}, {PasteEvent{"hello"}}},
        DecodeCase{"paste split across reads, markers too",
                   {"x\x1b[20", "0~ab", "c\x1b[2", "01", "~y"}, {char_key('x'), PasteEvent{"abc"}, char_key('y')}},
        DecodeCase{"paste keeps escapes and controls as text", {"\x1b[200~a\x1b[Ab\x03\x1b[201~"},
                   {PasteEvent{"a\x1b[Ab\x03"}}},
        DecodeCase{"paste line ends become line feeds", {"\x1b[200~a\r\nb\rc\nd\x1b[201~"},
                   {PasteEvent{"a\nb\nc\nd"}}},
        DecodeCase{"paste invalid utf8 replaced", {"\x1b[200~a\xffz\x1b[201~"}, {PasteEvent{"a\xEF\xBF\xBDz"}}},
        DecodeCase{"empty paste", {"\x1b[200~\x1b[201~"}, {PasteEvent{""}}},
        DecodeCase{"stray paste end dropped", {"\x1b[201~a"}, {char_key('a')}}),
    [](const testing::TestParamInfo<DecodeCase>& info) {
      std::string name;
      // Punctuation and spaces both become underscores, so two names that differ only there would
      // collide and googletest would refuse them.
      for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(KeyDecoder, EscFollowedWithinItsWaitIsAlt) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b", kStart).empty());
  // The caller learns from deadline when to call expire; one millisecond earlier the Esc is still
  // undecided.
  ASSERT_EQ(decoder.deadline(), kStart + 50ms);
  EXPECT_TRUE(decoder.expire(kStart + 49ms).empty());
  EXPECT_EQ(decoder.feed("x", kStart + 49ms), std::vector<InputEvent>{char_key('x', kAlt)});
  // Once the Alt key is complete nothing is pending, so there must be no deadline left to wake up
  // for.
  EXPECT_EQ(decoder.deadline(), std::nullopt);
}

TEST(KeyDecoder, EscAloneBecomesTheKeyAtFiftyMilliseconds) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b", kStart).empty());
  // The limit is inclusive: 49 ms still waits, 50 ms gives the key. The second expire shows that
  // the Esc is handed out once and not kept.
  EXPECT_EQ(decoder.expire(kStart + 50ms), std::vector<InputEvent>{key(KeyCode::Esc)});
  EXPECT_TRUE(decoder.expire(kStart + 1s).empty());
}

TEST(KeyDecoder, ByteAfterTheWaitIsItsOwnKey) {
  KeyDecoder decoder;
  decoder.feed("\x1b", kStart);
  // No expire ran in between, so feed itself has to settle the overdue Esc before it looks at the
  // new byte; otherwise this would read as Alt+x.
  EXPECT_EQ(decoder.feed("x", kStart + 60ms),
            (std::vector<InputEvent>{key(KeyCode::Esc), char_key('x')}));
}

TEST(KeyDecoder, WaitCountsFromTheStartOfTheUnfinishedSequence) {
  KeyDecoder decoder;
  decoder.feed("a\x1b", kStart);
  decoder.feed("[1;", kStart + 30ms);
  // The read at 30 ms extended the sequence but not its wait, which would otherwise end at 80 ms.
  EXPECT_EQ(decoder.deadline(), kStart + 50ms);
  // Given up whole: neither Esc nor the parameters become keys.
  EXPECT_TRUE(decoder.expire(kStart + 50ms).empty());
  // Giving up also resets the decoder: the A that would have completed ESC[1;A is now an ordinary
  // letter.
  EXPECT_EQ(decoder.feed("A", kStart + 51ms), std::vector<InputEvent>{char_key('A')});
}

TEST(KeyDecoder, NewSequenceAfterACompletedOneGetsItsOwnWait) {
  KeyDecoder decoder;
  decoder.feed("\x1b", kStart);
  decoder.feed("[A\x1b", kStart + 40ms);
  // The second read finishes the Up key and opens a new sequence, so the wait runs from 40 ms, not
  // from the first Esc: 40 + 50 = 90.
  EXPECT_EQ(decoder.deadline(), kStart + 90ms);
}

TEST(KeyDecoder, PasteWaitsForItsEndWithoutDeadline) {
  KeyDecoder decoder;
  decoder.feed("\x1b[200~slow", kStart);
  // The start marker is complete, so the 50 ms rule no longer applies, and even ten seconds of
  // silence must not release half a paste.
  EXPECT_EQ(decoder.deadline(), std::nullopt);
  EXPECT_TRUE(decoder.expire(kStart + 10s).empty());
  EXPECT_EQ(decoder.feed(" paste\x1b[201~", kStart + 11s),
            std::vector<InputEvent>{PasteEvent{"slow paste"}});
}

TEST(KeyDecoder, HugePasteIsCutButStillEndsAtItsMarker) {
  KeyDecoder decoder;
  decoder.feed("\x1b[200~", kStart);
  const std::string chunk(64 * 1024, 'p');
  // 20 chunks of 64 KiB are 1,310,720 bytes; the total has to stay above kMaxPasteBytes for the
  // cut to be exercised.
  for (int i = 0; i < 20; ++i) decoder.feed(chunk, kStart);
  const auto events = decoder.feed("\x1b[201~k", kStart);
  ASSERT_EQ(events.size(), 2u);
  // The excess is discarded but still scanned for the end marker, so k arrives as a key and not as
  // part of the text.
  EXPECT_EQ(std::get<PasteEvent>(events[0]).text.size(), KeyDecoder::kMaxPasteBytes);
  EXPECT_EQ(events[1], InputEvent{char_key('k')});
}

}  // namespace
}  // namespace orb::term
