// The values of pairing that peers and clients read: byte strings on the wire, the
// error texts and codes, and the room error codes.
#include <gtest/gtest.h>

#include "orb/pairing/pairing_channel.h"
#include "orb/pairing/pairing_error.h"
#include "orb/pairing/pairing_timings.h"
#include "orb/proto/json_reader.h"

namespace orb::pairing {
namespace {

using proto::ErrorCode;

// Each text is parsed as JSON first, so what is tested is the reading of an already valid value.
// The form of a number counts as well as its size: 1.0 and 1e2 are whole numbers within range and
// are still refused. One bad element refuses the whole list, so [1,2,256] gives nothing rather
// than {1,2}. An empty list is a value of its own: it reads as an empty vector, not as nullopt.
TEST(PairingBytes, OnlyPlainIntegersFrom0To255AreRead) {
  const struct {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  } cases[] = {
      {"[1,255]", std::vector<std::uint8_t>{1, 255}},
      {"[]", std::vector<std::uint8_t>{}},
      {"[0]", std::vector<std::uint8_t>{0}},
      {R"("a")", std::nullopt},
      {"[1,2,256]", std::nullopt},
      {"[1.0]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1e2]", std::nullopt},
      {R"(["1"])", std::nullopt},
      {"[[1]]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = proto::parse_json_value(c.text);
    // All rows must get past the parser, or a nullopt further down could not be put down to
    // pairing_bytes_read.
    ASSERT_TRUE(value);
    EXPECT_EQ(pairing_bytes_read(*value), c.bytes);
  }
  // The written form has no spaces, and both ends of the range, 0 and 255, must survive the way
  // out and back.
  const std::vector<std::uint8_t> written{0, 1, 127, 255};
  EXPECT_EQ(proto::json_value_to_string(pairing_bytes_json(written)), "[0,1,127,255]");
  EXPECT_EQ(pairing_bytes_read(pairing_bytes_json(written)), written);
}

// A member that is absent ("commit") and one that is no byte list ("confirm") give the same error,
// Refused, whose text is the one for a wrong PIN. The message's type plays no part here: a pake_b
// is asked for a commit and the answer is just the error.
TEST(PairingBytes, AMissingOrMalformedMemberIsRefused) {
  auto message = proto::parse_json_value(R"({"type":"pake_b","msg":[1,2],"confirm":"x"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(pairing_message_bytes(*message, "msg"), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(pairing_message_bytes(*message, "confirm"), tl::unexpected(PairingError::refused()));
  EXPECT_EQ(pairing_message_bytes(*message, "commit"), tl::unexpected(PairingError::refused()));
}

// Each error has three texts and a code. The display and the shown text are equal except for
// Uncommitted, which shows the text and code of Refused, so that only its display and debug forms
// tell the two apart. The debug form escapes quotes inside a detail, while the display prints the
// detail as it came.
TEST(PairingErrorValues, TextsCodesAndDebugForms) {
  const struct {
    PairingError error;
    const char* display;
    const char* shown;
    ErrorCode code;
    const char* debug;
  } cases[] = {
      {PairingError::timeout(), "the peer did not complete pairing in time",
       "the peer did not complete pairing in time", ErrorCode::PairingTimeout, "Timeout"},
      {PairingError::not_confirmed(), "the words shown on the two devices were not confirmed",
       "the words shown on the two devices were not confirmed", ErrorCode::PairingWordsMismatch, "NotConfirmed"},
      {PairingError::peer_declined(), "the other device said the words did not match",
       "the other device said the words did not match", ErrorCode::PairingWordsMismatch, "PeerDeclined"},
      {PairingError::refused(), "the PIN did not match", "the PIN did not match", ErrorCode::PairingPinInvalid,
       "Refused"},
      {PairingError::uncommitted(), "the peer's pairing message did not match what it committed to",
       "the PIN did not match", ErrorCode::PairingPinInvalid, "Uncommitted"},
      {PairingError::bad_peer_key(), "the peer's device key is not a 32-byte Ed25519 key",
       "the peer's device key is not a 32-byte Ed25519 key", ErrorCode::PairingPinInvalid, "BadPeerKey"},
      {PairingError::transport("signaling connection closed"),
       "pairing could not be exchanged: signaling connection closed",
       "pairing could not be exchanged: signaling connection closed", ErrorCode::SignalServerUnreachable,
       R"(Transport("signaling connection closed"))"},
      {PairingError::not_recorded("disk \"full\""), "the pairing could not be recorded: disk \"full\"",
       "the pairing could not be recorded: disk \"full\"", ErrorCode::PairingPinConflict,
       R"(NotRecorded("disk \"full\""))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(pairing_error_text(c.error), c.shown);
    EXPECT_EQ(pairing_error_code(c.error), c.code);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The phrases are looked for anywhere in the message and with their case: "sorry: room is full
// today" counts as a full room, "Room is full" does not and falls to PairingPinConflict. When a
// message holds two phrases, their place in the text does not decide: "creator disconnected;
// invalid or expired PIN" gives PairingPinInvalid although the other phrase stands first. Errors
// that did not come from the server as text get their code from their kind.
TEST(PinRoomErrorCode, TheFirstPhraseTheServerMessageHoldsDecides) {
  using mesh::MeshError;
  const struct {
    MeshError error;
    ErrorCode code;
  } cases[] = {
      {MeshError::timeout(), ErrorCode::PairingTimeout},
      {MeshError::server_error("invalid or expired PIN"), ErrorCode::PairingPinInvalid},
      {MeshError::server_error("room is full"), ErrorCode::PairingPinUsed},
      {MeshError::server_error("sorry: room is full today"), ErrorCode::PairingPinUsed},
      {MeshError::server_error("Room is full"), ErrorCode::PairingPinConflict},
      {MeshError::server_error("too many PIN attempts"), ErrorCode::PairingTooManyAttempts},
      {MeshError::server_error("creator disconnected"), ErrorCode::PairingPeerLeft},
      {MeshError::server_error("creator disconnected; invalid or expired PIN"), ErrorCode::PairingPinInvalid},
      {MeshError::server_error("missing pin in response"), ErrorCode::PairingPinConflict},
      {MeshError::not_connected(), ErrorCode::SignalServerUnreachable},
      {MeshError::closed(), ErrorCode::SignalServerUnreachable},
      {MeshError::serialization("bad"), ErrorCode::SignalServerUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(pin_room_error_code(c.error), c.code);
  }
}

// Both settings are texts in milliseconds, and a leading plus is accepted. Absent, empty, zero,
// negative or partly numeric text ("12x") gives the defaults, 30 s for a message and 300 s for the
// words, so a bad setting can't produce a limit of zero.
TEST(PairingTimings, ReadLikeTheOtherTestTimers) {
  using namespace std::chrono_literals;
  const struct {
    std::optional<std::string_view> message;
    std::optional<std::string_view> words;
    rt::Clock::duration message_limit;
    rt::Clock::duration word_window;
  } cases[] = {
      {std::nullopt, std::nullopt, 30s, 300s},
      {"1500", "+4000", 1500ms, 4000ms},
      {"0", "-5", 30s, 300s},
      {"12x", "", 30s, 300s},
  };
  for (const auto& c : cases) {
    const auto timings = pairing_timings_from(c.message, c.words);
    EXPECT_EQ(timings.message_limit, c.message_limit);
    EXPECT_EQ(timings.word_window, c.word_window);
  }
}

}  // namespace
}  // namespace orb::pairing
