// Feeds arbitrary bytes to every counting kernel this CPU runs, from an unaligned start
// and split in two calls at an arbitrary point, and requires exactly the counts of a
// trivial loop. The first input byte chooses the misalignment and whether the rest is
// taken as it is or expanded from runs (so that long runs of one byte, broken anywhere,
// are as likely as noise); the second chooses the split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "scanner/count_kernels.hpp"

namespace {

void require_equal(const qmt::ByteCounts& counts, const qmt::ByteCounts& expected,
                   qmt::CountKernel kernel, std::size_t misalign, std::size_t split,
                   std::size_t size) {
  for (int b = 0; b < 256; ++b) {
    if (counts[b] == expected[b]) continue;
    std::fprintf(stderr,
                 "%s kernel, %zu bytes from %zu past alignment, split at %zu: byte %d counted "
                 "%llu times instead of %llu\n",
                 qmt::kernel_name(kernel), size, misalign, split, b,
                 static_cast<unsigned long long>(counts[b]),
                 static_cast<unsigned long long>(expected[b]));
    std::abort();
  }
}

// Control byte c below 128: the next c % 64 + 1 bytes as they are; from 128: the next byte
// repeated (c - 128) * 8 + 1 times. At most kMaxExpanded bytes, which is many blocks.
constexpr std::size_t kMaxExpanded = 32 * 1024;

std::vector<std::uint8_t> expand_runs(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < input.size() && out.size() < kMaxExpanded;) {
    const std::uint8_t control = input[i++];
    if (control < 128) {
      const std::size_t n = std::min<std::size_t>(control % 64 + 1, input.size() - i);
      out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(i),
                 input.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    } else if (i < input.size()) {
      out.insert(out.end(), (control - 128u) * 8 + 1, input[i++]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t misalign = data[0] % 64;
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  const std::vector<std::uint8_t> expanded =
      (data[0] & 64) ? expand_runs(input) : std::vector<std::uint8_t>();
  const std::span<const std::uint8_t> bytes = (data[0] & 64) ? std::span(expanded) : input;
  const std::size_t split = bytes.empty() ? 0 : (data[1] * 97u) % (bytes.size() + 1);

  qmt::ByteCounts expected{};
  for (const std::uint8_t b : bytes) ++expected[b];

  // A copy at the chosen distance past a 64-byte boundary.
  std::vector<unsigned char> buffer(bytes.size() + 64 + 63);
  auto* const aligned = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<std::uintptr_t>(buffer.data()) + 63) & ~std::uintptr_t{63});
  unsigned char* const start = aligned + misalign;
  std::copy(bytes.begin(), bytes.end(), start);
  const std::span<const unsigned char> copy(start, bytes.size());

  for (const auto kernel : qmt::kAllKernels) {
    if (!qmt::kernel_available(kernel)) continue;
    qmt::ByteCounts whole{};
    qmt::count_bytes(kernel, copy, whole);
    require_equal(whole, expected, kernel, misalign, copy.size(), copy.size());

    qmt::ByteCounts parts{};
    qmt::count_bytes(kernel, copy.first(split), parts);
    qmt::count_bytes(kernel, copy.subspan(split), parts);
    require_equal(parts, expected, kernel, misalign, split, copy.size());
  }
  return 0;
}
