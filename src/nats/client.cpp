#include "nats/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "nats/address.hpp"
#include "nats/core.hpp"
#include "nats/errors.hpp"
#include "nats/protocol.hpp"

namespace qmt::nats {
namespace {

constexpr std::string_view kChannelClosed = "failed to send message: channel closed";

Failure closed_failure() { return Failure{std::string(kChannelClosed)}; }

}  // namespace

asio::awaitable<Expected<Client>> Client::connect(asio::any_io_executor io,
                                                  std::string_view address, Options options) {
  auto servers = parse_server_list(address);
  if (!servers) co_return Failure{servers.error()};
  const std::size_t buffer_limit = options.buffer_limit;
  auto core =
      std::make_shared<detail::Core>(std::move(io), std::move(servers).value(), std::move(options));
  const detail::Core::Strand strand = core->strand();
  // The core's lambda keeps it alive until the attempt ends; the outcome comes back to
  // this coroutine's executor.
  // Built in named locals: g++ 12 mishandles temporaries inside a co_await expression.
  auto first_connect = [core]() { return core->first_connect(); };
  auto attempt = asio::co_spawn(strand, std::move(first_connect), asio::use_awaitable);
  const detail::FirstOutcome outcome = co_await std::move(attempt);
  if (!outcome.ok) co_return Failure{outcome.error};
  Client client(std::move(core), outcome.max_payload, buffer_limit);
  co_return client;
}

Client::Client(std::shared_ptr<detail::Core> core, std::size_t max_payload,
               std::size_t buffer_limit)
    : core_(std::move(core)), max_payload_(max_payload), buffer_limit_(buffer_limit) {}

Client::Client(Client&& other) noexcept
    : core_(std::move(other.core_)),
      max_payload_(other.max_payload_),
      buffer_limit_(other.buffer_limit_),
      total_accepted_(other.total_accepted_),
      total_written_(other.total_written_) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
    max_payload_ = other.max_payload_;
    buffer_limit_ = other.buffer_limit_;
    total_accepted_ = other.total_accepted_;
    total_written_ = other.total_written_;
  }
  return *this;
}

Client::~Client() { close(); }

void Client::close() {
  if (!core_) return;
  core_->outbound().close();
  asio::post(core_->strand(), [core = core_]() { core->shutdown(); });
  core_.reset();
}

void Client::read_notices() {
  while (core_->notices().try_receive([this](std::error_code, detail::Notice notice) {
    total_written_ = notice.total_written;
    max_payload_ = notice.max_payload;
  })) {
  }
}

Status Client::publish(std::string_view subject, std::string_view payload) {
  if (!core_ || !core_->outbound().is_open()) return closed_failure();
  read_notices();
  if (auto valid = check_subject(subject); !valid) return valid;
  if (auto fits = check_pub_line(subject, payload.size()); !fits) return fits;
  if (payload.size() > max_payload_) {
    return Failure{describe_payload_over_limit(max_payload_, payload.size())};
  }
  const std::size_t size = pub_frame_size(subject, payload);
  const std::uint64_t buffered = total_accepted_ - total_written_;
  if (buffered + size > buffer_limit_) {
    return Failure{"failed to send message: outbound buffer full (" + std::to_string(buffered) +
                   " of " + std::to_string(buffer_limit_) + " bytes waiting for the server)"};
  }
  std::string frame;
  frame.reserve(size);
  append_pub(frame, subject, payload);
  if (!core_->outbound().try_send(std::error_code{}, std::move(frame))) {
    if (!core_->outbound().is_open()) return closed_failure();
    return Failure{"failed to send message: outbound buffer full"};
  }
  total_accepted_ += size;
  return {};
}

}  // namespace qmt::nats
