/*
 * Implements admission and byte accounting for the endpoint's connections. admit takes one slot by
 * compare-and-swap and returns a Claim that shares the quota. Each hold_* call copies the current
 * Holding, changes one field and passes it to hold. hold charges only the part of the total above
 * the reserve to the shared count, taking or returning the difference from the previous charge.
 * The Claim's destructor gives back both its charge and its slot.
 */
#include "ipc/endpoint_quota.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace qmt {
namespace {

// The sum of what a connection holds, or the largest size when it would overflow: no
// budget has room for that.
std::size_t total_of(const EndpointQuota::Holding& holding) {
  std::size_t total = 0;
  for (const std::size_t part : {holding.line, holding.command, holding.reply}) {
    // Saturates rather than wrapping, so an overflowing total can never become a small charge.
    if (__builtin_add_overflow(total, part, &total)) return std::numeric_limits<std::size_t>::max();
  }
  return total;
}

}  // namespace

std::string peer_data_refusal(std::string_view held, std::size_t budget) {
  return fmt::format("{} of all connections would pass {} bytes", held, budget);
}

std::shared_ptr<EndpointQuota> EndpointQuota::create(EndpointLimits limits) {
  return std::shared_ptr<EndpointQuota>(new EndpointQuota(limits));
}

bool EndpointQuota::take(std::atomic<std::size_t>& count, std::size_t amount, std::size_t limit) {
  std::size_t held = count.load(std::memory_order_relaxed);
  do {
    // Testing amount > limit first keeps limit - amount from underflowing. For example, with limit
    // 10, held 7 and amount 4, the test 7 > 6 refuses. When compare_exchange_weak loses a race it
    // reloads held, and the test runs again.
    if (amount > limit || held > limit - amount) return false;
  } while (!count.compare_exchange_weak(held, held + amount, std::memory_order_relaxed));
  return true;
}

std::optional<EndpointQuota::Claim> EndpointQuota::admit() {
  if (!take(connections_, 1, limits_.max_connections)) return std::nullopt;
  return Claim(shared_from_this());
}

EndpointQuota::Claim::~Claim() {
  if (!quota_) return;
  if (charged_ > 0) quota_->charged_.fetch_sub(charged_, std::memory_order_relaxed);
  quota_->connections_.fetch_sub(1, std::memory_order_relaxed);
}

bool EndpointQuota::Claim::hold(const Holding& next) {
  const std::size_t total = total_of(next);
  const std::size_t reserve = quota_->limits_.peer_data_reserve;
  // With a reserve of 1024, a total of 1500 charges 476 and a total of 800 charges 0.
  const std::size_t charge = total > reserve ? total - reserve : 0;
  // Within its reserve a connection touches no shared count.
  if (charge > charged_) {
    if (!take(quota_->charged_, charge - charged_, quota_->limits_.peer_data_budget)) return false;
  } else if (charge < charged_) {
    quota_->charged_.fetch_sub(charged_ - charge, std::memory_order_relaxed);
  }
  charged_ = charge;
  holding_ = next;
  return true;
}

bool EndpointQuota::Claim::hold_line_bytes(std::size_t bytes) {
  Holding next = holding_;
  next.line = bytes;
  return hold(next);
}

bool EndpointQuota::Claim::hold_command_bytes(std::size_t bytes) {
  Holding next = holding_;
  next.command = bytes;
  return hold(next);
}

bool EndpointQuota::Claim::hold_reply_bytes(std::size_t bytes) {
  Holding next = holding_;
  next.command = 0;
  next.reply = bytes;
  return hold(next);
}

}  // namespace qmt
