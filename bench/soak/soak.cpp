// A soak run of the real service: many connections coming and going drive every command
// over the Unix socket for a bounded time, while a real nats-server is killed, restarted,
// paused and resumed, and an independent subscriber (Debian's C client) counts what
// arrives. Every reply is checked against what the command must give; at the end the
// service is asked to shut down. Prints replies expected, received, lost and mismatched,
// resident memory, publications against deliveries, and the service's CPU time. Exits 1
// when a reply was lost or wrong, a log line was broken, or the service did not stop in
// order.
//
// Threads: one per simulated agent connection (blocking I/O, one request at a time), one
// that disturbs the NATS server, one that reads the service's log, and libnats's own.
#include <fcntl.h>
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nats/nats_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmt::testing::NatsServer;
using qmt::testing::TempDir;

// The number of agent threads. Each has one connection open at a time.
constexpr int kConnections = 24;
// How long an agent waits for a reply before counting it lost.
constexpr auto kReplyTimeout = 30s;
// Passed to the service as its agent name. kSubject carries the same name in its second segment.
constexpr std::string_view kAgent = "soak";
const std::string kSubject = "agent.soak.sorvek.yara_scan_result";

// --- the service as a child, its log read on a thread of its own ---------------------------

struct Service {
  // log_fd is the read end of a pipe on the child's standard output.
  pid_t pid = -1;
  int log_fd = -1;
};

// Returns a default Service (pid -1, log_fd -1) when the pipe cannot be made.
Service start_service(const std::string& binary, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Both pipe ends carry O_CLOEXEC. The copy dup2 makes on stdout does not, so only stdout
    // survives the exec.
    dup2(out[1], STDOUT_FILENO);
    // NO_COLOR asks for plain log text. Colour codes would shift the fixed columns that take
    // checks.
    setenv("NO_COLOR", "1", 1);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only if exec fails. Status 127 is the usual code for a command that could not be
    // run.
    _exit(127);
  }
  // Closing the parent's copy of the write end lets read in LogReader::run return 0 once the
  // child's stdout closes, which ends the log thread.
  close(out[1]);
  return {pid, out[0]};
}

// Counts log lines by level and checks each against the line form, so that a line spliced
// into another shows up.
struct LogReader {
  // ready turns true on the service's ready line, and main polls it while it waits to start.
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> lines{0}, warnings{0}, errors{0}, malformed{0};
  std::mutex mutex;
  // Keyed by the first 120 characters of the message. The mutex guards it against main reading it.
  std::map<std::string, int> unexpected;  // WARN and ERROR texts other than the expected ones

  // Reads until end of file, splitting on line feeds. An unfinished tail stays in pending, so a
  // line split across two reads is still checked whole.
  void run(int fd) {
    std::string pending;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        take(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
  }

  void take(std::string_view line) {
    ++lines;
    // "2025-03-01T08:15:30.123456Z  INFO ThreadId(01) message"
    const bool formed = line.size() > 45 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z' &&
                        line.substr(34, 9) == "ThreadId(";
    if (!formed) {
      ++malformed;
      return;
    }
    // The level fills five columns padded on the left, hence " WARN" with a leading space next to
    // "ERROR".
    const std::string_view level = line.substr(28, 5);
    // The message starts after the first ") " found from column 34, which closes the thread tag.
    const std::string_view message = line.substr(line.find(") ", 34) + 2);
    if (message.starts_with("QMT Compute Sidecar ready")) ready = true;
    if (level == " WARN") ++warnings;
    if (level == "ERROR") ++errors;
    if ((level == " WARN" || level == "ERROR") && !expected_complaint(message)) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++unexpected[std::string(message.substr(0, 120))];
    }
  }

  // Refused lines the soak sends on purpose, publications refused while the server is away
  // long enough for the client's bounded buffer to fill, and the read that follows a peer
  // leaving with its command running: when the reply reached its socket before it closed,
  // the close resets the connection instead of ending it.
  static bool expected_complaint(std::string_view message) {
    return message.starts_with("Invalid IPC command: ") ||
           message == "Socket read error: stream did not contain valid UTF-8" ||
           message == "Socket read error: Connection reset by peer (os error 104)" ||
           message.starts_with(
               "Failed to publish scan result to NATS: failed to send message: "
               "outbound buffer full");
  }
};

// --- files to measure ----------------------------------------------------------------------

