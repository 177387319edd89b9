/*
 * Test fixtures for the NATS client. A real nats-server runs as a forked child on loopback ports
 * and is polled until it answers INFO and serves /varz. Scripted fake servers run on a background
 * thread that accepts clients one at a time and stops through a self-pipe. A subscriber is built
 * on the C client, TLS certificates are made once by openssl commands, client events are gathered
 * under a mutex with a condition variable, and an asio io_context runs on two threads.
 */
#include "nats_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/run_to_completion.hpp"
#include "support/temp_dir.hpp"

namespace qmt::testing {
namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `done` holds on what arrived, EOF, or the timeout.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = Clock::now() + timeout;
  // `done` is checked before each read, so a predicate that holds on the empty string returns at
  // once; the time left is recomputed on each pass, so poll never waits past the deadline.
  while (!done(data)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // A spent deadline, a poll timeout or a poll error ends the loop with whatever has arrived.
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // EOF (0) or a read error also stops the loop.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// True when the first bytes the port sends, read up to the first CRLF or for 500 ms, start with
// "INFO "; rfind at position 0 is a prefix test.
bool answers_info(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  const std::string data = read_until(
      fd, [](const std::string& d) { return d.find("\r\n") != std::string::npos; }, 500ms);
  close(fd);
  return data.rfind("INFO ", 0) == 0;
}

// Tries the fixed paths first; execv does not search PATH, so the bare name is resolved against
// the working directory.
std::string nats_server_program() {
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "nats-server";
}

}  // namespace

// Binding to port 0 makes the kernel choose a port, which getsockname reads back; the socket is
// closed, so another process may take the port before it is used.
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Sleeps 10 ms between tries; past the deadline it asks once more, so a condition that came true
// during the last sleep still counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A port of 0 picks a free one; the monitoring port is always picked afresh.
NatsServer::NatsServer(std::vector<std::string> extra, std::uint16_t port)
    : extra_(std::move(extra)), port_(port != 0 ? port : free_port()), monitor_port_(free_port()) {}

NatsServer::~NatsServer() { kill(); }

bool NatsServer::start() {
  // The program, the bind address, the client port and the monitoring port come first; the `extra`
  // arguments follow.
  std::vector<std::string> args = {
      nats_server_program(),        "-a", "127.0.0.1", "-p", std::to_string(port_), "-m",
      std::to_string(monitor_port_)};
  args.insert(args.end(), extra_.begin(), extra_.end());
  pid_ = fork();
  // In the child, stdout and stderr go to /dev/null. If execv fails, the child exits with 127 and
  // the parent's waits time out.
  if (pid_ == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    // argv points into the strings in `args`, which live until execv replaces the process.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // First the client port must send INFO, then /varz must report in_msgs, so both listeners are
  // up; each wait gets 10 s, and the second is skipped if the first fails.
  return wait_until([this] { return answers_info(port_); }, 10s) &&
         wait_until([this] { return varz("in_msgs").has_value(); }, 10s);
}

// Does nothing when no child runs. SIGKILL followed by waitpid reaps the child, and resetting pid_
// makes repeated kill() calls and the destructor harmless.
void NatsServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void NatsServer::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

// HTTP/1.0 makes the server close after its response, and a predicate that is never true makes
// read_until read to EOF or for 2 s; the body is whatever follows the first blank line.
std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return {};
  }
  std::string response = read_until(
      fd, [](const std::string&) { return false; }, 2s);
  close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string{} : response.substr(body + 4);
}

// The field is found by text search, not parsing, and the first match wins. For example, a body
// with `"in_msgs": 42,` matches the key `"in_msgs":`, and strtoull skips the space and reads 42.
// An empty body, as when the monitor is not up, gives nullopt; start() relies on this.
std::optional<std::uint64_t> NatsServer::varz(const std::string& field) const {
  const std::string body = http_get(monitor_port_, "/varz");
  const std::string key = "\"" + field + "\":";
  const auto at = body.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(body.c_str() + at + key.size(), nullptr, 10);  // skips the space
}

