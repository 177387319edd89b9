// Counting the byte values of a whole file: the work behind the entropy measure.
//
// Design: count_file_bytes runs on the caller's thread (the dispatcher) and returns only
// once every byte has been counted and nothing of the measure is in use on another
// thread; all of its state lives in the call. The file is read with pread() into a buffer
// of at most kReadSize per counting thread, so memory is constant whatever the file's
// size. A file smaller than one read costs one read: its buffer is at least a byte larger
// than the file, and a read that comes short of filling it has met the end, so neither a
// read-ahead hint nor a hole lookup nor a read that returns nothing is spent on it.
// Holes in larger files, found with SEEK_DATA/SEEK_HOLE, are counted as zero bytes
// without being read.
//
// Two threads: given a pool executor, a file of kSplitMinSize or more is shared. Its extent
// is cut into units of one read, and the caller and a helper on the pool each claim the
// next unit from one atomic cursor, so the side that runs faster (the pool may be busy,
// the machine loaded) takes more, and at the end one side waits for at most one read of
// the other. The helper runs as a chain of posted steps, each at most one read and its
// count (well under a millisecond), each posting the next, so the pool goes on serving
// connections and the NATS client between them. Each side has its own buffer and counts;
// the caller waits for the helper's last step with std::atomic::wait, on a flag that both
// own (the helper may still be in its notify when the caller has returned), then adds the
// two tables. A read error on either side stops both and fails the measure.
//
// A file that changes while it is counted gives what was read: the extent is the size at
// the open, bytes beyond it are read to the end of the file afterwards by the caller
// alone, and a read that ends early ends the count (a small file that filled its buffer
// has grown, and is read on).
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "scanner/count_kernels.hpp"

namespace qmt {

// One read, and the buffer of each counting thread: large enough to amortise the call,
// small enough to stay in L2 while its bytes are counted.
inline constexpr std::size_t kReadSize = 256 * 1024;

// The extent is claimed in units of this size, aligned to it: one read, so that the side
// that finishes first waits for at most one read of the other. (Units of 2 MiB were as
// fast on large files and up to a fifth slower on files of a few MiB.)
inline constexpr std::uint64_t kUnitSize = kReadSize;

// Smaller files are counted by the caller alone: waking and joining a second thread took
// most of what it saved (a third saved from 2 MiB up, a tenth below).
inline constexpr std::uint64_t kSplitMinSize = 2 * 1024 * 1024;

struct CountingOptions {
  // Forced by tests and benchmarks; otherwise the best kernel this CPU runs.
  std::optional<CountKernel> kernel;
  // Where the helper counts its share of a large file; threads other than the caller's
  // must run it. Without one, the caller counts every byte.
  asio::any_io_executor pool;
  // Lowered by tests, so that small files are shared and cut finely.
  std::uint64_t unit_size = kUnitSize;
  std::uint64_t split_min_size = kSplitMinSize;
  // Called once before a measure that takes more than one read, on the caller's thread:
  // its chance to let go of what should not wait behind a long measure.
  std::function<void()> before_long_measure;
};

// The counts of the bytes of the regular file at `path` (links followed); absent when it
// is not a regular file or cannot be opened or read. Other kinds of file are never opened.
std::optional<ByteCounts> count_file_bytes(std::string_view path,
                                           const CountingOptions& options = {});

}  // namespace qmt