// The entropy as the service must compute it, independently: exact counts, terms summed in
// ascending byte order.
double reference_entropy(const std::string& bytes) {
  std::uint64_t counts[256] = {};
  for (unsigned char b : bytes) ++counts[b];
  // An empty file gives 0, which avoids dividing by a zero n.
  if (bytes.empty()) return 0.0;
  const double n = static_cast<double>(bytes.size());
  double h = 0.0;
  // Replies are compared with these values using ==, so the order of summation has to match for
  // the bits to agree.
  for (std::uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h = h - p * std::log2(p);
  }
  return h;
}

struct Sample {
  std::string path;
  double entropy;
};

std::vector<Sample> make_samples(TempDir& dir) {
  // A fixed seed, so every run writes the same files.
  std::mt19937_64 random(7);
  std::vector<Sample> samples;
  // Edge sizes: empty, one byte, just under 512, one page, one past 64 KiB, and several megabytes.
  const std::size_t sizes[] = {0, 1, 511, 4096, 65537, 300000, 3u << 20, 9u << 20};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string bytes(sizes[i], '\0');
    // The byte range varies per file: i = 0 gives 1 (all zero bytes, entropy 0), i = 1 gives 38,
    // and i = 7 gives 259 % 256 + 1 = 4.
    const int alphabet = 1 + static_cast<int>(i * 37 % 256);
    for (char& b : bytes) b = static_cast<char>(random() % static_cast<unsigned>(alphabet));
    samples.push_back(
        {dir.write("sample-" + std::to_string(i) + ".bin", bytes), reference_entropy(bytes)});
  }
  return samples;
}

// --- one agent connection -------------------------------------------------------------------

