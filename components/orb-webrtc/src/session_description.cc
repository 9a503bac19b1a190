/*
 * Writes and reads the SDP text that describes one WebRTC data channel connection. Parsing sorts
 * the attribute lines into a session set and a set for the first matching data channel section,
 * then merges the two, with the section's values taking precedence. Required values that are
 * missing or malformed refuse the whole description, while a bad candidate is merely noted. The
 * fingerprint helpers convert between 32 raw bytes and colon-separated hex, and both directions
 * rely on them.
 */
#include "orb/webrtc/session_description.h"

#include <fmt/format.h>

#include "text_fields.h"

namespace orb::webrtc {
namespace {

tl::unexpected<WebRtcError> refused(std::string text) {
  return tl::unexpected(WebRtcError{std::move(text)});
}

std::string_view setup_text(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::ActPass:
      return "actpass";
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
  }
  // Reached only for a value outside the enumerators.
  return "actpass";
}

// Takes both letter cases, although fingerprint_text writes upper case. A negative result marks a
// character that is not hex.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The attributes of one level (session or media) that matter here.
struct Attributes {
  // The optionals keep an absent attribute apart from one that is present but empty, which either
  // and the later checks depend on.
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::optional<std::string> fingerprint_line;
  // Serves to choose the error message when no sha-256 fingerprint was found.
  bool other_fingerprint = false;
  std::optional<std::string> setup;
  std::optional<std::string> mid;
  std::optional<std::string> sctp_port;
  std::optional<std::string> max_message_size;
  std::vector<std::string> candidates;
};

void read_attribute(Attributes& attributes, std::string_view attribute) {
  // Splits at the first colon only, as values may contain more: "fingerprint:sha-256 AB:CD" gives
  // the name "fingerprint" and the value "sha-256 AB:CD". Without a colon the whole text is the
  // name and the value is empty.
  const auto colon = attribute.find(':');
  const std::string_view name = attribute.substr(0, colon);
  const std::string value =
      colon == std::string_view::npos ? std::string() : std::string(attribute.substr(colon + 1));
  if (name == "ice-ufrag") {
    attributes.ice_ufrag = value;
  } else if (name == "ice-pwd") {
    attributes.ice_pwd = value;
  } else if (name == "fingerprint") {
    const auto space = value.find(' ');
    if (ascii_equal_ignoring_case(std::string_view(value).substr(0, space), "sha-256")) {
      // The first sha-256 fingerprint of a level is kept. For the other single-valued attributes a
      // later line replaces an earlier one.
      if (!attributes.fingerprint_line) attributes.fingerprint_line = value.substr(space + 1);
    } else {
      attributes.other_fingerprint = true;
    }
  } else if (name == "setup") {
    attributes.setup = value;
  } else if (name == "mid") {
    attributes.mid = value;
  } else if (name == "sctp-port") {
    attributes.sctp_port = value;
  } else if (name == "max-message-size") {
    attributes.max_message_size = value;
  } else if (name == "candidate") {
    // Keeps the whole attribute, its name included, which is the form that follows "a=" in a
    // written description.
    attributes.candidates.push_back(std::string(attribute));
  }
}

template <typename T>
std::optional<T> either(const std::optional<T>& media, const std::optional<T>& session) {
  // A media value wins even when it is empty, so an empty a=ice-ufrag in the section is refused
  // although the session level has a good one.
  return media ? media : session;
}

}  // namespace

std::string fingerprint_text(const Fingerprint& fingerprint) {
  std::string text;
  // Each byte takes two digits and all but the first a colon: 32 bytes give 95 characters.
  text.reserve(fingerprint.size() * 3);
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i != 0) text.push_back(':');
    text += fmt::format("{:02X}", fingerprint[i]);
  }
  return text;
}

