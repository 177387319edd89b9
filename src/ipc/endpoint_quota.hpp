// What all connections of the endpoint may hold together: how many are open at once, and
// how many bytes of peers' data they keep: unfinished lines, commands on their way to the
// dispatcher, replies not yet written.
//
// Design: one EndpointQuota is shared by the listener and every connection task it starts,
// on whichever worker thread each runs; it outlives the listener while connections remain.
// Each admitted connection may hold its first peer_data_reserve bytes without asking
// anyone: that reserve is granted with its place, so a connection that keeps to small
// commands is served however full the shared budget is. What it holds beyond the reserve
// is charged to peer_data_budget, shared by all. Together the connections therefore hold
// at most max_connections * peer_data_reserve + peer_data_budget bytes of peers' data.
// The counts are atomics, claimed by compare-and-swap so that neither ever passes its
// limit, not even for a moment; nothing here waits or locks. A connection's Claim is used
// by its own task alone, and gives back its place and its bytes when it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qmt {

// Connections served at once. Far below the descriptor limit that the service raises to,
// so that accepting never has to stop for want of descriptors.
inline constexpr std::size_t kMaxConnections = 4096;
// Bytes each connection may hold outside the shared budget: its line buffer while lines are
// short, a short command and its reply.
inline constexpr std::size_t kPeerDataReserve = 1024;
// Bytes that all connections together may hold beyond their reserves. One unfinished line
// may take 1 MiB, and a command or a reply about as much.
inline constexpr std::size_t kPeerDataBudget = 64 * 1024 * 1024;

struct EndpointLimits {
  std::size_t max_connections = kMaxConnections;
  std::size_t peer_data_reserve = kPeerDataReserve;
  std::size_t peer_data_budget = kPeerDataBudget;
};

// The error text of a connection refused bytes: `held` names what would have grown
// ("line buffers", "replies").
std::string peer_data_refusal(std::string_view held, std::size_t budget);

class EndpointQuota : public std::enable_shared_from_this<EndpointQuota> {
 public:
  // What one connection holds, by kind.
  struct Holding {
    std::size_t line = 0;     // its line buffer's capacity
    std::size_t command = 0;  // its command, until the reply or word that none will come
    std::size_t reply = 0;    // its reply, until written
  };

  // One open connection: its place among the connections, its reserve, and the bytes it
  // holds. Moved, never copied.
  class Claim {
   public:
    Claim(Claim&& other) noexcept
        : quota_(std::move(other.quota_)),
          holding_(std::exchange(other.holding_, {})),
          charged_(std::exchange(other.charged_, 0)) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

    // Sets what this connection holds. Growing fails, and nothing changes, when the shared
    // budget would be passed; shrinking never fails.
    [[nodiscard]] bool hold(const Holding& next);
    [[nodiscard]] bool hold_line_bytes(std::size_t bytes);
    [[nodiscard]] bool hold_command_bytes(std::size_t bytes);
    // A reply takes its command's place: the command's bytes go as the reply's come.
    [[nodiscard]] bool hold_reply_bytes(std::size_t bytes);

    const Holding& holding() const { return holding_; }
    std::size_t line_bytes() const { return holding_.line; }
    std::size_t budget() const { return quota_->limits_.peer_data_budget; }

   private:
    friend class EndpointQuota;
    explicit Claim(std::shared_ptr<EndpointQuota> quota) : quota_(std::move(quota)) {}
    std::shared_ptr<EndpointQuota> quota_;
    Holding holding_;
    std::size_t charged_ = 0;  // beyond the reserve, from the shared budget
  };

  static std::shared_ptr<EndpointQuota> create(EndpointLimits limits = {});

  // A place for one more connection, with its reserve, or nothing when max_connections
  // are open.
  std::optional<Claim> admit();

  const EndpointLimits& limits() const { return limits_; }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  // Bytes charged to the shared budget by all connections.
  std::size_t charged() const { return charged_.load(std::memory_order_relaxed); }

 private:
  explicit EndpointQuota(EndpointLimits limits) : limits_(limits) {}
  // Adds `amount` to `count` unless that would pass `limit`.
  static bool take(std::atomic<std::size_t>& count, std::size_t amount, std::size_t limit);

  const EndpointLimits limits_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> charged_{0};
};

}  // namespace qmt