class Connection {
 public:
  // A failed connect leaves fd_ at -1, so ok() is false. Agent::run treats that as the service no
  // longer listening.
  explicit Connection(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy leaves room for the terminating zero that the value-initialised address already holds.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Loops over short sends. MSG_NOSIGNAL makes a peer that has gone away a false return instead of
  // a signal.
  bool send(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line, or nothing at the end of the stream or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    // One deadline covers the whole line, so several partial reads share the timeout.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd in{fd_, POLLIN, 0};
      // Nothing is returned when time is up, or when poll times out or fails. Bytes already in
      // pending_ stay for a later call.
      if (left.count() <= 0 || poll(&in, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// --- what every command must give -----------------------------------------------------------

struct Tally {
  std::atomic<std::uint64_t> expected{0}, received{0}, lost{0}, mismatched{0};
  std::atomic<std::uint64_t> published{0};  // scan replies: each is one publication
  std::atomic<std::uint64_t> connections{0}, abandoned{0}, refused_lines{0};
  std::mutex mutex;
  std::vector<std::string> examples;                      // the first few mismatches
  // Only targets that name one request are recorded. A delivered target then maps to exactly one
  // reply time.
  std::map<std::string, Clock::time_point> published_at;  // unique targets, by reply time

  void mismatch(const std::string& request, const std::string& reply) {
    ++mismatched;
    const std::lock_guard<std::mutex> lock(mutex);
    if (examples.size() < 5) examples.push_back(request + "  ->  " + reply);
  }
  // Every publishing request counts in published, but only one with a unique target enters
  // published_at. emplace keeps the first time if a target repeats.
  void publication(const std::string& unique_target) {
    ++published;
    if (unique_target.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex);
    published_at.emplace(unique_target, Clock::now());
  }
};

bool result_is(const nlohmann::json& reply, bool success, std::string_view scan_type,
               const std::string& target, std::optional<double> entropy,
               std::optional<std::string> error) {
  // Exactly seven members, the ones named below. An extra member fails the check.
  if (!reply.is_object() || reply.size() != 7) return false;
  const auto& e = reply["entropy"];
  const auto& err = reply["error"];
  // matches must be an empty array, and duration_ms an unsigned integer. The entropy must equal
  // the reference exactly, or be null when none is expected.
  return reply["success"] == success && reply["scan_type"] == scan_type &&
         reply["target"] == target && reply["matches"] == nlohmann::json::array() &&
         reply["duration_ms"].is_number_unsigned() &&
         (entropy ? e.is_number() && e.get<double>() == *entropy : e.is_null()) &&
         (error ? err == *error : err.is_null());
}

using Check = std::function<bool(const std::string& reply)>;

struct Request {
  std::string line;
  Check check;
  bool publishes = false;     // a scan: its result is published
  std::string unique_target;  // set where the target names this one request
};

Request ask(std::string line, Check check, bool publishes = false, std::string unique_target = {}) {
  return Request{std::move(line), std::move(check), publishes, std::move(unique_target)};
}

class Agent {
 public:
  Agent(int id, const std::string& socket, const std::vector<Sample>& samples,
        const std::string& fifo, const std::string& dir, Tally& tally)
      : id_(id),
        socket_(socket),
        samples_(samples),
        fifo_(fifo),
        dir_(dir),
        tally_(tally),
        random_(static_cast<unsigned>(id) * 7919u) {}

  // Opens a fresh connection, sends it 1 to 40 requests, then closes it and connects again until
  // the deadline. A failed exchange ends the connection early.
  void run(Clock::time_point until) {
    while (Clock::now() < until) {
      Connection connection(socket_);
      if (!connection.ok()) {
        ++tally_.lost;  // the service stopped listening
        return;
      }
      ++tally_.connections;
      const int requests = 1 + static_cast<int>(random_() % 40);
      for (int i = 0; i < requests && Clock::now() < until; ++i) {
        if (!exchange(connection)) break;
      }
    }
  }

 private:
  // False when the connection is to end.
  bool exchange(Connection& connection) {
    // roll picks the path: below 3 (0.3%) bytes that are not UTF-8, 3 to 12 (1%) an abandoned
    // command, otherwise a full exchange. next_request picks the command from roll % 10.
    const unsigned roll = random_() % 1000;
    if (roll < 3) {  // bytes that are not UTF-8: the connection ends without a reply
      ++tally_.refused_lines;
      connection.send("{\"command\":\"ping\xff\"}\n");
      // Any reply here is wrong: the service must close without answering.
      if (connection.read_line(kReplyTimeout)) tally_.mismatch("invalid UTF-8", "a reply");
      return false;
    }
    // The request is built even for a peer that leaves, so the service starts a real command and
    // sequence_ still advances.
    Request request = next_request(roll);
    if (roll < 13) {  // the peer leaves while its command runs: no reply is owed
      ++tally_.abandoned;
      connection.send(request.line + "\n");
      return false;
    }
    // From here on a reply is owed. A failed send or a missing reply counts as lost.
    ++tally_.expected;
    if (!connection.send(request.line + "\n")) {
      ++tally_.lost;
      return false;
    }
    const std::optional<std::string> reply = connection.read_line(kReplyTimeout);
    if (!reply) {
      ++tally_.lost;
      return false;
    }
    ++tally_.received;
    if (!request.check(*reply)) {
      tally_.mismatch(request.line, *reply);
      return false;
    }
    // Counted only after the reply has passed its check.
    if (request.publishes) tally_.publication(request.unique_target);
    return true;
  }

  static Check exactly(std::string text) {
    return [text = std::move(text)](const std::string& reply) { return reply == text; };
  }
  static Check result(bool success, std::string scan_type, std::string target,
                      std::optional<double> entropy, std::optional<std::string> error) {
    // Parses without exceptions. A reply that is not JSON gives a discarded value, which result_is
    // rejects as not an object.
    return [=](const std::string& reply) {
      const auto parsed = nlohmann::json::parse(reply, nullptr, false);
      return result_is(parsed, success, scan_type, target, entropy, error);
    };
  }

  Request next_request(unsigned roll) {
    // The agent id and the request sequence together make names that no other agent or request
    // uses.
    const std::string unique = std::to_string(id_) + "-" + std::to_string(++sequence_);
    const Sample& sample = samples_[random_() % samples_.size()];
    switch (roll % 10) {
      case 0:
      case 1:
        return ask(R"({"command":"ping"})", exactly(R"({"status":"ok","service":"qmt-compute"})"));
      case 2: {
        // A pid unique to this request: agent 3's fifth request gives 30000005.
        const std::uint32_t pid = static_cast<std::uint32_t>(id_) * 10'000'000u + sequence_;
        const std::string target = std::to_string(pid);
        return ask("[\"scan_process\"," + target + "]",
                   result(true, "process", target, std::nullopt, std::nullopt), true, target);
      }
      case 3:
        // Sample paths repeat across requests, so there is no unique target. These count in
        // published but not in the calm delivery check.
        return ask(R"({"command":"scan_file","path":")" + sample.path + "\"}",
                   result(true, "file", sample.path, sample.entropy, std::nullopt), true);
      case 4: {
        // The missing path is unique, and the failed scan is still published, so it joins the
        // delivery check.
        const std::string missing = dir_ + "/missing-" + unique;
        return ask(R"({"path":")" + missing + R"(","command":"scan_file"})",
                   result(false, "file", missing, std::nullopt, "file not found"), true, missing);
      }
      case 5:
        return ask(R"({"command":"entropy","path":")" + sample.path + "\"}",
                   result(true, "entropy", sample.path, sample.entropy, std::nullopt));
      // Entropy on the FIFO must fail, while case 7 expects scan_file on the same FIFO to succeed
      // with a null entropy.
      case 6:
        return ask(R"({"command":"entropy","path":")" + fifo_ + "\"}",
                   result(false, "entropy", fifo_, std::nullopt, "failed to read file"));
      case 7:
        return ask(R"({"command":"scan_file","path":")" + fifo_ + "\"}",
                   result(true, "file", fifo_, std::nullopt, std::nullopt), true);
      case 8:
        return ask(R"({"command":"reload_rules"})",
                   exactly(R"({"success":true,"message":"rules reloaded"})"));
      default:
        // -1 is outside u32, so the service must answer with this exact error reply rather than a
        // scan result.
        return ask(R"({"command":"scan_process","pid":-1})",
                   exactly(R"({"error":"invalid value: integer `-1`, expected u32"})"));
    }
  }

  int id_;
  std::string socket_;
  const std::vector<Sample>& samples_;
  std::string fifo_;
  std::string dir_;
  Tally& tally_;
  // Seeded from the id, so each agent's rolls repeat from run to run while differing between
  // agents.
  std::mt19937 random_;
  std::uint32_t sequence_ = 0;
};

// --- the independent subscriber -------------------------------------------------------------

struct Deliveries {
  // count counts every delivery. targets keeps the distinct target strings for the calm check.
  std::atomic<std::uint64_t> count{0};
  std::mutex mutex;
  std::set<std::string> targets;
};

// Runs on libnats's thread. A payload that is not an object with a string target is counted but
// adds no target.
void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  auto* deliveries = static_cast<Deliveries*>(closure);
  ++deliveries->count;
  const auto payload = nlohmann::json::parse(
      std::string_view(natsMsg_GetData(message),
                       static_cast<std::size_t>(natsMsg_GetDataLength(message))),
      nullptr, false);
  if (payload.is_object() && payload["target"].is_string()) {
    const std::lock_guard<std::mutex> lock(deliveries->mutex);
    deliveries->targets.insert(payload["target"].get<std::string>());
  }
  natsMsg_Destroy(message);
}

