// Reads newline-terminated lines from a connection, bounded in length.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <string>
#include <variant>

namespace qmt {

// The longest line accepted, without its line feed.
inline constexpr std::size_t kMaxLineLength = 1024 * 1024;

class LineReader {
 public:
  struct Line {
    std::string text;  // up to and including the line feed, if one came
  };
  struct EndOfStream {};
  struct ReadError {
    std::string text;
  };
  using Outcome = std::variant<Line, EndOfStream, ReadError>;

  explicit LineReader(asio::local::stream_protocol::socket& socket) : socket_(socket) {}

  // The next line; its bytes must be UTF-8. A last line without a line feed is returned
  // whole before the end of the stream is reported.
  asio::awaitable<Outcome> read_line();

 private:
  asio::local::stream_protocol::socket& socket_;
  std::string buffer_;  // bytes read but not yet returned
  bool ended_ = false;  // the peer has closed its writing side
};

}  // namespace qmt
