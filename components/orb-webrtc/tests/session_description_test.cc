/*
 * Checks the writing and parsing of data channel session descriptions (SDP) against fixed texts.
 * One test compares the writer's output character by character and feeds it back to the parser.
 * The others parse a whole browser offer, either as it stands or with one piece of text swapped,
 * and compare the fields read or the exact refusal message. Tests of refused or altered offers
 * start from the same base text, so a change to that text has to keep the fragments they search
 * for.
 */
#include "orb/webrtc/session_description.h"

#include <gtest/gtest.h>

namespace orb::webrtc {
namespace {

// Takes numeric addresses only: make_address resolves no host names and throws on text it cannot
// parse, which fails the test using it.
SocketAddress at(const char* address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

// Byte i is i * 9 cut to eight bits, so the bytes differ and a swapped or lost one shows. Byte 28
// is 252 (FC); byte 29 would be 261 and wraps to 05.
Fingerprint counting_fingerprint() {
  Fingerprint fingerprint{};
  for (std::size_t i = 0; i < fingerprint.size(); ++i)
    fingerprint[i] = static_cast<std::uint8_t>(i * 9);
  return fingerprint;
}

// The text form of counting_fingerprint(), in upper-case hex with colons. It is written out by
// hand so that the expected value does not come from the code under test.
const char* const kFingerprintText =
    "00:09:12:1B:24:2D:36:3F:48:51:5A:63:6C:75:7E:87:90:99:A2:AB:B4:BD:C6:CF:D8:E1:EA:F3:FC:05:0E:17";

TEST(SessionDescriptionWrite, GivesTheExactOfferText) {
  SessionDescription description;
  // Only the credentials, fingerprint and one candidate are set. The actpass, mid and port lines
  // expected below therefore show what the writer gives for a description left at its defaults.
  description.ice_ufrag = "Ufrag123";
  description.ice_pwd = "pwd0123456789abcdefghij";
  description.fingerprint = counting_fingerprint();
  description.candidates.push_back(
      {"1", 2130706431, at("198.18.0.2", 40000), CandidateType::Host, at("198.18.0.2", 40000)});
  // The second argument, 42, comes out as the session id in the o= line. Line order and CRLF
  // endings are part of the comparison.
  EXPECT_EQ(session_description_write(description, 42),
            "v=0\r\n"
            "o=- 42 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:Ufrag123\r\n"
            "a=ice-pwd:pwd0123456789abcdefghij\r\n"
            "a=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 " + std::string(kFingerprintText) + "\r\n"
            "a=setup:actpass\r\n"
            "a=mid:0\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n"
            "a=candidate:1 1 udp 2130706431 198.18.0.2 40000 typ host\r\n");
  auto parsed = session_description_parse(session_description_write(description, 42));
  // The ASSERT form ends the test here on a refusal, before the result is dereferenced; the
  // message is read only in that case.
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The parser fills this field from the a=max-message-size line, so the expected value needs it
  // set before the two descriptions are compared whole.
  description.max_message_size = kMaxMessageSize;
  EXPECT_EQ(*parsed, description);
}

// An offer as a current browser writes it (LF endings here, CRLF on the wire).
const char* const kBrowserOffer =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 network-id 1\n"
    "a=candidate:434298469 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 network-id 1\n"
    "a=ice-ufrag:q4Xf\n"
    "a=ice-pwd:BSRSDmLzqPrqHy1VtNh7bO+5\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:sha-256 00:09:12:1B:24:2D:36:3F:48:51:5A:63:6C:75:7E:87:90:99:A2:AB:B4:BD:C6:CF:D8:E1:EA:F3:FC:05:0E:17\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n";

TEST(SessionDescriptionParse, ReadsABrowserOfferAndSkipsItsTcpCandidate) {
  const auto parsed = session_description_parse(kBrowserOffer);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->ice_ufrag, "q4Xf");
  EXPECT_EQ(parsed->ice_pwd, "BSRSDmLzqPrqHy1VtNh7bO+5");
  // The offer carries the same 32 bytes as kFingerprintText, so the computed array serves as the
  // expected value.
  EXPECT_EQ(parsed->fingerprint, counting_fingerprint());
  EXPECT_EQ(parsed->setup, DtlsSetup::ActPass);
  // Of the two candidate lines only the UDP one is kept. The size has to be asserted before
  // element 0 is read.
  ASSERT_EQ(parsed->candidates.size(), 1u);
  EXPECT_EQ(parsed->candidates[0].address, at("127.0.0.1", 46243));
  // A skipped candidate leaves its reason here and does not make the parse fail.
  EXPECT_EQ(parsed->skipped_candidates, std::vector<std::string>{"only UDP candidates are supported"});
  EXPECT_EQ(parsed->max_message_size, 262144u);
}

// Replaces the first occurrence only and works on a copy. When `from` is not found the text comes
// back unchanged, so a mistyped fragment in a case that expects acceptance would pass without
// testing anything.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct ParseCase {
  // Becomes the test's name suffix, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::string text;
  // Empty when the description is taken.
  const char* refusal;
};

class SessionDescriptionRules : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SessionDescriptionRules, TakesOrRefusesWithItsReason) {
  const auto parsed = session_description_parse(GetParam().text);
  // A taken description counts as the empty string, so one comparison covers both outcomes. Taken
  // cases check acceptance alone, not the fields read.
  EXPECT_EQ(parsed ? std::string() : parsed.error().message, GetParam().refusal);
}

