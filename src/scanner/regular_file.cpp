#include "scanner/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qmt {

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RegularFile> open_regular_file(std::string_view path) {
  const std::string name(path);
  if (name.find('\0') != std::string::npos) return std::nullopt;  // would name a shorter path

  struct stat checked {};
  if (::stat(name.c_str(), &checked) != 0 || !S_ISREG(checked.st_mode)) return std::nullopt;
  // Non-blocking and no controlling terminal, in case the path is swapped for a FIFO or a
  // terminal after the check: the open must neither hang nor take the line.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;

  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev ||
      opened.st_ino != checked.st_ino) {
    ::close(fd);
    return std::nullopt;
  }
  return RegularFile(fd, static_cast<std::uint64_t>(opened.st_size));
}

}  // namespace qmt