Subscriber::Subscriber(const std::string& url, const std::string& subject,
                       const std::string& ca_file) {
  // Options: the URL, no reconnecting, and TLS with the CA file when one is given.
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) return;
  natsOptions_SetURL(options, url.c_str());
  natsOptions_SetAllowReconnect(options, false);
  if (!ca_file.empty()) {
    natsOptions_SetSecure(options, true);
    natsOptions_LoadCATrustedCertificates(options, ca_file.c_str());
  }
  // Flush makes a round trip, so the server knows the subscription. A failed flush destroys the
  // subscription, so ok() turns false; if connect or subscribe fails, subscription_ stays null.
  if (natsConnection_Connect(&connection_, options) == NATS_OK &&
      natsConnection_SubscribeSync(&subscription_, connection_, subject.c_str()) == NATS_OK &&
      natsConnection_Flush(connection_) != NATS_OK) {
    natsSubscription_Destroy(subscription_);
    subscription_ = nullptr;
  }
  // The options are destroyed on every path after they were created.
  natsOptions_Destroy(options);
}

// The subscription is destroyed before its connection.
Subscriber::~Subscriber() {
  natsSubscription_Destroy(subscription_);
  natsConnection_Destroy(connection_);
}

// Returns nullopt without a subscription, and when NextMsg fails, a timeout included. The payload
// is copied by its length, so it may hold zero bytes, and the message is destroyed after the copy.
std::optional<Subscriber::Message> Subscriber::next(std::chrono::milliseconds timeout) {
  if (subscription_ == nullptr) return std::nullopt;
  natsMsg* message = nullptr;
  if (natsSubscription_NextMsg(&message, subscription_, timeout.count()) != NATS_OK) {
    return std::nullopt;
  }
  Message out{natsMsg_GetSubject(message),
              std::string(natsMsg_GetData(message),
                          static_cast<std::size_t>(natsMsg_GetDataLength(message)))};
  natsMsg_Destroy(message);
  return out;
}

