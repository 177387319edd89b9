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
constexpr std::size_t kChunkSize = 256 * 1024;

// Eight tables, one per byte lane of a 64-bit word: a run of one byte value then updates
// eight independent counters instead of waiting on one.
constexpr int kLanes = 8;

class ByteCounter {
 public:
  void add(const unsigned char* data, std::size_t size) {
    std::uint32_t lanes[kLanes][256] = {};  // a chunk never overflows 32 bits
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      for (int lane = 0; lane < kLanes; ++lane) {
        ++lanes[lane][(word >> (8 * lane)) & 0xFF];
      }
    }
    for (; i < size; ++i) ++lanes[0][data[i]];
    for (int byte = 0; byte < 256; ++byte) {
      std::uint64_t sum = 0;
      for (int lane = 0; lane < kLanes; ++lane) sum += lanes[lane][byte];
      counts_[byte] += sum;
    }
  }

  const std::uint64_t (&counts() const)[256] { return counts_; }

 private:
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
