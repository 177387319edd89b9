// Splits qmtctl's standard input into paths: records ended by a line feed (or a NUL with
// -0), each checked before it may become a request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qmt::ctl {

// No file has a longer path (the system refuses anything beyond PATH_MAX); a longer record
// is skipped without being held.
inline constexpr std::size_t kMaxPathLength = 64 * 1024;

class PathReader {
 public:
  struct Path {
    std::string text;
  };
  // A record that cannot be sent: `record` counts from 1, empty records included.
  struct Skipped {
    std::size_t record;
    std::string reason;
  };
  using Item = std::variant<Path, Skipped>;

  explicit PathReader(char separator) : separator_(separator) {}

  // More input. Call it only when next() has nothing left, which bounds what is held to
  // one chunk and one partial record.
  void feed(std::string_view bytes);
  // The end of the input: a last record without its separator still counts.
  void finish() { ended_ = true; }

  // The next path or skipped record; nothing when more input is needed (or none comes).
  // Empty records are passed over.
  std::optional<Item> next();
  bool exhausted() const { return ended_ && start_ == buffer_.size(); }

 private:
  std::optional<Item> take_record(std::size_t end, std::size_t resume);

  char separator_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet taken
  std::size_t record_ = 0;   // records seen so far
  bool discarding_ = false;  // inside a record already reported as too long
  bool ended_ = false;
};

}  // namespace qmt::ctl
