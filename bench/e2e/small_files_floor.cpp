// The floor for measuring many small files: one thread, no service, no socket. For each
// path on the list: open, fstat, one read into a buffer larger than the file, count the
// byte values, close, and print the Shannon entropy. Written plainly, as a C programmer
// would, so that it stands for the least work the task needs.
//
//   qmt_small_files_floor LIST     (one path per line)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIST\n", argv[0]);
    return 64;
  }
  std::FILE* list = std::fopen(argv[1], "r");
  if (list == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  static unsigned char buffer[64 * 1024];
  char path[4096];
  int failures = 0;
  while (std::fgets(path, sizeof path, list) != nullptr) {
    path[std::strcspn(path, "\n")] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      ++failures;
      if (fd >= 0) ::close(fd);
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) {
      ++failures;
      continue;
    }
    std::uint64_t counts[256] = {};
    for (ssize_t i = 0; i < n; ++i) ++counts[buffer[i]];
    double entropy = 0;
    for (const std::uint64_t c : counts) {
      if (c == 0) continue;
      const double p = static_cast<double>(c) / static_cast<double>(n);
      entropy -= p * std::log2(p);
    }
    std::printf("%s %.6f\n", path, entropy);
  }
  std::fclose(list);
  return failures == 0 ? 0 : 1;
}
