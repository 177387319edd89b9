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
  // Four interleaved tables of 16-bit counters; any CPU.
  kPortable,
  // Sixteen interleaved tables fed from 64-bit words, uniform blocks found with AVX2; an
  // x86-64 CPU with AVX2.
  kAvx2,
  // Bit planes of 512-byte blocks and population counts of their intersections; an x86-64
  // CPU with AVX512BW, AVX512VBMI, GFNI and AVX512VPOPCNTDQ.
  kBitPlane,
};

// Every kernel, slowest first. Tests and benchmarks go through those a CPU can run.
inline constexpr CountKernel kAllKernels[] = {CountKernel::kPortable, CountKernel::kAvx2,
                                              CountKernel::kBitPlane};

// "portable", "avx2", "bit-plane": for test and benchmark output.
const char* kernel_name(CountKernel kernel);

// Whether this CPU (and its operating system) can run `kernel`.
bool kernel_available(CountKernel kernel);

// The fastest kernel this CPU can run, decided once.
CountKernel best_kernel();

// Adds the counts of `bytes` to `counts`. A kernel the CPU cannot run is replaced by the
// portable one. Every kernel skips over a block that holds one repeated byte value.
void count_bytes(CountKernel kernel, std::span<const unsigned char> bytes, ByteCounts& counts);

}  // namespace qmt
