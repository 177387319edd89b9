// Shannon entropy of a file's bytes.
#pragma once

#include <optional>
#include <string_view>

#include "scanner/count_kernels.hpp"
#include "scanner/file_counting.hpp"

namespace qmt {

// Bits per byte, 0.0 to 8.0; absent when the file cannot be opened or read. Only regular
// files are opened: a FIFO, a device or a socket could block the caller, never end, or
// act on being opened, so they are treated as unreadable. Memory use is constant whatever
// the file's size; `options` may share a large file with a pool thread.
std::optional<double> file_entropy(std::string_view path, const CountingOptions& options = {});

// The same measure over bytes already counted.
double entropy_of_counts(const ByteCounts& counts);

}  // namespace qmt
