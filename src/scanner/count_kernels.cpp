#include "scanner/count_kernels.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

// The vector kernels exist on x86-64 only; each is compiled for its instruction set alone
// (function target attributes), so the build stays portable and a CPU runs only what it
// has. Elsewhere the portable kernel serves.
#if defined(__x86_64__)
#include <immintrin.h>
#define QMT_X86_KERNELS 1
#define QMT_AVX2_TARGET __attribute__((target("avx2")))
#define QMT_BIT_PLANE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni,avx512vpopcntdq")))
#endif

namespace qmt {
namespace {

// Every kernel works on blocks of this size; a block of one repeated byte is counted at
// once. 512 bytes are eight bit planes of one 512-bit register each.
constexpr std::size_t kBlockSize = 512;

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Costs one comparison when the block's first eight bytes already differ, as in most
// mixed data; a zero-filled region is recognised at the speed of a memory scan.
bool is_uniform(const unsigned char* block) {
  const std::uint64_t pattern = 0x0101010101010101ull * block[0];
  if (load64(block) != pattern) return false;
  // Four independent chains of ORs, so that loads are not held up by one chain.
  std::uint64_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
  for (std::size_t i = 0; i < kBlockSize; i += 32) {
    d0 |= load64(block + i) ^ pattern;
    d1 |= load64(block + i + 8) ^ pattern;
    d2 |= load64(block + i + 16) ^ pattern;
    d3 |= load64(block + i + 24) ^ pattern;
  }
  return (d0 | d1 | d2 | d3) == 0;
}

// ---- Portable kernel -------------------------------------------------------------------

// Four tables, so that a run of one byte value updates four independent counters instead
// of waiting on one; byte i goes to table i % 4. Each byte is loaded on its own rather
// than shifted out of a word: the loads have ports to spare, and this ran 7% faster on
// executables than two words split by shifts, as fast on random bytes; eight tables were
// a sixth slower on random bytes. 16-bit counters keep the tables within 2 KiB of L1; each
// sees at most a quarter of a span plus three tail bytes before the tables are folded
// into the 64-bit totals, far below 65535.
constexpr std::size_t kFoldSpan = 128 * 1024;
static_assert(kFoldSpan / 4 + 3 <= 0xFFFF);

using PortableTables = std::uint16_t[4][256];

void count_mixed(const unsigned char* p, std::size_t size, PortableTables& t) {
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j) ++t[j % 4][p[i + j]];
  }
  for (; i < size; ++i) ++t[i % 4][p[i]];
}

void count_portable(const unsigned char* p, std::size_t size, ByteCounts& counts) {
  PortableTables tables;
  while (size > 0) {
    const std::size_t span = std::min(size, kFoldSpan);
    std::memset(tables, 0, sizeof tables);
    std::size_t i = 0;
    for (; i + kBlockSize <= span; i += kBlockSize) {
      if (is_uniform(p + i)) {
        counts[p[i]] += kBlockSize;
      } else {
        count_mixed(p + i, kBlockSize, tables);
      }
    }
    count_mixed(p + i, span - i, tables);
    for (int b = 0; b < 256; ++b) {
      counts[b] += std::uint64_t{tables[0][b]} + tables[1][b] + tables[2][b] + tables[3][b];
    }
    p += span;
    size -= span;
  }
}

#if QMT_X86_KERNELS

// ---- AVX2 kernel -----------------------------------------------------------------------
//
// A table count like the portable kernel's, tuned for the x86-64 CPUs without the
// bit-plane kernel's instructions. Each 64-bit word is split into its bytes by shifts, one
// load for eight bytes instead of eight, and byte i goes to table i % 16, so that runs of
// one value, common in executables, wait on no single counter. On an AMD Zen 3 in memory
// this counted random bytes at 2.2 GB/s and executables at 2.1 GB/s, against 1.4 and
// 1.3 GB/s for the portable kernel; 4 tables fed the same way were a tenth slower on
// executables, 8 and 32 as fast. AVX2 checks for uniform blocks and folds the tables.
//
// Counting on vectors alone lost: the bit-plane method with movemask planes has no
// population count instruction in AVX2, and the intersections with their pshufb counts
// alone ran at 0.8 GB/s; 16-bit indices made by vector instructions and counted from a
// buffer ran at 1.9 and 1.5 GB/s, each byte costing a load again.

constexpr std::size_t kWideTables = 16;
// Each 16-bit counter sees at most 1/16 of a span plus one byte of its tail.
constexpr std::size_t kWideFoldSpan = 512 * 1024;
static_assert(kWideFoldSpan / kWideTables + 1 <= 0xFFFF);
// Below this, zeroing and folding sixteen tables cost more than the faster count saves:
// the portable kernel took 5% less time on 128 bytes, 20% more on 512.
constexpr std::size_t kWideMinSize = 256;

