// The command dispatcher: executes the agent's commands strictly one at a time.
//
// Design: run_dispatcher runs on the process's first thread (the main io_context) and is
// the only code that touches the scanner and the NATS client, so neither needs a lock. It
// takes requests from the command queue in arrival order, executes each to the end,
// publishes scan results, answers the request (at most one reply, which the queue hands
// back to its connection with the others of its batch) and only then takes the next.
// Replies are held back only behind quick work; before a command that may take long they
// are handed over. It returns after answering `shutdown`, or when the queue has ended
// (every sender gone and every queued request answered). A large file's measure is
// shared with the worker pool; the dispatcher keeps its thread and waits for the pool's
// share before it goes on.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "ipc/channel.hpp"
#include "main/config.hpp"
#include "nats/client.hpp"
#include "scanner/scanner.hpp"

namespace qmt {

// Owned by the main routine, which drops its parts in order at the stop.
struct DispatcherState {
  const Config& config;
  PendingReplies& replies;           // counts every reply handed over until its connection wrote it
  std::optional<Scanner> scanner;    // replaced by a successful reload_rules
  std::optional<nats::Client> nats;  // absent when the start-up connection failed
  CountingOptions counting;          // the worker pool shares the counting of large files; the
                                     // dispatcher hands its held replies over before a long measure
};

// Why the dispatcher returned: a stop the agent asked for, or the end of every sender,
// which follows the listener's end.
enum class DispatcherEnd : std::uint8_t { ShutdownCommand, QueueEnded };

asio::awaitable<DispatcherEnd> run_dispatcher(DispatcherState& state, CommandReceiver& commands);

}  // namespace qmt
