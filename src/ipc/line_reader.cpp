#include "ipc/line_reader.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace qmt {

asio::awaitable<LineReader::Outcome> LineReader::read_line() {
  // The stream has ended: a further read could wait for an edge that never comes.
  if (ended_ && buffer_.empty()) co_return EndOfStream{};
  // One byte more than the longest line leaves room for its line feed.
  auto [error, length] =
      co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, kMaxLineLength + 1),
                                      '\n', asio::experimental::as_tuple(asio::use_awaitable));

  if (error == asio::error::eof) {
    ended_ = true;
    if (buffer_.empty()) co_return EndOfStream{};
    length = buffer_.size();  // the last line, without a line feed
  } else if (error == asio::error::not_found) {
    co_return ReadError{fmt::format("line longer than {} bytes", kMaxLineLength)};
  } else if (error) {
    co_return ReadError{error_code_text(error)};
  }

  Line line{buffer_.substr(0, length)};
  buffer_.erase(0, length);
  if (!utf8::is_valid(line.text)) co_return ReadError{"stream did not contain valid UTF-8"};
  co_return line;
}

}  // namespace qmt
