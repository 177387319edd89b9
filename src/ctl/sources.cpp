/*
 * Implements the two request sources. OneRequest yields its line once and is finished after that.
 * PathsFromInput pulls items from a PathReader, turns each path into a request line and reports
 * each skipped record. read_input feeds the reader one read() at a time and marks the end of input
 * on end of file or on a read error.
 */
#include "ctl/sources.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <variant>

#include "ctl/request.hpp"

namespace qmt::ctl {

std::optional<std::string> OneRequest::next_request() {
  if (taken_) return std::nullopt;
  taken_ = true;
  // Moved out, because it is handed out only once.
  return std::move(line_);
}

std::optional<std::string> PathsFromInput::next_request() {
  // Skipped records are reported and passed over in a loop, so one call yields the next path that
  // can be sent, or nothing.
  while (std::optional<PathReader::Item> item = reader_.next()) {
    if (const auto* path = std::get_if<PathReader::Path>(&*item)) {
      return request_line(command_, path->text);
    }
    const auto& skip = std::get<PathReader::Skipped>(*item);
    std::fprintf(stderr, "qmtctl: input path %zu skipped: %s\n", skip.record, skip.reason.c_str());
    ++skipped_;
  }
  return std::nullopt;
}

void PathsFromInput::read_input() {
  char buffer[64 * 1024];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n > 0) {
    reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    return;
  }
  // EAGAIN and EINTR leave the reader open for the next poll.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0) {
    std::fprintf(stderr, "qmtctl: reading standard input: %s\n",
                 std::generic_category().message(errno).c_str());
    // A read error counts as a skip, so the exit status becomes 1, and the input is then treated
    // as ended.
    ++skipped_;
  }
  reader_.finish();
}

}  // namespace qmt::ctl
