// The run time: two io_contexts and the threads that run them.
//
// Design: `main_context` is run by the process's first thread alone; the start-up, the
// dispatcher (so every command) and the stop run there, one thing at a time. While no
// command waits, the dispatcher sleeps on that thread in place: nothing else is posted
// there for it to run meanwhile. The worker pool runs the IPC listener, the connection
// tasks, the NATS client and, in short posted steps, its share of counting a large file
// for the entropy measure. The two sides meet only through the command queue, posted
// completions and, for that count and the stop's wait for unwritten replies, atomics. Destroying
// the Runtime stops the pool, joins its threads and then destroys every task still alive on either
// side.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace qmt {

// One worker per core besides the one the dispatcher keeps busy, and at least one: the
// dispatcher executes every command on its own thread, so more I/O threads than the
// remaining cores only add wake-ups between them.
unsigned default_worker_count();

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> build(unsigned worker_count);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& main_context() { return main_; }
  asio::io_context::executor_type pool_executor() { return pool_.get_executor(); }

 private:
  // The hint lets a single worker take its own completions without locking.
  explicit Runtime(unsigned worker_count) : pool_(static_cast<int>(worker_count)) {}
  void start_workers(unsigned count);

  // Declared before the pool, so that it outlives the pool's tasks as they are destroyed.
  // Nothing that outlives the dispatcher posts to it: a reply still held when the pool
  // goes touches only state it shares with the stop.
  asio::io_context main_{1};
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> pool_work_ =
      asio::make_work_guard(pool_);
  std::vector<std::thread> workers_;
};

}  // namespace qmt
