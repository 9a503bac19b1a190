/*
 * Handles input and output that need the terminal itself: prompts, a password read without echo, a
 * numbered device choice, and a private file for clipboard bytes. The password path writes its
 * prompt to /dev/tty, turns echo off, reads one line byte by byte and restores the terminal before
 * the text is checked. The settings to restore live in globals because signal handlers need them,
 * so only one hidden read may run at a time. Buffers that held the secret are wiped on the way
 * out.
 */
#include "orb/cli/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "orb/i18n/i18n.h"
#include "orb/proto/unicode_whitespace.h"
#include "orb/proto/utf8.h"
#include "text_util.h"

namespace orb::cli {
namespace {

using i18n::MessageArg;

// The terminal whose echo is off, and how to put it back, for the signal handlers.
volatile sig_atomic_t g_restore_fd = -1;
// Meaningful only while g_restore_fd is not negative, so it is filled before that descriptor is
// set.
termios g_saved{};
// Each signal shares its index with the slot in g_previous that keeps its earlier handling.
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction g_previous[sizeof kRestoredSignals / sizeof kRestoredSignals[0]];

// Puts the echo back, then lets the signal take its default effect. The default has to be set
// before raising, or this handler would simply run again.
void restore_and_reraise(int signal_number) {
  if (g_restore_fd >= 0) ::tcsetattr(g_restore_fd, TCSANOW, &g_saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Keeps echo off from a successful start until stop. It borrows the descriptor, which must stay
// open until stop has run. The destructor covers exits that skip stop and does nothing after it.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  int start() {
    if (::tcgetattr(fd_, &g_saved) != 0) return errno;
    termios quiet = g_saved;
    // Line mode stays on so the terminal still handles erasing, and ISIG stays on so an interrupt
    // key raises a signal and reaches the handler.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON | ISIG;
    // The order matters: saved settings, descriptor and handlers are all in place before echo goes
    // off, so a listed signal arriving afterwards can restore the terminal.
    g_restore_fd = fd_;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
      ::sigaction(kRestoredSignals[i], &action, &g_previous[i]);
    }
    // TCSAFLUSH drops input typed before this point, so earlier keystrokes do not become part of
    // the secret.
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      // Kept now because the calls inside stop may overwrite errno.
      const int error = errno;
      stop();
      return error;
    }
    active_ = true;
    return 0;
  }
  void stop() {
    // The terminal is restored while the handlers are still installed. A signal that arrives after
    // the descriptor is cleared skips the terminal and only takes its default effect.
    if (g_restore_fd >= 0) ::tcsetattr(fd_, TCSANOW, &g_saved);
    g_restore_fd = -1;
    for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
      ::sigaction(kRestoredSignals[i], &g_previous[i], nullptr);
    }
    active_ = false;
  }
  ~EchoOff() {
    if (active_) stop();
  }

 private:
  int fd_;
  bool active_ = false;
};

// Moves a secret out of `from` and wipes what the move leaves behind in it (a short
// text lives inside the string object itself and stays there after a move).
std::string take_secret(std::string& from) {
  std::string out = std::move(from);
  explicit_bzero(from.data(), from.capacity());
  from.clear();
  return out;
}

// Appends a byte to a secret; when the buffer must grow, the old one is wiped before it
// is freed.
void append_secret(std::string& secret, char byte) {
  // Growing the string in place would free the old buffer with the secret still in it. A full
  // 8192-byte buffer is copied into one of at least 16384, wiped, and freed through larger after
  // the swap.
  if (secret.size() == secret.capacity()) {
    std::string larger;
    larger.reserve(secret.capacity() * 2);
    larger.assign(secret);
    explicit_bzero(secret.data(), secret.size());
    secret.swap(larger);
  }
  secret.push_back(byte);
}

}  // namespace

// Writes to the terminal directly, so the prompt is seen even when standard output is redirected.
tl::expected<void, std::string> cli_console_prompt(std::string_view text) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      const std::string error = std::strerror(errno);
      ::close(fd);
      return tl::unexpected(error);
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
  return {};
}

// Returns one line without its line end. A line cut off by end of input is an error, not a shorter
// secret, and each failure after reading starts wipes what was read.
tl::expected<std::string, std::string> read_hidden_line() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  EchoOff echo(fd);
  if (int error = echo.start(); error != 0) {
    ::close(fd);
    return tl::unexpected(std::string(std::strerror(error)));
  }
  std::string line;
  // Room for a long secret up front, so append_secret seldom has to move it.
  line.reserve(8192);
  int read_error = 0;
  bool ended_with_newline = false;
  while (true) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (got == 0) break;
    append_secret(line, byte);
    if (byte == '\n') {
      ended_with_newline = true;
      break;
    }
  }
  write_stdout("\n");
  // Called by hand because the descriptor is closed next; the destructor runs too late to use it.
  echo.stop();
  ::close(fd);
  auto wipe = [&line] {
    explicit_bzero(line.data(), line.size());
    line.clear();
  };
  if (read_error != 0) {
    wipe();
    return tl::unexpected(std::string(std::strerror(read_error)));
  }
  if (!proto::utf8_is_valid(line)) {
    wipe();
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  if (!ended_with_newline) {
    wipe();
    return tl::unexpected(std::string("unexpected end of file"));
  }
  line.back() = '\0';
  line.pop_back();
  // Drops one carriage return before the line end, so "abc\r\n" gives "abc".
  if (!line.empty() && line.back() == '\r') {
    line.back() = '\0';
    line.pop_back();
  }
  return take_secret(line);
}

