// The IPC endpoint: a Unix-domain stream socket at the configured path.
//
// Design: start_listener runs as one detached task on the worker pool. It binds the socket
// (owner-only), then accepts until accepting fails for good, starting one detached
// connection task per accepted peer with its own copy of the command sender. Peers whose
// user is neither the service's own nor root are closed at once, and so are peers beyond
// the limit of open connections; each admitted one gets its reserve of bytes, and what the
// connections hold beyond their reserves shares one budget. Running out of descriptors or
// memory pauses accepting briefly instead of ending it. The socket file is left in place
// when the task ends; the next start removes it if nobody answers on it.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "ipc/channel.hpp"
#include "ipc/endpoint_quota.hpp"

namespace qmt {

// Called once, on a worker thread, when the socket is bound and listening.
using ListeningHook = std::function<void()>;

// Returns only when it fails; the error text is for the caller to log.
asio::awaitable<Error> start_listener(std::string path, CommandSender commands,
                                      EndpointLimits limits = {}, ListeningHook on_listening = {});

}  // namespace qmt
