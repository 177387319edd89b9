#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "main/command_line.hpp"
#include "main/runtime.hpp"
#include "main/service.hpp"

namespace {

// Every connection holds a descriptor; the hard limit is what the operator allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Large buffers (a long command line, for one) get mappings of their own, which go back
// to the system when freed. Left to itself, glibc raises this threshold once the first such
// buffer is freed and serves later ones from its heaps, where what peers made the service
// take stays taken after they have gone.
void return_large_buffers_to_the_system() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> arguments(argv, static_cast<std::size_t>(argc));
  if (const auto text = qmt::informational_text({arguments.data(), arguments.size()})) {
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The settings are read from this copy; the process list keeps only the masked address.
  // Until this line, the credentials are visible there, as they were on the command line.
  const std::vector<std::string> copies(arguments.begin(), arguments.end());
  std::vector<const char*> settings;
  for (const std::string& copy : copies) settings.push_back(copy.c_str());
  qmt::hide_nats_credentials(arguments);

  // A peer that goes away must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  return_large_buffers_to_the_system();

  auto runtime = qmt::Runtime::build(qmt::default_worker_count());
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
    return 101;
  }
  if (!qmt::log::install()) {
    std::fputs("Unable to install global subscriber: one is installed already\n", stderr);
    return 101;
  }
  return qmt::run_service(*runtime.value(), settings);
}
