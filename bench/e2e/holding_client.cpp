// Peers that make the service hold data: each sends one command whose long reply it never
// reads, or one long line that it never ends. Writes block until the service has taken
// the bytes or closed the connection; a peer the service closes counts as refused.
//
//   qmt_holding_client SOCKET PEERS BYTES reply|line SECONDS
//
// reply: an entropy command on a path that makes the line BYTES long; its reply echoes the
// path. line: BYTES without a line feed. Prints "holding N peers, R refused" once every
// peer has written, then holds them for SECONDS and closes them all.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "unix_connect.hpp"

namespace {

// False when the service closed the connection before taking every byte.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string held_bytes(const std::string& mode, std::size_t bytes) {
  if (mode == "line") return std::string(bytes, 'x');
  const std::string head = R"({"command":"entropy","path":"/)";
  const std::string tail = "\"}\n";
  const std::size_t framing = head.size() + tail.size();
  return head + std::string(bytes > framing ? bytes - framing : 1, 'p') + tail;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::string(argv[4]) != "reply" && std::string(argv[4]) != "line")) {
    std::fprintf(stderr, "usage: %s SOCKET PEERS BYTES reply|line SECONDS\n", argv[0]);
    return 2;
  }
  const int peers = std::atoi(argv[2]);
  const std::string bytes = held_bytes(argv[4], std::strtoull(argv[3], nullptr, 10));
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < peers; ++i) {
    fds.push_back(connect_to(argv[1]));
    if (!write_all(fds.back(), bytes)) ++refused;
  }
  std::printf("holding %d peers, %d refused\n", peers, refused);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[5])));
  for (const int fd : fds) ::close(fd);
  return 0;
}
