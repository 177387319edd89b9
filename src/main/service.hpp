// The service's main routine: start-up in order, the dispatcher, the stop.
#pragma once

#include <span>

#include "main/runtime.hpp"

namespace qmt {

// Runs on the calling (first) thread until the service stops; returns the exit status: 0
// after a shutdown command, 1 when the stop followed the end of the listener.
int run_service(Runtime& runtime, std::span<const char* const> args);

}  // namespace qmt
