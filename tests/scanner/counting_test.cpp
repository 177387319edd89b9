// Exactness of byte counting: every kernel, on one thread and on two, reading or skipping
// holes, must give exactly the counts of a trivial loop over the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "scanner/count_kernels.hpp"
#include "scanner/entropy.hpp"
#include "scanner/file_counting.hpp"
#include "scanner/scanner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qmt {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr std::size_t kBlock = 512;  // the kernels' block
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::vector<unsigned char> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<unsigned char> bytes(size);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(generator());
  return bytes;
}

std::vector<unsigned char> repeated(std::size_t size, unsigned char value) {
  return std::vector<unsigned char>(size, value);
}

// A file as pieces at offsets; what lies between them and up to `size` is a hole.
struct Piece {
  std::uint64_t offset;
  std::vector<unsigned char> bytes;
};

struct Shape {
  std::string name;
  std::uint64_t size;
  std::vector<Piece> pieces;
};

Shape contiguous(std::string name, std::vector<unsigned char> bytes) {
  const std::uint64_t size = bytes.size();
  return {std::move(name), size, {{0, std::move(bytes)}}};
}

std::vector<unsigned char> concat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Uniform blocks of every value, each followed by a block that differs from uniform in
// one byte only (at a different place each time): every value through the shortcut and
// through the full count.
std::vector<unsigned char> every_value_uniform_and_nearly() {
  std::vector<unsigned char> bytes;
  for (int v = 0; v < 256; ++v) {
    const auto value = static_cast<unsigned char>(v);
    const auto uniform = repeated(kBlock, value);
    bytes.insert(bytes.end(), uniform.begin(), uniform.end());
    auto nearly = uniform;
    nearly[(v * 7) % kBlock] = static_cast<unsigned char>(v + 1);
    bytes.insert(bytes.end(), nearly.begin(), nearly.end());
  }
  return bytes;
}

std::vector<Shape> shapes() {
  std::vector<Shape> all;
  all.push_back(contiguous("empty", {}));
  all.push_back(contiguous("one byte", {0xA5}));
  for (const std::size_t size :
       {kBlock - 1, kBlock, kBlock + 1, 8 * kBlock + 7, kReadSize - 1, kReadSize, kReadSize + 1}) {
    all.push_back(contiguous("random " + std::to_string(size), random_bytes(size, size)));
  }
  all.push_back(contiguous("every value, uniform and nearly", every_value_uniform_and_nearly()));
  // A uniform block whose only different byte is its last, or its first.
  all.push_back(contiguous("uniform but the last byte",
                           concat({repeated(kBlock - 1, 'A'), {'B'}, repeated(kBlock, 'A')})));
  all.push_back(
      contiguous("uniform but the first byte", concat({{'B'}, repeated(2 * kBlock - 1, 'A')})));
  // No block is uniform, and one value fills nearly all: the most any 16-bit table counter
  // of a kernel sees before its tables are folded into the totals.
  std::vector<unsigned char> nearly_uniform = repeated(2 * MiB, 0x33);
  for (std::size_t i = kBlock / 2; i < nearly_uniform.size(); i += kBlock) nearly_uniform[i] = 0;
  all.push_back(contiguous("nearly uniform over 2 MiB", std::move(nearly_uniform)));
  all.push_back(contiguous("uniform runs across reads",
                           concat({repeated(kReadSize + 3, 0), random_bytes(3 * kBlock, 7),
                                   repeated(kReadSize - 5, 0xFF)})));
  // Holes: block-aligned and large enough to be holes on any file system with holes.
  all.push_back({"hole at the start", 3 * MiB + 1000, {{3 * MiB, random_bytes(1000, 3)}}});
  all.push_back({"hole in the middle",
                 1 * MiB + 300 * KiB + 5,
                 {{0, random_bytes(300 * KiB, 4)}, {1 * MiB + 300 * KiB, {1, 2, 3, 4, 5}}}});
  all.push_back({"hole at the end", 5 * MiB, {{0, random_bytes(300 * KiB + 17, 5)}}});
  all.push_back({"only a hole", 4 * MiB + 3, {}});
  // Larger than the size from which files are shared, with units of both kinds.
  all.push_back({"holes and data over default units",
                 9 * MiB + 123,
                 {{0, random_bytes(100 * KiB, 6)},
                  {3 * MiB - 4 * KiB, random_bytes(2 * MiB + 8 * KiB, 8)},
                  {8 * MiB, repeated(300 * KiB, 0x42)}}});
  return all;
}

std::string write_shape(const TempDir& dir, const Shape& shape, int index) {
  const std::string path = dir.file("shape" + std::to_string(index));
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  for (const Piece& piece : shape.pieces) {
    EXPECT_EQ(
        ::pwrite(fd, piece.bytes.data(), piece.bytes.size(), static_cast<off_t>(piece.offset)),
        static_cast<ssize_t>(piece.bytes.size()));
  }
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(shape.size)), 0);
  ::close(fd);
  return path;
}