// --- the server's disturbances --------------------------------------------------------------

// Spans in which the server was killed, down or paused, with a margin after each for the
// clients' reconnects; publications inside them may be lost (core NATS is at most once).
struct Disturbances {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  int kills = 0, pauses = 0;

  // A time inside any span, its ends included, is not calm.
  bool calm_at(Clock::time_point when) {
    const std::lock_guard<std::mutex> lock(mutex);
    return std::none_of(spans.begin(), spans.end(), [&](const auto& span) {
      return when >= span.first && when <= span.second;
    });
  }
};

void disturb(NatsServer& server, Disturbances& log, Clock::time_point until) {
  std::mt19937 random(11);
  constexpr auto kReconnectMargin = 8s;  // the client's longest back-off, and then some
  // A rest never sleeps past until.
  const auto rest = [&](Clock::duration span) {
    std::this_thread::sleep_until(std::min(Clock::now() + span, until));
  };
  // A round starts only while more than 12 s remain, so disturbances stop before the end of the
  // soak.
  for (int round = 0; Clock::now() + 12s < until; ++round) {
    rest(std::chrono::milliseconds(2000 + random() % 3000));
    // The span opens 100 ms early, so a reply stamped just before the disturbance is not counted
    // as calm.
    const auto begin = Clock::now() - 100ms;
    // Even rounds kill and restart the server. Odd rounds freeze it with SIGSTOP and resume it
    // with SIGCONT.
    if (round % 2 == 0) {
      server.kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 2000));
      server.start();
      const std::lock_guard<std::mutex> lock(log.mutex);
      ++log.kills;
      log.spans.emplace_back(begin, Clock::now() + kReconnectMargin);
    } else {
      server.signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 3000));
      server.signal(SIGCONT);
      const std::lock_guard<std::mutex> lock(log.mutex);
      ++log.pauses;
      log.spans.emplace_back(begin, Clock::now() + kReconnectMargin);
    }
    // Waiting out the margin means the next round's span begins after this one ends.
    rest(kReconnectMargin);
  }
}

