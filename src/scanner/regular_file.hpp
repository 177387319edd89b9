// Opening a file to measure it, without ever opening anything but a regular file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmt {

// An open, read-only regular file; closes its descriptor when it goes.
class RegularFile {
 public:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // The size when it was opened; the file may change afterwards.
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// Opens `path` (links followed) for reading if it names a regular file; absent otherwise.
// The type is checked before the open: on a device or a FIFO the open alone can have
// effects (modem signals, a watchdog armed, a tape rewound), and the service usually runs
// as root. The opened file is then confirmed to be the one checked, so a path swapped in
// between is refused rather than read.
std::optional<RegularFile> open_regular_file(std::string_view path);

}  // namespace qmt
