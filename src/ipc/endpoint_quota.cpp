#include "ipc/endpoint_quota.hpp"

#include <utility>

namespace qmt {

std::shared_ptr<EndpointQuota> EndpointQuota::create(EndpointLimits limits) {
  return std::shared_ptr<EndpointQuota>(new EndpointQuota(limits));
}

bool EndpointQuota::take(std::atomic<std::size_t>& count, std::size_t amount, std::size_t limit) {
  std::size_t held = count.load(std::memory_order_relaxed);
  do {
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
  quota_->line_bytes_.fetch_sub(line_bytes_, std::memory_order_relaxed);
  quota_->connections_.fetch_sub(1, std::memory_order_relaxed);
}

bool EndpointQuota::Claim::hold_line_bytes(std::size_t bytes) {
  if (bytes > line_bytes_) {
    if (!take(quota_->line_bytes_, bytes - line_bytes_, quota_->limits_.line_buffer_budget)) {
      return false;
    }
  } else {
    quota_->line_bytes_.fetch_sub(line_bytes_ - bytes, std::memory_order_relaxed);
  }
  line_bytes_ = bytes;
  return true;
}

}  // namespace qmt