ByteCounts reference_counts(const Shape& shape) {
  ByteCounts counts{};
  std::uint64_t data_bytes = 0;
  for (const Piece& piece : shape.pieces) {
    for (const unsigned char b : piece.bytes) ++counts[b];
    data_bytes += piece.bytes.size();
  }
  counts[0] += shape.size - data_bytes;
  return counts;
}

// Empty when equal; otherwise the byte values whose counts differ.
std::string differences(const std::optional<ByteCounts>& counts, const ByteCounts& expected) {
  if (!counts) return "absent";
  std::string text;
  for (int b = 0; b < 256; ++b) {
    if ((*counts)[b] == expected[b]) continue;
    text += "byte " + std::to_string(b) + ": " + std::to_string((*counts)[b]) + " instead of " +
            std::to_string(expected[b]) + "; ";
  }
  return text;
}

std::vector<CountKernel> kernels_here() {
  std::vector<CountKernel> kernels;
  for (const CountKernel kernel : kAllKernels) {
    if (kernel_available(kernel)) {
      kernels.push_back(kernel);
    } else {
      std::cout << "note: this CPU cannot run the " << kernel_name(kernel)
                << " kernel; it is not checked here\n";
    }
  }
  return kernels;
}

TEST(ByteCounting, EveryKernelAndPathGivesTheCountsOfATrivialLoop) {
  TempDir dir;
  asio::thread_pool helper(1);
  const std::vector<Shape> all = shapes();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Shape& shape = all[i];
    const std::string path = write_shape(dir, shape, static_cast<int>(i));
    const ByteCounts expected = reference_counts(shape);
    for (const CountKernel kernel : kernels_here()) {
      SCOPED_TRACE(shape.name + ", " + kernel_name(kernel));

      // In memory, from an unaligned start as well: the kernel alone.
      if (shape.pieces.size() == 1 && shape.pieces[0].bytes.size() == shape.size) {
        for (const std::size_t misalign : {0, 1, 63}) {
          std::vector<unsigned char> buffer(misalign);
          buffer.insert(buffer.end(), shape.pieces[0].bytes.begin(), shape.pieces[0].bytes.end());
          ByteCounts counts{};
          count_bytes(kernel, std::span(buffer).subspan(misalign), counts);
          EXPECT_EQ(differences(counts, expected), "")
              << "in memory, " << misalign << " bytes past alignment";
        }
      }

      CountingOptions one_thread;
      one_thread.kernel = kernel;
      EXPECT_EQ(differences(count_file_bytes(path, one_thread), expected), "") << "one thread";

      // Every file shared, in units smaller than a read as well.
      for (const std::uint64_t unit : {std::uint64_t{64 * KiB}, kUnitSize}) {
        CountingOptions two_threads = one_thread;
        two_threads.pool = helper.get_executor();
        two_threads.unit_size = unit;
        two_threads.split_min_size = 0;
        EXPECT_EQ(differences(count_file_bytes(path, two_threads), expected), "")
            << "two threads, unit " << unit;
      }
    }
  }
}

TEST(ByteCounting, FilesWithoutASizeAreReadToTheirEndAndReadErrorsFail) {
  // Files under /proc report size 0 and still have content.
  std::ifstream in("/proc/version", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(content.empty());
  ByteCounts expected{};
  for (const char c : content) ++expected[static_cast<unsigned char>(c)];
  EXPECT_EQ(differences(count_file_bytes("/proc/version"), expected), "");

  // A regular file whose first read fails (address 0 is not mapped).
  EXPECT_EQ(count_file_bytes("/proc/self/mem"), std::nullopt);
}

// Special files must not even be opened: on real hardware the open alone acts.
TEST(ByteCounting, AFifoOrALinkToOneIsNeverOpened) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(fifo, link);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  const auto opens = [&] {
    int count = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->mask & IN_OPEN) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  };

  dir.write("rule.yar", "");
  LogCapture log;
  const Scanner scanner = std::move(Scanner::create(dir.path().string()).value());
  for (const std::string& path : {fifo, link}) {
    EXPECT_EQ(file_entropy(path), std::nullopt) << path;
    const ScanResult result = scanner.scan_file(path);
    EXPECT_TRUE(result.success) << path;
    EXPECT_EQ(result.entropy, std::nullopt) << path;
  }
  EXPECT_EQ(opens(), 0);

  // The watch does see an open, so the silence above means something.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ::close(reader);
  EXPECT_EQ(opens(), 1);
  ::close(watch);
}

}  // namespace
}  // namespace qmt
