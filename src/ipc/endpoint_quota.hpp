// What all connections of the endpoint may hold together: how many are open at once, and
// how many bytes their line buffers take.
//
// Design: one EndpointQuota is shared by the listener and every connection task it starts,
// on whichever worker thread each runs; it outlives the listener while connections remain.
// The counts are atomics, claimed by compare-and-swap so that neither ever passes its
// limit, not even for a moment; nothing here waits or locks. A connection's Claim gives
// back its place and its bytes when it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace qmt {

// Connections served at once. Far below the descriptor limit that the service raises to,
// so that accepting never has to stop for want of descriptors.
inline constexpr std::size_t kMaxConnections = 4096;
// Bytes of all connections' line buffers together. One unfinished line may take 1 MiB;
// this many lets 64 of them grow at once.
inline constexpr std::size_t kLineBufferBudget = 64 * 1024 * 1024;

struct EndpointLimits {
  std::size_t max_connections = kMaxConnections;
  std::size_t line_buffer_budget = kLineBufferBudget;
};

class EndpointQuota : public std::enable_shared_from_this<EndpointQuota> {
 public:
  // One open connection: its place among the connections and the bytes its line buffer
  // holds. Moved, never copied.
  class Claim {
   public:
    Claim(Claim&& other) noexcept
        : quota_(std::move(other.quota_)), line_bytes_(std::exchange(other.line_bytes_, 0)) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

    // Sets the bytes this connection's line buffer holds. Growing fails, and nothing
    // changes, when the budget of all line buffers would be passed; shrinking never fails.
    [[nodiscard]] bool hold_line_bytes(std::size_t bytes);
    std::size_t line_bytes() const { return line_bytes_; }
    std::size_t line_buffer_budget() const { return quota_->limits_.line_buffer_budget; }

   private:
    friend class EndpointQuota;
    explicit Claim(std::shared_ptr<EndpointQuota> quota) : quota_(std::move(quota)) {}
    std::shared_ptr<EndpointQuota> quota_;
    std::size_t line_bytes_ = 0;
  };

  static std::shared_ptr<EndpointQuota> create(EndpointLimits limits = {});

  // A place for one more connection, or nothing when max_connections are open.
  std::optional<Claim> admit();

  const EndpointLimits& limits() const { return limits_; }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  std::size_t line_bytes() const { return line_bytes_.load(std::memory_order_relaxed); }

 private:
  explicit EndpointQuota(EndpointLimits limits) : limits_(limits) {}
  // Adds `amount` to `count` unless that would pass `limit`.
  static bool take(std::atomic<std::size_t>& count, std::size_t amount, std::size_t limit);

  const EndpointLimits limits_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> line_bytes_{0};
};

}  // namespace qmt
