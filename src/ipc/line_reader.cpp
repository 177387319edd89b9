#include "ipc/line_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace qmt {

asio::awaitable<LineReader::Outcome> LineReader::read_line() {
  finish_line();
  for (;;) {
    const std::string_view pending = buffered();
    const std::size_t newline = pending.find('\n', scanned_);
    const bool last = newline == std::string_view::npos && ended_ && !pending.empty();
    if (newline != std::string_view::npos || last) {
      Line line{pending.substr(0, last ? pending.size() : newline + 1)};
      consumed_ = line.text.size();
      scanned_ = 0;
      if (!utf8::is_valid(line.text)) co_return ReadError{"stream did not contain valid UTF-8"};
      co_return line;
    }
    // The stream has ended: a further read could wait for an edge that never comes.
    if (ended_) co_return EndOfStream{};
    scanned_ = pending.size();
    if (pending.size() > kMaxLineLength) {
      co_return ReadError{fmt::format("line longer than {} bytes", kMaxLineLength)};
    }
    std::string refusal = make_room();
    if (!refusal.empty()) co_return ReadError{std::move(refusal)};

    const auto space = asio::buffer(data_.get() + end_, capacity_ - end_);
    auto [error, length] =
        co_await socket_.async_read_some(space, asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) {
      ended_ = true;
    } else if (error) {
      co_return ReadError{error_code_text(error)};
    }
    end_ += length;
  }
}

void LineReader::finish_line() {
  begin_ += std::exchange(consumed_, 0);
  if (begin_ == end_) begin_ = end_ = 0;
  // The bytes that a long line took go back to the budget, and to the system, once it is
  // used, unless what follows it still needs them.
  if (capacity_ > kLineBufferStart && end_ - begin_ <= kLineBufferStart) {
    resize(kLineBufferStart);
  }
}

std::string LineReader::make_room() {
  if (end_ < capacity_) return {};
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return {};
  }
  // Full with one unfinished line. One byte more than the longest line leaves room for its
  // line feed.
  const std::size_t wanted =
      capacity_ == 0 ? kLineBufferStart : std::min(capacity_ * 2, kMaxLineLength + 1);
  if (resize(wanted)) return {};
  return peer_data_refusal("line buffers", claim_.budget());
}

bool LineReader::resize(std::size_t capacity) {
  if (!claim_.hold_line_bytes(capacity)) return false;
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  const std::size_t kept = end_ - begin_;
  if (kept > 0) std::memcpy(data.get(), data_.get() + begin_, kept);
  data_ = std::move(data);
  capacity_ = capacity;
  begin_ = 0;
  end_ = kept;
  return true;
}

}  // namespace qmt