// --- figures of the running service ---------------------------------------------------------

std::uint64_t status_kib(pid_t pid, const std::string& key) {
  // The number after "Key:" in KiB, or 0 when the file or key is missing, as after the process has
  // gone.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":"))
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Splits after the last ")", which closes the command name (a name that may itself hold spaces
  // or parentheses). Counting resumes at field 3, so utime is field 14 and stime field 15, both in
  // clock ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The exit code, or the negated signal number when a signal ended it: SIGKILL gives -9.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s QMT_COMPUTE_BINARY SECONDS\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  // At least 15 s, so that rounds of disturbance fit.
  const auto duration = std::chrono::seconds(std::max(15, std::atoi(argv[2])));
  // A service that closes during a send must not end the soak.
  signal(SIGPIPE, SIG_IGN);

  TempDir dir;
  const std::string rules = dir.file("rules");
  std::filesystem::create_directory(rules);
  // One rule whose condition always holds.
  dir.write("rules/base.yar", "rule r { condition: true }");
  const std::vector<Sample> samples = make_samples(dir);
  const std::string fifo = dir.file("fifo");
  // The FIFO used by the entropy and scan_file cases of next_request.
  mkfifo(fifo.c_str(), 0600);
  const std::string socket_path = dir.file("qmt.sock");

  NatsServer server;
  if (!server.start()) {
    std::fprintf(stderr, "soak: nats-server did not start\n");
    return 2;
  }
  Deliveries deliveries;
  natsOptions* options = nullptr;
  natsConnection* subscriber = nullptr;
  natsSubscription* subscription = nullptr;
  natsOptions_Create(&options);
  natsOptions_SetURL(options, server.url().c_str());
  // Reconnects without end, every 100 ms, with no buffer while disconnected. The subscriber
  // publishes nothing, so it needs none.
  natsOptions_SetMaxReconnect(options, -1);
  natsOptions_SetReconnectWait(options, 100);
  natsOptions_SetReconnectBufSize(options, 0);
  if (natsConnection_Connect(&subscriber, options) != NATS_OK ||
      natsConnection_Subscribe(&subscription, subscriber, kSubject.c_str(), on_message,
                               &deliveries) != NATS_OK ||
      natsConnection_Flush(subscriber) != NATS_OK) {
    std::fprintf(stderr, "soak: the subscriber could not subscribe\n");
    return 2;
  }

  // Arguments in order: the socket path, the NATS URL, the agent name and the rules directory.
  Service service = start_service(binary, {socket_path, server.url(), std::string(kAgent), rules});
  LogReader log;
  // The log is read from the start, so the pipe never fills and blocks the service's writes.
  std::thread log_thread([&] { log.run(service.log_fd); });
  // Waits up to 30 s for the ready line, then until the same deadline for the socket file. If
  // neither appears, the agents' connects fail and count as lost.
  const auto ready_by = Clock::now() + 30s;
  while (!log.ready && Clock::now() < ready_by) std::this_thread::sleep_for(10ms);
  struct stat socket_status {};
  while (stat(socket_path.c_str(), &socket_status) != 0 && Clock::now() < ready_by) {
    std::this_thread::sleep_for(10ms);
  }
  const std::uint64_t rss_start = status_kib(service.pid, "VmRSS");

  const auto start = Clock::now();
  const auto until = start + duration;
  Tally tally;
  Disturbances disturbances;
  std::thread chaos([&] { disturb(server, disturbances, until); });
  std::vector<std::thread> agents;
  // Agents are held on the heap, so the raw pointers the threads capture stay valid as the vector
  // grows.
  std::vector<std::unique_ptr<Agent>> agent_state;
  for (int id = 1; id <= kConnections; ++id) {
    agent_state.push_back(
        std::make_unique<Agent>(id, socket_path, samples, fifo, dir.path().string(), tally));
    agents.emplace_back([&, agent = agent_state.back().get()] { agent->run(until); });
  }
  // The main thread samples resident memory every 500 ms until the deadline.
  std::uint64_t rss_peak_sampled = rss_start;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    rss_peak_sampled = std::max(rss_peak_sampled, status_kib(service.pid, "VmRSS"));
  }
  for (auto& agent : agents) agent.join();
  chaos.join();

  const std::uint64_t rss_end = status_kib(service.pid, "VmRSS");
  // VmHWM is the kernel's own peak, which catches spikes between the samples.
  const std::uint64_t rss_peak = std::max(rss_peak_sampled, status_kib(service.pid, "VmHWM"));
  const double cpu = cpu_seconds(service.pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The last publications reach the subscriber, then the service is asked to stop.
  std::this_thread::sleep_for(2s);
  Connection last(socket_path);
  // Shutdown must be answered with exactly this line, and the process must then exit within 10 s.
  const bool shutdown_answered =
      last.ok() && last.send("{\"command\":\"shutdown\"}\n") &&
      last.read_line(10s) == std::string(R"({"status":"shutting_down"})");
  const std::optional<int> exit_status = wait_exit(service.pid, 10s);
  // A service still running after 10 s is killed. exit_status stays empty, so the run fails.
  if (!exit_status) kill(service.pid, SIGKILL), waitpid(service.pid, nullptr, 0);
  // The child's stdout closing ends the reader's loop. Joining before closing log_fd keeps the
  // descriptor from being closed under the reader.
  log_thread.join();
  close(service.log_fd);

  std::uint64_t calm_published = 0, calm_delivered = 0;
  {
    // The delivery thread can still run until the subscription is destroyed below, hence the lock.
    const std::lock_guard<std::mutex> lock(deliveries.mutex);
    for (const auto& [target, when] : tally.published_at) {
      if (!disturbances.calm_at(when)) continue;
      ++calm_published;
      // targets is a set, so each calm publication adds 0 or 1.
      calm_delivered += deliveries.targets.count(target);
    }
  }
  natsSubscription_Destroy(subscription);
  natsConnection_Destroy(subscriber);
  natsOptions_Destroy(options);

  std::printf("soak: %.0f s, %d connections at a time, %llu connections in all\n", seconds,
              kConnections, static_cast<unsigned long long>(tally.connections.load()));
  std::printf("replies: expected %llu, received %llu, lost %llu, mismatched %llu (%.0f/s)\n",
              static_cast<unsigned long long>(tally.expected.load()),
              static_cast<unsigned long long>(tally.received.load()),
              static_cast<unsigned long long>(tally.lost.load()),
              static_cast<unsigned long long>(tally.mismatched.load()),
              static_cast<double>(tally.received.load()) / seconds);
  std::printf("also: %llu peers left with a command running, %llu lines refused as not UTF-8\n",
              static_cast<unsigned long long>(tally.abandoned.load()),
              static_cast<unsigned long long>(tally.refused_lines.load()));
  std::printf("memory: resident %llu KiB at the start, %llu KiB at the end, peak %llu KiB\n",
              static_cast<unsigned long long>(rss_start), static_cast<unsigned long long>(rss_end),
              static_cast<unsigned long long>(rss_peak));
  std::printf(
      "nats: %d kills, %d pauses; %llu scan replies (each published), %llu results delivered "
      "(with those of peers that left)\n",
      disturbances.kills, disturbances.pauses,
      static_cast<unsigned long long>(tally.published.load()),
      static_cast<unsigned long long>(deliveries.count.load()));
  std::printf("nats: published while connected (no disturbance within 8 s) %llu, delivered %llu\n",
              static_cast<unsigned long long>(calm_published),
              static_cast<unsigned long long>(calm_delivered));
  std::printf("service: %.2f s of CPU; %llu log lines, %llu WARN, %llu ERROR, %llu malformed\n",
              cpu, static_cast<unsigned long long>(log.lines.load()),
              static_cast<unsigned long long>(log.warnings.load()),
              static_cast<unsigned long long>(log.errors.load()),
              static_cast<unsigned long long>(log.malformed.load()));
  std::printf("stop: shutdown %s, exit status %s\n",
              shutdown_answered ? "answered" : "NOT answered",
              exit_status ? std::to_string(*exit_status).c_str() : "none (killed)");
  for (const auto& example : tally.examples) std::printf("mismatch: %s\n", example.c_str());
  for (const auto& [text, count] : log.unexpected)
    std::printf("unexpected log (%dx): %s\n", count, text.c_str());

  // Every owed reply must arrive and match, every log line must be well formed and expected,
  // shutdown must end with status 0, and every calm publication must be delivered. Publications
  // inside a disturbance may be lost.
  const bool sound = tally.lost == 0 && tally.mismatched == 0 && log.malformed == 0 &&
                     log.unexpected.empty() && shutdown_answered && exit_status == 0 &&
                     calm_delivered == calm_published;
  std::printf("soak: %s\n", sound ? "passed" : "FAILED");
  return sound ? 0 : 1;
}
