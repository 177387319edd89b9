// Shannon entropy of a file's bytes, measured in one streaming pass.
#pragma once

#include <optional>
#include <string_view>

namespace qmt {

// Bits per byte, 0.0 to 8.0; absent when the file cannot be opened or read. Only regular
// files are read: a FIFO, a device or a socket could block the caller or never end, so
// they are treated as unreadable. Memory use is constant whatever the file's size.
std::optional<double> file_entropy(std::string_view path);

// The same measure over bytes already counted: counts[b] occurrences of byte b.
double entropy_of_counts(const std::uint64_t (&counts)[256]);

}  // namespace qmt
