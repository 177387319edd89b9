// Byte-value counting kernels: the inner loop of the entropy measure. Every kernel gives
// exact integer counts, so the choice changes the speed, never the result.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qmt {

// counts[b]: occurrences of byte value b.
using ByteCounts = std::array<std::uint64_t, 256>;

enum class CountKernel {
  // Four interleaved tables of 16-bit counters; any x86-64 or other CPU.
  kPortable,
  // Bit planes of 512-byte blocks and population counts of their intersections; needs
  // AVX512BW, AVX512VBMI, GFNI and AVX512VPOPCNTDQ.
  kBitPlane,
};

// Whether this CPU (and its operating system) can run `kernel`.
bool kernel_available(CountKernel kernel);

// The fastest kernel this CPU can run, decided once.
CountKernel best_kernel();

// Adds the counts of `bytes` to `counts`. A kernel the CPU cannot run is replaced by the
// portable one. Both skip over a block that holds one repeated byte value.
void count_bytes(CountKernel kernel, std::span<const unsigned char> bytes, ByteCounts& counts);

}  // namespace qmt
