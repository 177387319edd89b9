#include "scanner/entropy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace qmt {
namespace {

// Large enough to amortise the read call, small enough to stay in the L2 cache while the
// bytes are counted.
constexpr std::size_t kChunkSize = 64 * 1024;

// Four tables, one per byte of a 32-bit word, so that a run of one byte value updates four
// independent counters instead of waiting on one; the next word is loaded before the
// current one is counted, so loads run ahead of the increments.
class ByteCounter {
 public:
  void add(const unsigned char* data, std::size_t size) {
    std::uint32_t t0[256] = {}, t1[256] = {}, t2[256] = {}, t3[256] = {};  // chunk < 4 GiB
    const auto count_word = [&](std::uint32_t w) {
      ++t0[w & 0xFF];
      ++t1[(w >> 8) & 0xFF];
      ++t2[(w >> 16) & 0xFF];
      ++t3[w >> 24];
    };
    std::size_t i = 0;
    if (size >= 20) {
      std::uint32_t next = load32(data);
      for (; i + 20 <= size; i += 16) {
        std::uint32_t word = next;
        next = load32(data + i + 4);
        count_word(word);
        word = next;
        next = load32(data + i + 8);
        count_word(word);
        word = next;
        next = load32(data + i + 12);
        count_word(word);
        word = next;
        next = load32(data + i + 16);
        count_word(word);
      }
    }
    for (; i < size; ++i) ++t0[data[i]];
    for (int byte = 0; byte < 256; ++byte) {
      counts_[byte] += std::uint64_t{t0[byte]} + t1[byte] + t2[byte] + t3[byte];
    }
  }

  const std::uint64_t (&counts() const)[256] { return counts_; }

 private:
  static std::uint32_t load32(const unsigned char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }

  std::uint64_t counts_[256] = {};
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens without blocking (a FIFO without a writer would otherwise hang the open) and
// accepts only regular files, whose reads always end.
int open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return -1;  // would name a shorter path
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

double entropy_of_counts(const std::uint64_t (&counts)[256]) {
  std::uint64_t total = 0;
  for (const std::uint64_t c : counts) total += c;
  if (total == 0) return 0.0;
  const double n = static_cast<double>(total);
  double entropy = 0.0;
  // Ascending byte order, zero counts skipped: the sum is reproducible to the last bit.
  for (const std::uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    entropy = entropy - p * std::log2(p);
  }
  return entropy;
}

std::optional<double> file_entropy(std::string_view path) {
  const FdCloser file{open_regular_file(std::string(path))};
  if (file.fd < 0) return std::nullopt;
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunkSize);
  ByteCounter counter;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.get(), kChunkSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    counter.add(buffer.get(), static_cast<std::size_t>(n));
  }
  return entropy_of_counts(counter.counts());
}

}  // namespace qmt
