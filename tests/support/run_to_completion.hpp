// Runs an awaitable to its end on a throwaway io_context, as a test's stand-in for the
// thread that would await it. Every run is bounded.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace qmt::testing {

// The awaitable's value, or nullopt when it had not completed within `limit`. An exception
// that escapes it is rethrown here.
template <typename T>
std::optional<T> run_to_completion(asio::awaitable<T> task,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  asio::io_context context;
  std::optional<T> outcome;
  auto body = [&]() -> asio::awaitable<void> { outcome.emplace(co_await std::move(task)); };
  asio::co_spawn(context, body, [](const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run_for(limit);
  return outcome;
}

// True when the awaitable completed within `limit`.
inline bool run_to_completion(asio::awaitable<void> task,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  return run_to_completion(done(std::move(task)), limit).has_value();
}

}  // namespace qmt::testing
