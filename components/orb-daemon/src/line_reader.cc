/*
 * Turns a socket's byte stream into lines: each call first hands out what is already buffered and
 * reads more only when no complete line is left.
 */
#include "line_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orb::daemon {

namespace asio = boost::asio;

asio::awaitable<tl::expected<std::string_view, LinesEnd>> LineReader::next() {
  for (;;) {
    if (end_) co_return tl::unexpected(*end_);
    auto line = lines_.next_line();
    if (!line) {
      end_ = LinesEnd{LinesEnd::Kind::TooLong, {}};
      continue;
    }
    if (*line) co_return **line;
    boost::system::error_code error;
    const std::size_t count = co_await socket_.async_read_some(
        asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      end_ = LinesEnd{LinesEnd::Kind::EndOfStream, {}};
      // end_ is set before the leftover is returned, so the next call reports the end. Input
      // "a\nb" followed by a close gives "a", "b", then EndOfStream. The leftover moves to rest_
      // because the returned view needs storage that outlives this call.
      if (auto rest = lines_.take_rest()) {
        rest_ = std::move(*rest);
        co_return std::string_view(rest_);
      }
      continue;
    }
    if (error) {
      end_ = LinesEnd{LinesEnd::Kind::ReadFailed, error};
      continue;
    }
    lines_.feed(std::string_view(buffer_.data(), count));
  }
}

}  // namespace orb::daemon
