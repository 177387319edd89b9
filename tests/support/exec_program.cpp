/*
 * Builds the argument list for a program, putting the configured emulator in front of programs
 * under the build directory, and replaces the current process with it through execvp.
 * runs_under_emulator reports at compile time whether that emulator is configured.
 */
#include "support/exec_program.hpp"

#include <unistd.h>

namespace qmt::testing {

std::vector<std::string> command_for(const std::string& program) {
#ifdef QMT_TEST_EMULATOR
  const std::string build_dir = QMT_BUILD_DIR "/";
  // Prefix match, so "<build>/bin/svc" becomes {emulator, "<build>/bin/svc"} while "/bin/sh" stays
  // alone.
  if (program.compare(0, build_dir.size(), build_dir) == 0) return {QMT_TEST_EMULATOR, program};
#endif
  return {program};
}

bool runs_under_emulator() {
#ifdef QMT_TEST_EMULATOR
  return true;
#else
  return false;
#endif
}

void exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = command_for(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into `words`, which stays alive until execvp replaces the process or returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
}

}  // namespace qmt::testing