const std::string kOffer = kBrowserOffer;
// Has to match the fingerprint line of kBrowserOffer exactly, line end included, so that replacing
// it with nothing removes the whole line.
const std::string kFingerprintLine = std::string("a=fingerprint:sha-256 ") + kFingerprintText + "\n";

// Each case changes one aspect of the valid offer. "crlf" alters just two lines, so it also covers
// mixed line endings. "short_fingerprint" drops the last byte, leaving 31.
// "attributes_of_another_section_ignored" removes a=setup from the data section and puts one under
// a later audio section, which must still count as missing. "over_64_kib" appends 65536 characters
// to the offer, so the total passes the limit by the offer's own length.
INSTANTIATE_TEST_SUITE_P(
    Rules, SessionDescriptionRules,
    ::testing::Values(
        ParseCase{"browser_offer", kOffer, ""},
        ParseCase{"crlf", replaced(replaced(kOffer, "a=mid:0\n", "a=mid:0\r\n"), "v=0\n", "v=0\r\n"), ""},
        ParseCase{"credentials_at_session_level",
                  replaced(replaced(replaced(kOffer, "a=ice-ufrag:q4Xf\n", ""), "a=ice-pwd:BSRSDmLzqPrqHy1VtNh7bO+5\n", ""),
                           "t=0 0\n", "t=0 0\na=ice-ufrag:q4Xf\na=ice-pwd:BSRSDmLzqPrqHy1VtNh7bO+5\n"),
                  ""},
        ParseCase{"unknown_lines", replaced(kOffer, "a=mid:0\n", "a=mid:0\nx=whatever\na=future-thing:1\n"), ""},
        ParseCase{"lowercase_fingerprint", replaced(kOffer, "B4:BD:C6", "b4:bd:c6"), ""},
        ParseCase{"no_ufrag", replaced(kOffer, "a=ice-ufrag:q4Xf\n", ""), "missing a=ice-ufrag"},
        ParseCase{"no_pwd", replaced(kOffer, "a=ice-pwd:BSRSDmLzqPrqHy1VtNh7bO+5\n", ""), "missing a=ice-pwd"},
        ParseCase{"no_fingerprint", replaced(kOffer, kFingerprintLine, ""), "missing a=fingerprint"},
        ParseCase{"sha1_only", replaced(kOffer, kFingerprintLine, "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n"),
                  "no sha-256 fingerprint"},
        ParseCase{"short_fingerprint", replaced(kOffer, ":05:0E:17", ":05:0E"), "malformed sha-256 fingerprint"},
        ParseCase{"no_setup", replaced(kOffer, "a=setup:actpass\n", ""), "missing a=setup"},
        ParseCase{"holdconn", replaced(kOffer, "a=setup:actpass", "a=setup:holdconn"), "unsupported a=setup:holdconn"},
        ParseCase{"audio_only", replaced(kOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
                  "no m=application UDP/DTLS/SCTP webrtc-datachannel section"},
        ParseCase{"old_sctp_format", replaced(kOffer, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"),
                  "no m=application UDP/DTLS/SCTP webrtc-datachannel section"},
        ParseCase{"attributes_of_another_section_ignored",
                  replaced(replaced(kOffer, "a=setup:actpass\n", ""), "a=max-message-size:262144\n",
                           "a=max-message-size:262144\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=setup:active\n"),
                  "missing a=setup"},
        ParseCase{"bad_sctp_port", replaced(kOffer, "a=sctp-port:5000", "a=sctp-port:x"), "malformed a=sctp-port"},
        ParseCase{"over_64_kib", kOffer + std::string(64 * 1024, 'x'), "session description is over 64 KiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// An offer Debian's chromium wrote with its address hiding on, as it came (CRLF).
const char* const kCapturedHidingOffer =
    "v=0\r\n"
    "o=- 9210230347648255115 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:2016120316 1 udp 2113937151 4c2cf2b1-7eaf-414b-996a-683ea1da3f39.local 35828 typ host generation 0 "
    "network-cost 999\r\n"
    "a=ice-ufrag:JKhe\r\n"
    "a=ice-pwd:/LpzL1l44OXCTPKJ9EtbFtQ5\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "F0:4E:ED:35:48:56:A5:6B:1B:85:56:8B:B9:72:E4:45:8E:CC:41:4B:2B:B6:0F:7D:D5:79:7C:96:93:70:1C:75\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(SessionDescriptionParse, ReadsACapturedBrowserOfferWhoseOnlyCandidateIsAName) {
  const auto parsed = session_description_parse(kCapturedHidingOffer);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->ice_ufrag, "JKhe");
  EXPECT_EQ(parsed->ice_pwd, "/LpzL1l44OXCTPKJ9EtbFtQ5");
  // Compared as text, so this also checks that fingerprint_text gives back the upper-case,
  // colon-separated form the offer used.
  EXPECT_EQ(fingerprint_text(parsed->fingerprint),
            "F0:4E:ED:35:48:56:A5:6B:1B:85:56:8B:B9:72:E4:45:8E:CC:41:4B:2B:B6:0F:7D:D5:79:7C:96:93:70:1C:75");
  EXPECT_EQ(parsed->setup, DtlsSetup::ActPass);
  EXPECT_EQ(parsed->mid, "0");
  EXPECT_EQ(parsed->sctp_port, 5000);
  EXPECT_EQ(parsed->max_message_size, 262144u);
  // An offer left with no usable candidate is still accepted; the list is simply empty.
  EXPECT_TRUE(parsed->candidates.empty());
  EXPECT_EQ(parsed->skipped_candidates, std::vector<std::string>{"mDNS candidate names (.local) are not supported"});
}

TEST(SessionDescriptionParse, SkipsMdnsCandidatesWithoutRefusingTheOffer) {
  // The blanks and the port in the fragment pick out the UDP candidate. The bare address would
  // match the o= line first, and the TCP candidate has port 9.
  const auto parsed = session_description_parse(replaced(kOffer, " 127.0.0.1 46243 ", " 0f2c1a9e-7d2b-4c55-9e61-1d1f0ac7b0aa.local 46243 "));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->candidates.empty());
  // The TCP candidate is skipped as well, so only the first reason, that of the earlier line, is
  // compared.
  EXPECT_EQ(parsed->skipped_candidates.front(), "mDNS candidate names (.local) are not supported");
}

}  // namespace
}  // namespace orb::webrtc