std::optional<Fingerprint> parse_fingerprint_text(std::string_view text) {
  text = trim_line_end(text);
  // 32 pairs of digits and 31 colons make 95 characters. This check also keeps the indexing below
  // within the text.
  if (text.size() != 32 * 3 - 1) return std::nullopt;
  Fingerprint fingerprint{};
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    // Byte 1 starts at position 3 with its colon at position 2. The digits "A3" give 10 * 16 + 3 =
    // 163.
    const std::size_t at = i * 3;
    if (i != 0 && text[at - 1] != ':') return std::nullopt;
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    fingerprint[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return fingerprint;
}

std::string session_description_write(const SessionDescription& description,
                                      std::uint64_t session_id) {
  std::string text;
  text += "v=0\r\n";
  text += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", session_id);
  text += "s=-\r\n";
  text += "t=0 0\r\n";
  // The group has to name the same mid as the a=mid line below, or the section would not belong to
  // it.
  text += fmt::format("a=group:BUNDLE {}\r\n", description.mid);
  text += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  text += "c=IN IP4 0.0.0.0\r\n";
  text += fmt::format("a=ice-ufrag:{}\r\n", description.ice_ufrag);
  text += fmt::format("a=ice-pwd:{}\r\n", description.ice_pwd);
  text += "a=ice-options:trickle\r\n";
  text += fmt::format("a=fingerprint:sha-256 {}\r\n", fingerprint_text(description.fingerprint));
  text += fmt::format("a=setup:{}\r\n", setup_text(description.setup));
  text += fmt::format("a=mid:{}\r\n", description.mid);
  text += fmt::format("a=sctp-port:{}\r\n", description.sctp_port);
  // Without a size in the description, kMaxMessageSize is announced.
  text += fmt::format("a=max-message-size:{}\r\n",
                      description.max_message_size.value_or(kMaxMessageSize));
  for (const Candidate& candidate : description.candidates)
    text += fmt::format("a={}\r\n", candidate_line(candidate));
  return text;
}

tl::expected<SessionDescription, WebRtcError> session_description_parse(std::string_view text) {
  if (text.size() > kMaxDescriptionSize) return refused("session description is over 64 KiB");

  Attributes session;
  Attributes media;
  enum class Section { Session, Ours, Other } section = Section::Session;
  bool found = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline is read as well; at then moves past the end of the text and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_line_end(text.substr(at, end - at));
    at = end + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      const auto fields = split_spaces(value);
      // Only the first matching section counts. A second one is treated as Other, so its
      // attributes cannot replace those already read.
      const bool ours = !found && fields.size() >= 4 && fields[0] == "application" &&
                        fields[2] == "UDP/DTLS/SCTP" && fields[3] == "webrtc-datachannel";
      section = ours ? Section::Ours : Section::Other;
      found = found || ours;
      continue;
    }
    if (line[0] != 'a') continue;
    // Attributes of other media sections match neither test and are dropped.
    if (section == Section::Session) read_attribute(session, value);
    if (section == Section::Ours) read_attribute(media, value);
  }
  if (!found) return refused("no m=application UDP/DTLS/SCTP webrtc-datachannel section");

  SessionDescription description;
  const auto ufrag = either(media.ice_ufrag, session.ice_ufrag);
  const auto pwd = either(media.ice_pwd, session.ice_pwd);
  const auto fingerprint_line = either(media.fingerprint_line, session.fingerprint_line);
  const auto setup = either(media.setup, session.setup);
  if (!ufrag || ufrag->empty()) return refused("missing a=ice-ufrag");
  if (!pwd || pwd->empty()) return refused("missing a=ice-pwd");
  if (!fingerprint_line) {
    if (media.other_fingerprint || session.other_fingerprint)
      return refused("no sha-256 fingerprint");
    return refused("missing a=fingerprint");
  }
  if (!setup) return refused("missing a=setup");
  description.ice_ufrag = *ufrag;
  description.ice_pwd = *pwd;
  const auto fingerprint = parse_fingerprint_text(*fingerprint_line);
  if (!fingerprint) return refused("malformed sha-256 fingerprint");
  description.fingerprint = *fingerprint;
  if (*setup == "actpass") {
    description.setup = DtlsSetup::ActPass;
  } else if (*setup == "active") {
    description.setup = DtlsSetup::Active;
  } else if (*setup == "passive") {
    description.setup = DtlsSetup::Passive;
  } else {
    return refused(fmt::format("unsupported a=setup:{}", *setup));
  }
  // A mid names a media section, so one at session level is not used.
  if (media.mid) description.mid = *media.mid;
  if (const auto port = either(media.sctp_port, session.sctp_port)) {
    const auto number = parse_number<std::uint16_t>(*port);
    if (!number || *number == 0) return refused("malformed a=sctp-port");
    description.sctp_port = *number;
  }
  if (const auto size = either(media.max_message_size, session.max_message_size)) {
    const auto number = parse_number<std::uint32_t>(*size);
    // Zero is accepted here, unlike for the port: in SDP it means the peer sets no limit.
    if (!number) return refused("malformed a=max-message-size");
    description.max_message_size = *number;
  }
  for (const std::string& line : media.candidates) {
    auto candidate = parse_candidate_line(line);
    if (candidate) {
      description.candidates.push_back(std::move(*candidate));
    } else {
      // A candidate that cannot be parsed does not refuse the description, as others may still
      // work. Its error text is kept for the caller.
      description.skipped_candidates.push_back(candidate.error().message);
    }
  }
  return description;
}

}  // namespace orb::webrtc