using WideTables = std::uint16_t[kWideTables][256];

QMT_AVX2_TARGET inline bool is_uniform_avx2(const unsigned char* block) {
  const std::uint64_t pattern = 0x0101010101010101ull * block[0];
  if (load64(block) != pattern) return false;
  const __m256i first = _mm256_set1_epi8(static_cast<char>(block[0]));
  __m256i differences = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kBlockSize; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i));
    differences = _mm256_or_si256(differences, _mm256_xor_si256(bytes, first));
  }
  return _mm256_testz_si256(differences, differences) != 0;
}

QMT_AVX2_TARGET inline void count_wide_mixed(const unsigned char* p, std::size_t size,
                                             WideTables& t) {
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
#pragma GCC unroll 2
    for (std::size_t w = 0; w < 2; ++w) {
      std::uint64_t word = load64(p + i + 8 * w);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < 8; ++j) {
        ++t[8 * w + j][word & 0xFF];
        word >>= 8;
      }
    }
  }
  for (; i < size; ++i) ++t[i % kWideTables][p[i]];
}

// counts[b] += the sum of t[k][b] over the tables, eight values at a time in 32-bit lanes.
QMT_AVX2_TARGET void fold_wide(const WideTables& t, ByteCounts& counts) {
  for (int b = 0; b < 256; b += 8) {
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (std::size_t k = 0; k < kWideTables; ++k) {
      const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t[k][b]));
      sum = _mm256_add_epi32(sum, _mm256_cvtepu16_epi32(eight));
    }
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    for (int j = 0; j < 8; ++j) counts[b + j] += lanes[j];
  }
}

QMT_AVX2_TARGET void count_avx2(const unsigned char* p, std::size_t size, ByteCounts& counts) {
  if (size < kWideMinSize) {
    count_portable(p, size, counts);
    return;
  }
  alignas(32) WideTables tables;
  while (size > 0) {
    const std::size_t span = std::min(size, kWideFoldSpan);
    std::memset(tables, 0, sizeof tables);
    std::size_t i = 0;
    for (; i + kBlockSize <= span; i += kBlockSize) {
      if (is_uniform_avx2(p + i)) {
        counts[p[i]] += kBlockSize;
      } else {
        count_wide_mixed(p + i, kBlockSize, tables);
      }
    }
    count_wide_mixed(p + i, span - i, tables);
    fold_wide(tables, counts);
    p += span;
    size -= span;
  }
}

#endif

// ---- Bit-plane kernel ------------------------------------------------------------------
//
// Plane k of a block holds bit k of each of its 512 bytes, one plane per register. For a
// set S of bit positions, the population count of the AND of the planes in S is the
// number of bytes that have every bit of S set. Summed over blocks for all 256 sets,
// these counts give the exact count of each byte value by inclusion-exclusion (a Möbius
// transform over the subsets of 8 bits). The 256 intersections are formed as one of the
// 16 subsets of planes 0-3 AND one of the 16 of planes 4-7. The work per block does not
// depend on the data, except that a block of one repeated byte is counted directly.

#if QMT_X86_KERNELS

// Blocks whose subsets are formed before they are counted together, so that the 16
// accumulators of a 4x4 tile go to memory once per batch instead of once per block. The
// batch's subsets (32 KiB) just fit L1; on this machine 16 blocks ran 4% faster than 8 and
// 2% faster than 24, and 32 (64 KiB) a third slower.
constexpr std::size_t kBatchBlocks = 16;

struct alignas(64) SubsetBatch {
  __m512i low[16][kBatchBlocks];   // [subset of planes 0-3][block]
  __m512i high[16][kBatchBlocks];  // [subset of planes 4-7][block]
};

// Byte 8j+q of the output is byte 8q+j of the input: the bytes of plane j gathered.
alignas(64) constexpr unsigned char kGatherPlaneBytes[64] = {
    0,  8,  16, 24, 32, 40, 48, 56, 1,  9,  17, 25, 33, 41, 49, 57, 2,  10, 18, 26, 34, 42,
    50, 58, 3,  11, 19, 27, 35, 43, 51, 59, 4,  12, 20, 28, 36, 44, 52, 60, 5,  13, 21, 29,
    37, 45, 53, 61, 6,  14, 22, 30, 38, 46, 54, 62, 7,  15, 23, 31, 39, 47, 55, 63};

