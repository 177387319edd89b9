// Reads newline-terminated lines from a connection, bounded in length and, across all
// connections, in the bytes their buffers hold.
//
// Design: one reader per connection task, used by that task alone. Its buffer starts at
// kLineBufferStart bytes and doubles while a line does not fit, up to one byte more than
// the longest line; every size it takes is first claimed through the connection's claim on
// the endpoint's quota. A buffer that grew for a long line shrinks back once that line has
// been used.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/endpoint_quota.hpp"

namespace qmt {

// The longest line accepted, without its line feed.
inline constexpr std::size_t kMaxLineLength = 1024 * 1024;
// What a connection's buffer holds while its lines are short: half its reserve, so that a
// short command and its reply fit in the other half however full the shared budget is.
inline constexpr std::size_t kLineBufferStart = kPeerDataReserve / 2;

class LineReader {
 public:
  struct Line {
    std::string_view text;  // up to and including the line feed, if one came
  };
  struct EndOfStream {};
  struct ReadError {
    std::string text;
  };
  using Outcome = std::variant<Line, EndOfStream, ReadError>;

  // `claim` accounts for the buffer's bytes; both must outlive the reader.
  LineReader(asio::local::stream_protocol::socket& socket, EndpointQuota::Claim& claim)
      : socket_(socket), claim_(claim) {}

  // The next line; its bytes must be UTF-8. A last line without a line feed is returned
  // whole before the end of the stream is reported. The text stays valid until the next
  // call to read_line() or finish_line().
  asio::awaitable<Outcome> read_line();

  // Done with the line returned last: a buffer that grew for it is given back.
  void finish_line();

  std::size_t capacity() const { return capacity_; }

 private:
  // Makes room after the buffered bytes: moves them to the front, or grows the buffer.
  // Empty when there is room; otherwise why there cannot be.
  std::string make_room();
  bool resize(std::size_t capacity);
  std::string_view buffered() const { return {data_.get() + begin_, end_ - begin_}; }

  asio::local::stream_protocol::socket& socket_;
  EndpointQuota::Claim& claim_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;     // first byte not yet returned
  std::size_t end_ = 0;       // one past the last byte read
  std::size_t scanned_ = 0;   // bytes after begin_ known to hold no line feed
  std::size_t consumed_ = 0;  // length of the line returned last, still to be dropped
  bool ended_ = false;        // the peer has closed its writing side
};

}  // namespace qmt
