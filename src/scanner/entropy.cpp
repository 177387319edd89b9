#include "scanner/entropy.hpp"

#include <cmath>
#include <cstdint>

namespace qmt {

double entropy_of_counts(const ByteCounts& counts) {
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

std::optional<double> file_entropy(std::string_view path, const CountingOptions& options) {
  const std::optional<ByteCounts> counts = count_file_bytes(path, options);
  if (!counts) return std::nullopt;
  return entropy_of_counts(*counts);
}

}  // namespace qmt