// Quadword selections for the three steps of an 8x8 quadword transpose; an index of 8
// and above selects from the second register.
alignas(64) constexpr std::uint64_t kTransposeIndex[6][8] = {
    {0, 8, 1, 9, 2, 10, 3, 11},   {4, 12, 5, 13, 6, 14, 7, 15}, {0, 1, 8, 9, 2, 3, 10, 11},
    {4, 5, 12, 13, 6, 7, 14, 15}, {0, 1, 2, 3, 8, 9, 10, 11},   {4, 5, 6, 7, 12, 13, 14, 15}};

QMT_BIT_PLANE_TARGET inline __m512i index_vector(const std::uint64_t (&index)[8]) {
  return _mm512_load_si512(index);
}

// The eight bit planes of a 512-byte block. Within every plane, the bit of a given byte
// sits at the same position, which is all the counting needs.
QMT_BIT_PLANE_TARGET inline void bit_planes(const unsigned char* block, __m512i (&plane)[8]) {
  // Turns each 8-byte group on its side: byte j of a quadword becomes bit j of its 8 bytes.
  const __m512i bit_selectors = _mm512_set1_epi64(0x8040201008040201);
  const __m512i gather = _mm512_load_si512(kGatherPlaneBytes);
  __m512i z[8];
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r) {
    const __m512i bytes = _mm512_loadu_si512(block + 64 * r);
    const __m512i on_side = _mm512_gf2p8affine_epi64_epi8(bit_selectors, bytes, 0);
    // The zero-masking form with every lane kept: g++ 12 warns about the plain one's
    // undefined pass-through operand.
    z[r] = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, gather, on_side);
  }
  // Now quadword j of z[r] holds plane j of the 64 bytes at 64r; transpose the 8x8
  // quadwords so that register j holds plane j of all 512.
  __m512i b[8];
#pragma GCC unroll 16
  for (int r = 0; r < 4; ++r) {
    b[r] = _mm512_permutex2var_epi64(z[r], index_vector(kTransposeIndex[0]), z[r + 4]);
    b[r + 4] = _mm512_permutex2var_epi64(z[r], index_vector(kTransposeIndex[1]), z[r + 4]);
  }
  __m512i c[8];
#pragma GCC unroll 16
  for (const int r : {0, 1, 4, 5}) {
    c[r] = _mm512_permutex2var_epi64(b[r], index_vector(kTransposeIndex[2]), b[r + 2]);
    c[r + 2] = _mm512_permutex2var_epi64(b[r], index_vector(kTransposeIndex[3]), b[r + 2]);
  }
#pragma GCC unroll 16
  for (int m = 0; m < 4; ++m) {
    plane[2 * m] =
        _mm512_permutex2var_epi64(c[2 * m], index_vector(kTransposeIndex[4]), c[2 * m + 1]);
    plane[2 * m + 1] =
        _mm512_permutex2var_epi64(c[2 * m], index_vector(kTransposeIndex[5]), c[2 * m + 1]);
  }
}

// subset[s] = AND of planes[i] for the bits i of s; the empty subset is all ones.
QMT_BIT_PLANE_TARGET inline void subsets_of_four(const __m512i* planes,
                                                 __m512i (*subset)[kBatchBlocks],
                                                 std::size_t block) {
  subset[0][block] = _mm512_set1_epi64(-1);
#pragma GCC unroll 16
  for (int s = 1; s < 16; ++s) {
    const int top = 31 - __builtin_clz(static_cast<unsigned>(s));
    const int rest = s ^ (1 << top);
    subset[s][block] = rest == 0 ? planes[top] : _mm512_and_si512(subset[rest][block], planes[top]);
  }
}

QMT_BIT_PLANE_TARGET inline bool is_uniform_block(const unsigned char* block) {
  const __m512i first = _mm512_set1_epi8(static_cast<char>(block[0]));
  __m512i differences = _mm512_setzero_si512();
#pragma GCC unroll 16
  for (int r = 0; r < 8; ++r) {
    // differences | (bytes ^ first)
    differences =
        _mm512_ternarylogic_epi64(differences, _mm512_loadu_si512(block + 64 * r), first, 0xF6);
  }
  return _mm512_test_epi64_mask(differences, differences) == 0;
}