// Failures of the prompt and of the read end in the same translated message with the system's text
// in it. The prompt comes first, since starting the hidden read discards pending input.
tl::expected<std::string, ClientError> cli_read_password(std::string_view prompt_key) {
  const Language language = cli_tr();
  auto failed = [&](const std::string& error) {
    return tl::unexpected(ClientError::message(i18n::i18n_translate(
        language, "cli.auth.passwordReadFailed", {MessageArg::text("error", error)})));
  };
  if (auto prompted = cli_console_prompt(i18n::i18n_text(language, prompt_key)); !prompted) {
    return failed(prompted.error());
  }
  auto line = read_hidden_line();
  if (!line) return failed(line.error());
  return take_secret(*line);
}

// Returns the choice counted from 1, as the user typed it; a caller subtracts 1 for an index.
// Blank input, input that is no number and a number outside 1 to count each get their own message.
tl::expected<std::size_t, std::string> cli_parse_pick(std::string_view line, std::size_t count) {
  const Language language = cli_tr();
  const std::string_view trimmed = proto::trim_unicode_whitespace(line);
  if (trimmed.empty()) return tl::unexpected(i18n::i18n_text(language, "cli.pick.noSelection"));
  std::string_view digits = trimmed;
  // One leading plus is accepted, so "+3" is 3. A lone "+" leaves no digits and is invalid, and so
  // is "-1".
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a next
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      valid = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (!valid) {
    return tl::unexpected(i18n::i18n_translate(language, "cli.pick.invalidSelection",
                                               {MessageArg::text("input", std::string(trimmed))}));
  }
  if (value < 1 || value > count) {
    return tl::unexpected(
        i18n::i18n_translate(language, "cli.pick.outOfRange",
                             {MessageArg::number("count", static_cast<std::int64_t>(count)),
                              MessageArg::text("index", std::to_string(value))}));
  }
  return static_cast<std::size_t>(value);
}

std::optional<proto::Uuid> cli_pick_device(const std::vector<PickCandidate>& candidates) {
  std::string list;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    list += pad_left(std::to_string(i + 1), 2) + ") " + terminal_safe(candidates[i].display_name) +
            "\n";
  }
  write_stdout(list + i18n::i18n_text(cli_tr(), "cli.pick.prompt"));
  std::string line;
  // End of input goes on with an empty line and reports that nothing was selected; only a broken
  // stream returns without a message.
  if (!std::getline(std::cin, line) && std::cin.bad()) return std::nullopt;
  auto picked = cli_parse_pick(line, candidates.size());
  if (!picked) {
    write_stderr(picked.error() + "\n");
    return std::nullopt;
  }
  // cli_parse_pick has checked the range, so the index is valid; an empty candidate list never
  // gets here.
  return candidates[*picked - 1].device_id;
}

std::string cli_format_two_part_line(std::size_t number, const proto::IpcDevice& device) {
  std::string addresses;
  for (std::size_t i = 0; i < device.addresses.size(); ++i) {
    if (i) addresses += ", ";
    addresses += device.addresses[i];
  }
  return pad_left(std::to_string(number), 2) + ") " +
         pad_right(terminal_safe(device.display_name), 20) + " " +
         pad_right("[" + device.source + "]", 11) + " " + terminal_safe(addresses);
}

// Puts the bytes into a new file in a new folder named by a random UUID, both open to the owner
// only. mkdir fails if the folder exists, and O_EXCL with O_NOFOLLOW refuses an existing file or a
// link. The file is left in place for the caller.
tl::expected<std::filesystem::path, std::string> cli_clipboard_file(
    const std::filesystem::path& base, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(base, error);
  if (error) return tl::unexpected(error.message());
  const auto folder = base / proto::uuid_to_string(proto::uuid_new_v4());
  if (::mkdir(folder.c_str(), 0700) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  const auto file = folder / ".veltrino-clipboard";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const std::string message = std::strerror(errno);
      ::close(fd);
      return tl::unexpected(message);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Checked because some file systems report a failed write only on close.
  if (::close(fd) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  return file;
}

}  // namespace orb::cli
