/*
 * Splits buffered bytes into records ended by the separator. feed() appends a chunk, next() looks
 * for the separator from start_, and take_record() checks the record's length and UTF-8 before
 * yielding it as a path. A record that grows past kMaxPathLength without a separator is reported
 * once, and its bytes are dropped as they arrive. So the buffer holds no more than one chunk and
 * one partial record.
 */
#include "ctl/path_reader.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qmt::ctl {

void PathReader::feed(std::string_view bytes) {
  // Drops the bytes already taken before appending, so they are not carried from one chunk to the
  // next.
  buffer_.erase(0, start_);
  start_ = 0;
  buffer_.append(bytes);
}

std::optional<PathReader::Item> PathReader::take_record(std::size_t end, std::size_t resume) {
  const std::string_view record(buffer_.data() + start_, end - start_);
  start_ = resume;
  if (discarding_) {  // the tail of a record already reported
    discarding_ = false;
    return std::nullopt;
  }
  ++record_;
  if (record.size() > kMaxPathLength) {
    return Skipped{record_, fmt::format("longer than {} bytes", kMaxPathLength)};
  }
  // An empty record still advances the count, so numbers match positions in the input: with
  // "a\n\n\xff\n" the invalid record is reported as record 3.
  if (record.empty()) return std::nullopt;
  if (!utf8::is_valid(record)) return Skipped{record_, "not valid UTF-8"};
  return Path{std::string(record)};
}

std::optional<PathReader::Item> PathReader::next() {
  while (start_ < buffer_.size()) {
    const std::size_t end = buffer_.find(separator_, start_);
    if (end != std::string::npos) {
      if (auto item = take_record(end, end + 1)) return item;
      continue;
    }
    // At the end, an unterminated tail becomes the last record; while discarding, it is the end of
    // the long record and is dropped.
    if (ended_) return take_record(buffer_.size(), buffer_.size());
    if (discarding_) {
      start_ = buffer_.size();
    } else if (buffer_.size() - start_ > kMaxPathLength) {
      // Report it now and drop what came of it; the rest is dropped as it arrives.
      ++record_;
      discarding_ = true;
      start_ = buffer_.size();
      return Skipped{record_, fmt::format("longer than {} bytes", kMaxPathLength)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qmt::ctl
