// Test fixtures for the NATS client: a real nats-server on free loopback ports, scripted
// fake servers, an independent subscriber (Debian's C client), the server's monitoring
// figures, TLS certificates made with the openssl command, and a worker pool to run the
// client on. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nats/client.hpp"

struct __natsConnection;
struct __natsSubscription;

namespace qmt::testing {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// Polls `condition` until it holds or `timeout` passes; its last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A nats-server process on 127.0.0.1; killed (SIGKILL) at destruction.
class NatsServer {
 public:
  // `extra` arguments are added to "-a 127.0.0.1 -p PORT -m MONITOR".
  explicit NatsServer(std::vector<std::string> extra = {}, std::uint16_t port = 0);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the process and waits until it answers with INFO; false if it does not.
  bool start();
  void kill();
  bool restart() {
    kill();
    return start();
  }

  // SIGUSR2 puts the server into lame duck mode.
  void signal(int number) const;

  std::uint16_t port() const { return port_; }
  std::uint16_t monitor_port() const { return monitor_port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // A numeric field of the /varz monitoring page ("in_msgs"), or nullopt.
  std::optional<std::uint64_t> varz(const std::string& field) const;

 private:
  std::vector<std::string> extra_;
  std::uint16_t port_;
  std::uint16_t monitor_port_;
  pid_t pid_ = -1;
};

// Reads one HTTP page from a loopback port; empty on failure.
std::string http_get(std::uint16_t port, const std::string& path);

// A subscriber through Debian's C client: an independent reading of what arrived.
class Subscriber {
 public:
  struct Message {
    std::string subject;
    std::string payload;
  };

  // Connects and subscribes (the subscription is known to the server on return).
  Subscriber(const std::string& url, const std::string& subject, const std::string& ca_file = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool ok() const { return subscription_ != nullptr; }
  std::optional<Message> next(std::chrono::milliseconds timeout = 5s);

 private:
  __natsConnection* connection_ = nullptr;
  __natsSubscription* subscription_ = nullptr;
};

// How many times `frame` (a protocol line such as "PING\r\n") occurs in `text`.
std::size_t count_frames(std::string_view text, std::string_view frame);

// A listener that speaks as much of the protocol as a test asks for. Clients are served one
// after another, each by the same script.
class FakeServer {
 public:
  enum class Script {
    Silent,         // never accepts: the kernel completes the TCP handshake, nothing more
    Unreachable,    // its accept queue is kept full: a connect hangs until it times out
    InfoThenMute,   // sends INFO, then reads and never answers
    PongThenMute,   // completes the handshake, sends `after_handshake`, then reads and never
                    // answers
    PingAfterPong,  // completes the handshake, then sends PING and reads
    PingFlood,      // completes the handshake, then sends PING without end and reads nothing
    PingInStep,     // completes the handshake, then sends `pings` PINGs, each once the one
                    // before was answered, and reads on; it never answers the client's PINGs
  };
  struct Setup {
    std::string info = R"({"server_id":"fake","version":"2.9.10","proto":1,"max_payload":1048576})";
    std::string after_handshake;
    std::size_t pings = 0;
    std::string host = "127.0.0.1";  // or "::1"
    std::uint16_t port = 0;          // 0: a free one
  };

  explicit FakeServer(Script script) : FakeServer(script, Setup{}) {}
  FakeServer(Script script, Setup setup);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // False when the address could not be bound.
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // Bytes received so far from the clients accepted.
  std::string received() const;
  // Waits until the received bytes contain `needle` `count` times.
  bool wait_received(const std::string& needle, std::chrono::milliseconds timeout,
                     std::size_t count = 1) const;
  // Clients accepted so far.
  std::size_t connections() const;

 private:
  void serve();
  void serve_client(int fd);
  bool read_more(int fd, std::string& from_client);
  void flood(int fd);
  void record(const char* data, std::size_t size);

  Script script_;
  Setup setup_;
  int listener_ = -1;
  int filler_ = -1;  // the connection that keeps an Unreachable server's queue full
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

// Certificates for TLS tests, made once per process in a temporary folder: a trusted
// authority with a server certificate for localhost/127.0.0.1, and a second, untrusted
// authority with its own server certificate.
struct TestCertificates {
  std::string ca_file;
  std::string server_cert;
  std::string server_key;
  std::string untrusted_cert;
  std::string untrusted_key;
  bool ok = false;
};
const TestCertificates& test_certificates();

// Connection events collected from the client's callback (a worker thread).
class EventLog {
 public:
  nats::Options options(nats::Options base = {});
  bool wait_for(nats::EventKind kind, std::size_t count, std::chrono::milliseconds timeout);
  std::vector<nats::Event> events() const;
  // When each event was reported, in the same order.
  std::vector<std::chrono::steady_clock::time_point> times() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nats::Event> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Options fit for tests: short deadlines and back-off.
nats::Options fast_options();

// The worker pool the client runs on, and a way to await connect() from a test.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  asio::any_io_executor executor() { return pool_.get_executor(); }
  nats::Expected<nats::Client> connect(const std::string& address, nats::Options options);

 private:
  asio::io_context pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace qmt::testing
