#include "scanner/file_counting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>

#include "scanner/regular_file.hpp"

namespace qmt {
namespace {

// A small file's buffer is one byte more than its size, but at least this much for
// reading past the size a file reports (files under /proc report none).
constexpr std::size_t kSmallestBuffer = 16 * 1024;

// One counting thread's own state: its buffer, its counts, and where it is in its unit.
struct Side {
  explicit Side(std::size_t size)
      : buffer(std::make_unique_for_overwrite<unsigned char[]>(size)), buffer_size(size) {}

  std::unique_ptr<unsigned char[]> buffer;
  std::size_t buffer_size;
  ByteCounts counts{};
  std::uint64_t position = 0;  // next byte to count
  std::uint64_t unit_end = 0;  // end of the claimed unit
  std::uint64_t data_end = 0;  // [position, data_end) is known to hold data
};

ssize_t pread_retrying(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The state both sides share. Each side calls step() with its own Side until it returns
// false; the only shared writes are the unit cursor and the failure flag. The helper's
// completion is not kept here: see HelperDone.
class Measure {
 public:
  Measure(const RegularFile& file, CountKernel kernel, std::uint64_t unit_size)
      : fd_(file.fd()),
        size_(file.size()),
        kernel_(kernel),
        unit_size_(unit_size),
        unit_count_((size_ + unit_size - 1) / unit_size),
        // A file that fits one read is read whole, without asking where its holes are.
        seek_holes_(size_ > kReadSize) {}

  std::uint64_t unit_count() const { return unit_count_; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // One bounded piece of work: claiming a unit, locating or counting a hole, or one read
  // and its count. False when this side has nothing left to do.
  bool step(Side& side) {
    if (failed()) return false;
    if (side.position >= side.unit_end && !claim_unit(side)) return false;
    if (side.position >= side.data_end) {
      locate_data(side);
    } else {
      read_and_count(side);
    }
    return true;
  }

  // A file that fits the side's buffer with room to spare, in one read. True when that read
  // came short of filling the buffer: of a regular file, that is its end. A full buffer
  // means the file grew since the open; the caller reads on.
  bool read_whole(Side& side) {
    const ssize_t n = pread_retrying(fd_, side.buffer.get(), side.buffer_size, 0);
    if (n < 0) {
      fail();
      return true;
    }
    count(side, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n) < side.buffer_size;
  }

  // Bytes from `offset` on, for a file that grew past its size at the open or that reports
  // no size (as files under /proc do, whose reads may come short before their end); read
  // to the end by the caller alone after the shared extent.
  void count_beyond(Side& side, std::uint64_t offset) {
    while (!failed()) {
      const ssize_t n = pread_retrying(fd_, side.buffer.get(), side.buffer_size, offset);
      if (n < 0) fail();
      if (n <= 0) return;
      count(side, static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }

  void fail() { failed_.store(true, std::memory_order_release); }

 private:
  bool claim_unit(Side& side) {
    const std::uint64_t unit = next_unit_.fetch_add(1, std::memory_order_relaxed);
    if (unit >= unit_count_) return false;
    side.position = unit * unit_size_;
    side.unit_end = std::min(size_, side.position + unit_size_);
    if (!seek_holes_) side.data_end = side.unit_end;
    return true;
  }

  // Counts the hole at `position`, or learns how far the data there reaches.
  void locate_data(Side& side) {
    const off_t data = ::lseek(fd_, static_cast<off_t>(side.position), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {
        count_hole(side, current_end());  // no data from here to the end of the file
      } else {
        side.data_end = size_;  // no hole information: read everything
      }
      return;
    }
    if (static_cast<std::uint64_t>(data) > side.position) {
      count_hole(side, std::min(static_cast<std::uint64_t>(data), size_));
      return;
    }
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    // At least one byte, so that a file changing under the two calls cannot stall us.
    side.data_end =
        hole < 0 ? size_ : std::max(static_cast<std::uint64_t>(hole), side.position + 1);
  }

  // The file's end as it is now, within the extent measured: a file that shrank ends
  // where it ends, not in a hole.
  std::uint64_t current_end() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return size_;
    return std::min(size_, static_cast<std::uint64_t>(status.st_size));
  }

  // [position, hole_end) holds no data. Whole units beyond the side's own that lie in the
  // hole and are not claimed yet are taken in one step, so that a vast hole costs one
  // call instead of one per unit.
  void count_hole(Side& side, std::uint64_t hole_end) {
    if (hole_end <= side.position) {  // the file ended early
      side.position = side.unit_end;
      next_unit_.store(unit_count_, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t in_unit = std::min(hole_end, side.unit_end);
    side.counts[0] += in_unit - side.position;
    side.position = in_unit;
    if (hole_end <= side.unit_end) return;

    const std::uint64_t past_hole = hole_end >= size_ ? unit_count_ : hole_end / unit_size_;
    std::uint64_t next = next_unit_.load(std::memory_order_relaxed);
    while (next < past_hole) {
      if (next_unit_.compare_exchange_weak(next, past_hole, std::memory_order_relaxed)) {
        side.counts[0] += std::min(size_, past_hole * unit_size_) - next * unit_size_;
        return;
      }
    }
  }

  void read_and_count(Side& side) {
    const std::size_t size = static_cast<std::size_t>(
        std::min({std::uint64_t{side.buffer_size}, side.unit_end - side.position,
                  side.data_end - side.position}));
    const ssize_t n = pread_retrying(fd_, side.buffer.get(), size, side.position);
    if (n < 0) {
      fail();
    } else if (n == 0) {  // the file ended early: what was read is what there is
      side.position = side.unit_end;
      next_unit_.store(unit_count_, std::memory_order_relaxed);
    } else {
      count(side, static_cast<std::size_t>(n));
      side.position += static_cast<std::uint64_t>(n);
    }
  }

  void count(Side& side, std::size_t size) {
    count_bytes(kernel_, std::span<const unsigned char>(side.buffer.get(), size), side.counts);
  }

  const int fd_;
  const std::uint64_t size_;
  const CountKernel kernel_;
  const std::uint64_t unit_size_;
  const std::uint64_t unit_count_;
  const bool seek_holes_;
  std::atomic<std::uint64_t> next_unit_{0};
  std::atomic<bool> failed_{false};
};

// Set by the helper's last step, awaited by the caller. Owned by both: the caller may see
// the flag set, return and take its Measure with it while the helper is still inside
// notify_one(), so the flag must not live in the caller's frame.
using HelperDone = std::shared_ptr<std::atomic<std::uint32_t>>;

void wait_for_helper(const HelperDone& done) {
  while (done->load(std::memory_order_acquire) == 0) done->wait(0);
}

// The helper's share, one step per run on the pool, each run posting the next. Destroyed
// without having finished (the pool shut down), it fails the measure rather than leave
// the caller waiting. Once it has said it is done it touches only `done_`, which it
// co-owns: the measure and the side may be gone by then.
class HelperStep {
 public:
  HelperStep(Measure& measure, Side& side, asio::any_io_executor pool, HelperDone done)
      : measure_(&measure), side_(&side), pool_(std::move(pool)), done_(std::move(done)) {}
  HelperStep(HelperStep&& other) noexcept
      : measure_(std::exchange(other.measure_, nullptr)),
        side_(other.side_),
        pool_(std::move(other.pool_)),
        done_(std::move(other.done_)) {}
  HelperStep(const HelperStep&) = delete;
  HelperStep& operator=(const HelperStep&) = delete;
  HelperStep& operator=(HelperStep&&) = delete;
  ~HelperStep() {
    if (measure_ == nullptr) return;
    std::exchange(measure_, nullptr)->fail();
    finished();
  }

  void operator()() {
    if (measure_->step(*side_)) {
      asio::any_io_executor pool = pool_;
      asio::post(pool, std::move(*this));
      return;
    }
    measure_ = nullptr;
    finished();
  }

 private:
  void finished() {
    done_->store(1, std::memory_order_release);
    done_->notify_one();
  }

  Measure* measure_;
  Side* side_;
  asio::any_io_executor pool_;
  HelperDone done_;
};

void add_counts(const ByteCounts& from, ByteCounts& to) {
  for (std::size_t b = 0; b < from.size(); ++b) to[b] += from[b];
}

// The extent counted by the caller and a helper on `pool`; the helper's counts are added
// to the caller's.
void count_shared(Measure& measure, Side& own, const asio::any_io_executor& pool) {
  Side helper(kReadSize);
  const auto done = std::make_shared<HelperDone::element_type>(0);
  asio::post(pool, HelperStep(measure, helper, pool, done));
  while (measure.step(own)) {
  }
  wait_for_helper(done);
  add_counts(helper.counts, own.counts);
}

}  // namespace

std::optional<ByteCounts> count_file_bytes(std::string_view path, const CountingOptions& options) {
  const std::optional<RegularFile> file = open_regular_file(path);
  if (!file) return std::nullopt;

  const std::uint64_t unit_size = options.unit_size > 0 ? options.unit_size : kUnitSize;
  Measure measure(*file, options.kernel.value_or(best_kernel()), unit_size);
  // At least one byte more than the file: a read that does not fill it has met the end.
  Side own(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(file->size() + 1, kSmallestBuffer, kReadSize)));
  const auto before_long_measure = [&options] {
    if (options.before_long_measure) options.before_long_measure();
  };
  if (file->size() > 0 && file->size() < own.buffer_size) {
    if (!measure.read_whole(own)) {
      before_long_measure();  // it has grown, perhaps by much
      measure.count_beyond(own, own.buffer_size);
    }
  } else {
    before_long_measure();
    if (file->size() > kReadSize) ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const bool shared =
        options.pool && file->size() >= options.split_min_size && measure.unit_count() > 1;
    if (shared) {
      count_shared(measure, own, options.pool);
    } else {
      while (measure.step(own)) {
      }
    }
    measure.count_beyond(own, file->size());
  }
  if (measure.failed()) return std::nullopt;
  return own.counts;
}

}  // namespace qmt