// Adds popcount(high[h] & low[l]) of each batched block to totals[h*16 + l], in 4x4 tiles
// whose accumulators stay in registers.
QMT_BIT_PLANE_TARGET inline void count_batch(const SubsetBatch& batch, std::size_t blocks,
                                             __m512i (&totals)[256]) {
  for (int h = 0; h < 16; h += 4) {
    for (int l = 0; l < 16; l += 4) {
      __m512i acc[4][4];
#pragma GCC unroll 16
      for (auto& row : acc) {
#pragma GCC unroll 16
        for (auto& a : row) a = _mm512_setzero_si512();
      }
      for (std::size_t b = 0; b < blocks; ++b) {
#pragma GCC unroll 16
        for (int i = 0; i < 4; ++i) {
          const __m512i hv = batch.high[h + i][b];
#pragma GCC unroll 16
          for (int j = 0; j < 4; ++j) {
            const __m512i both = _mm512_and_si512(hv, batch.low[l + j][b]);
            acc[i][j] = _mm512_add_epi64(acc[i][j], _mm512_popcnt_epi64(both));
          }
        }
      }
#pragma GCC unroll 16
      for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < 4; ++j) {
          __m512i& total = totals[(h + i) * 16 + l + j];
          total = _mm512_add_epi64(total, acc[i][j]);
        }
      }
    }
  }
}

// Turns superset counts (bytes having all bits of S) into exact counts per byte value.
void add_from_superset_counts(std::uint64_t (&at_least)[256], ByteCounts& counts) {
  for (int bit = 1; bit < 256; bit <<= 1) {
    for (int s = 0; s < 256; ++s) {
      if ((s & bit) == 0) at_least[s] -= at_least[s | bit];
    }
  }
  for (int v = 0; v < 256; ++v) counts[v] += at_least[v];
}

QMT_BIT_PLANE_TARGET void count_bit_planes(const unsigned char* p, std::size_t size,
                                           ByteCounts& counts) {
  const std::size_t whole = size - size % kBlockSize;
  if (whole == 0) {
    count_portable(p, size, counts);
    return;
  }
  alignas(64) __m512i totals[256];
  for (__m512i& t : totals) t = _mm512_setzero_si512();
  SubsetBatch batch;
  std::size_t batched = 0;
  bool any_counted = false;
  for (std::size_t i = 0; i < whole; i += kBlockSize) {
    const unsigned char* block = p + i;
    if (is_uniform_block(block)) {
      counts[block[0]] += kBlockSize;
      continue;
    }
    __m512i planes[8];
    bit_planes(block, planes);
    subsets_of_four(planes, batch.low, batched);
    subsets_of_four(planes + 4, batch.high, batched);
    if (++batched == kBatchBlocks) {
      count_batch(batch, batched, totals);
      batched = 0;
      any_counted = true;
    }
  }
  if (batched > 0) {
    count_batch(batch, batched, totals);
    any_counted = true;
  }
  if (any_counted) {
    std::uint64_t at_least[256];
    for (int s = 0; s < 256; ++s) {
      alignas(64) std::uint64_t lanes[8];
      _mm512_store_si512(lanes, totals[s]);
      at_least[s] = 0;
      for (const std::uint64_t lane : lanes) at_least[s] += lane;
    }
    add_from_superset_counts(at_least, counts);
  }
  count_portable(p + whole, size - whole, counts);
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

bool cpu_has_bit_plane_features() {
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512vpopcntdq");
}

#else

bool cpu_has_avx2() { return false; }
bool cpu_has_bit_plane_features() { return false; }

#endif

}  // namespace

bool kernel_available(CountKernel kernel) {
  switch (kernel) {
    case CountKernel::kPortable:
      return true;
    case CountKernel::kAvx2: {
      static const bool available = cpu_has_avx2();
      return available;
    }
    case CountKernel::kBitPlane: {
      static const bool available = cpu_has_bit_plane_features();
      return available;
    }
  }
  return false;
}

const char* kernel_name(CountKernel kernel) {
  switch (kernel) {
    case CountKernel::kPortable:
      return "portable";
    case CountKernel::kAvx2:
      return "avx2";
    case CountKernel::kBitPlane:
      return "bit-plane";
  }
  return "unknown";
}

CountKernel best_kernel() {
  static const CountKernel best = [] {
    for (auto k = std::rbegin(kAllKernels); k != std::rend(kAllKernels); ++k) {
      if (kernel_available(*k)) return *k;
    }
    return CountKernel::kPortable;
  }();
  return best;
}

void count_bytes([[maybe_unused]] CountKernel kernel, std::span<const unsigned char> bytes,
                 ByteCounts& counts) {
#if QMT_X86_KERNELS
  if (kernel == CountKernel::kBitPlane && kernel_available(kernel)) {
    count_bit_planes(bytes.data(), bytes.size(), counts);
    return;
  }
  if (kernel == CountKernel::kAvx2 && kernel_available(kernel)) {
    count_avx2(bytes.data(), bytes.size(), counts);
    return;
  }
#endif
  count_portable(bytes.data(), bytes.size(), counts);
}

}  // namespace qmt
