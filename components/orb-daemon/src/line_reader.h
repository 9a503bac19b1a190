// Reading a local socket line by line, for the IPC server's clients and for the
// take-over's talk with an incumbent: lines end with a line feed (a carriage return
// before it is dropped), and at the end of the stream the bytes after the last line
// feed still make a last line.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/proto/line_framing.h"

namespace orb::daemon {

// Why no further line comes.
struct LinesEnd {
  enum class Kind {
    EndOfStream,  // the peer closed its sending side; every line has been handed out
    TooLong,      // a line ran past the framing limit; the stream cannot go on
    ReadFailed,   // the read failed with `error`
  };
  Kind kind;
  boost::system::error_code error;
};

class LineReader {
 public:
  static constexpr std::size_t kReadBufferBytes = 8 * 1024;

  explicit LineReader(boost::asio::local::stream_protocol::socket& socket) : socket_(socket) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its terminator, valid until the next call; or the end. Once
  // an end has been returned, every further call returns it again.
  boost::asio::awaitable<tl::expected<std::string_view, LinesEnd>> next();

 private:
  boost::asio::local::stream_protocol::socket& socket_;
  proto::LineSplitter lines_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::string rest_;
  std::optional<LinesEnd> end_;
};

}  // namespace orb::daemon
