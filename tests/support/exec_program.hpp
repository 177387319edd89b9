// Starting programs from tests. In a cross build whose tests run under an emulator,
// programs from the build tree run under that emulator as well: the kernel would not
// start them on its own, and qemu-user does not follow exec.
#pragma once

#include <string>
#include <vector>

namespace qmt::testing {

// The words that run `program`: the emulator first where one is needed.
std::vector<std::string> command_for(const std::string& program);

// Whether programs from the build tree run under an emulator, whose own memory and
// arguments are then what /proc shows of them.
bool runs_under_emulator();

// Replaces the calling (forked) process with `program` and `args`; returns only when the
// program cannot be started.
void exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace qmt::testing
