/*
 * Builds the run time: pool threads start at build, and a work guard keeps them running.
 * Destruction releases the guard, stops the pool and joins every worker.
 */
#include "main/runtime.hpp"

#include <algorithm>
#include <exception>

namespace qmt {

unsigned default_worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  // For example, 8 cores give 7 workers; 0 (unknown) or 1 core give 1.
  return cores > 1 ? cores - 1 : 1;
}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned worker_count) {
  try {
    // A requested count of 0 becomes 1.
    const unsigned count = std::max(worker_count, 1u);
    std::unique_ptr<Runtime> runtime(new Runtime(count));
    runtime->start_workers(count);
    return runtime;
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

void Runtime::start_workers(unsigned count) {
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] { pool_.run(); });
  }
}

Runtime::~Runtime() {
  pool_work_.reset();
  pool_.stop();
  for (std::thread& worker : workers_) worker.join();
}

}  // namespace qmt
