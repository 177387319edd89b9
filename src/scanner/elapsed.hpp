// Whole milliseconds of the monotonic clock since `start`, truncated; 0 if the clock
// reads earlier than `start`.
#pragma once

#include <chrono>
#include <cstdint>

namespace qmt {

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace qmt