namespace {

// A listening socket on `host` ("127.0.0.1" or "::1") and `port` (0: any); -1 on failure.
int listen_on(const std::string& host, std::uint16_t port, int backlog) {
  // A ':' in the host selects IPv6.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // SO_REUSEADDR lets a fixed port be bound again while an earlier connection on it is in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &address->sin6_addr);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address->sin_addr);
    length = sizeof *address;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the port back, using the v4 or v6 address layout according to the family.
std::uint16_t bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// A connection to the listener itself, never accepted.
int connect_to_self(int listener) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
  // Uses the listener's own family and address, so the connection lands in its accept queue.
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may write only part of the data; with MSG_NOSIGNAL, a closed peer gives an
// error instead of SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Searching resumes after each match, so occurrences do not overlap: "PING\r\nPING\r\n" holds
// "PING\r\n" 2 times.
std::size_t count_frames(std::string_view text, std::string_view frame) {
  std::size_t seen = 0;
  for (auto at = text.find(frame); at != std::string_view::npos;
       at = text.find(frame, at + frame.size())) {
    ++seen;
  }
  return seen;
}

FakeServer::FakeServer(Script script, Setup setup) : script_(script), setup_(std::move(setup)) {
  // A backlog of 0 holds one connection: the filler takes it, and every later SYN is dropped.
  const bool unreachable = script_ == Script::Unreachable;
  listener_ = listen_on(setup_.host, setup_.port, unreachable ? 0 : 8);
  // A failed bind or pipe leaves port_ at 0, so ok() is false; a failed filler connection does the
  // same.
  if (listener_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  if (unreachable && (filler_ = connect_to_self(listener_)) < 0) return;
  port_ = bound_port(listener_);
  // Silent and Unreachable start no thread, so their connections stay in the kernel's queue.
  if (script_ != Script::Silent && !unreachable) thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  // The byte in the pipe wakes every poll in serve, read_more and flood. Joining before the closes
  // keeps the thread from polling a closed descriptor; `(void)!` discards write's result.
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (const int fd : {listener_, filler_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// Appends under the lock and notifies after unlocking, waking wait_received.
void FakeServer::record(const char* data, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    received_.append(data, size);
  }
  changed_.notify_all();
}

// Each client is served to the end before the next accept. The loop ends on the stop pipe, after
// 60 s without a client, or on an accept error; the count is raised and announced before serving
// begins.
void FakeServer::serve() {
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(waiting, 2, 60000) <= 0 || (waiting[1].revents & POLLIN)) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    changed_.notify_all();
    serve_client(fd);
    close(fd);
  }
}

// Waits for client data or the stop pipe; false on stop, 60 s of silence, EOF or an error. The
// bytes go both to the shared record and to this client's buffer.
bool FakeServer::read_more(int fd, std::string& from_client) {
  pollfd events[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  if (poll(events, 2, 60000) <= 0 || (events[1].revents & POLLIN)) return false;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  record(buffer, static_cast<std::size_t>(n));
  from_client.append(buffer, static_cast<std::size_t>(n));
  return true;
}

void FakeServer::serve_client(int fd) {
  if (!send_all(fd, "INFO " + setup_.info + "\r\n")) return;
  std::string from_client;
  // Every script except InfoThenMute reads until the client's PING, then sends PONG and
  // `after_handshake` in one send.
  if (script_ != Script::InfoThenMute) {
    while (from_client.find("PING\r\n") == std::string::npos) {
      if (!read_more(fd, from_client)) return;
    }
    std::string reply = "PONG\r\n" + setup_.after_handshake;
    if (script_ == Script::PingAfterPong) reply += "PING\r\n";
    if (!send_all(fd, reply)) return;
  }
  if (script_ == Script::PingFlood) return flood(fd);
  if (script_ == Script::PingInStep) {
    // Each PING after the client answered the one before: one read each.
    for (std::size_t sent = 1; sent <= setup_.pings; ++sent) {
      if (!send_all(fd, "PING\r\n")) return;
      // from_client holds everything since connect, so with sent = 3 this waits until 3 PONGs in
      // all have arrived.
      while (count_frames(from_client, "PONG\r\n") < sent) {
        if (!read_more(fd, from_client)) return;
      }
    }
  }
  // All scripts but PingFlood end here, reading until the client closes or the stop pipe fires.
  while (read_more(fd, from_client)) {
  }
}

void FakeServer::flood(int fd) {
  // PINGs for as long as the client takes them, and nothing read.
  std::string pings;
  // 1024 frames of 6 bytes each, 6144 bytes in all.
  for (int i = 0; i < 1024; ++i) pings += "PING\r\n";
  // `sent` is an offset into the buffer that wraps with the modulo, so the stream stays whole PING
  // frames: offset 6000 plus 200 bytes sent gives 56.
  for (std::size_t sent = 0;;) {
    pollfd events[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Waits until the socket is writable or the stop pipe fires.
    if (poll(events, 2, 60000) <= 0 || (events[1].revents & POLLIN)) return;
    const ssize_t n =
        send(fd, pings.data() + sent, pings.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // With MSG_DONTWAIT, EAGAIN just retries after the next poll; any other error ends the flood.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (n > 0) sent = (sent + static_cast<std::size_t>(n)) % pings.size();
  }
}

std::string FakeServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeServer::wait_received(const std::string& needle, std::chrono::milliseconds timeout,
                               std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate runs under the lock on each wake-up from record, and it counts across the bytes
  // of every client accepted.
  return changed_.wait_for(lock, timeout, [&] { return count_frames(received_, needle) >= count; });
}

const TestCertificates& test_certificates() {
  // The static is made once and its initialization is thread-safe; the static TempDir keeps the
  // files for the rest of the process.
  static const TestCertificates made = [] {
    static TempDir dir;
    const std::string d = dir.path().string();
    TestCertificates c;
    c.ca_file = d + "/ca.pem";
    c.server_cert = d + "/server.pem";
    c.server_key = d + "/server.key";
    c.untrusted_cert = d + "/untrusted.pem";
    c.untrusted_key = d + "/untrusted.key";
    dir.write("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    // Makes a self-signed P-256 authority, `<name>-ca.key` and `<name>-ca.pem`, valid for 2 days.
    const auto authority = [&](const std::string& name) {
      return "openssl req -x509" + ec + " -days 2 -subj /CN=" + name + "-ca -keyout " + d + "/" +
             name + "-ca.key -out " + d + "/" + name + "-ca.pem" + quiet;
    };
    // Makes a CSR with CN=localhost, then signs it with the authority of the same name and adds
    // the SAN.
    const auto leaf = [&](const std::string& name, const std::string& cert,
                          const std::string& key) {
      return "openssl req" + ec + " -subj /CN=localhost -keyout " + key + " -out " + d + "/" +
             name + ".csr" + quiet + " && openssl x509 -req -days 2 -in " + d + "/" + name +
             ".csr -CA " + d + "/" + name + "-ca.pem -CAkey " + d + "/" + name +
             "-ca.key -CAcreateserial -extfile " + d + "/san.ext -out " + cert + quiet;
    };
    // The && chain stops at the first failing command, leaving ok false.
    c.ok = std::system(authority("trusted").c_str()) == 0 &&
           std::system(authority("other").c_str()) == 0 &&
           std::system(leaf("trusted", c.server_cert, c.server_key).c_str()) == 0 &&
           std::system(leaf("other", c.untrusted_cert, c.untrusted_key).c_str()) == 0;
    // ca_file is a copy of the trusted authority's certificate.
    std::filesystem::copy_file(d + "/trusted-ca.pem", c.ca_file);
    return c;
  }();
  return made;
}

nats::Options EventLog::options(nats::Options base) {
  // Replaces any on_event in `base`. The callback captures this, so the EventLog must outlive the
  // client, and pushing each event and its time together keeps indices aligned.
  base.on_event = [this](const nats::Event& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      times_.push_back(Clock::now());
    }
    changed_.notify_all();
  };
  return base;
}

bool EventLog::wait_for(nats::EventKind kind, std::size_t count,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts the events of `kind` afresh, under the lock, on each wake-up.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& event : events_) seen += event.kind == kind ? 1 : 0;
    return seen >= count;
  });
}

std::vector<nats::Event> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::chrono::steady_clock::time_point> EventLog::times() const {
  std::lock_guard lock(mutex_);
  return times_;
}

nats::Options fast_options() {
  nats::Options options;
  // A 1.5 s connect timeout, and reconnect back-off from 50 ms up to 400 ms.
  options.connect_timeout = 1500ms;
  options.reconnect_wait = 50ms;
  options.reconnect_wait_max = 400ms;
  return options;
}

// The work guard keeps run() from returning while the pool is idle; two threads run handlers.
Pool::Pool() : work_(asio::make_work_guard(pool_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { pool_.run(); });
}

Pool::~Pool() {
  // Releasing the guard and calling stop() make both run() calls return, so the joins finish;
  // handlers still pending are not run.
  work_.reset();
  pool_.stop();
  for (auto& thread : threads_) thread.join();
}

nats::Expected<nats::Client> Pool::connect(const std::string& address, nats::Options options) {
  auto outcome = run_to_completion(nats::Client::connect(executor(), address, std::move(options)));
  // An empty outcome, meaning connect did not complete, becomes a Failure.
  if (!outcome) return nats::Failure{"test: connect did not complete"};
  return std::move(*outcome);
}

}  // namespace qmt::testing
