// Publish throughput of 200-byte messages to a local nats-server, through this project's
// client and through Debian's NATS C client, in the same program against the same server,
// with one subscriber (the C client) counting what arrives. A run is timed from the first
// publish until the subscriber has counted every message (or a bound passes).
//
//   qmt_nats_bench [messages] [rounds]      (defaults: 500000 messages, 5 rounds)
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nats/client.hpp"
#include "nats/nats_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// report derives MB/s from this size, so it must equal the payload's length.
constexpr std::size_t kPayloadSize = 200;
// Counter subscribes to this same subject, so every publish in either run is counted.
constexpr const char* kSubject = "agent.bench.sorvek.yara_scan_result";

// Counts deliveries on the C client's delivery thread.
struct Counter {
  natsConnection* connection = nullptr;
  natsSubscription* subscription = nullptr;
  // Relaxed order is enough: only the count matters, and wait_for polls it without reading any
  // other data through it.
  std::atomic<std::uint64_t> received{0};

  explicit Counter(const std::string& url) {
    natsConnection_ConnectTo(&connection, url.c_str());
    natsConnection_Subscribe(&subscription, connection, kSubject, &Counter::on_message, this);
    natsSubscription_SetPendingLimits(subscription, -1, -1);  // count, never drop
    // Flushing makes the server take the subscription before the caller starts publishing, so the
    // first messages are not missed.
    natsConnection_Flush(connection);
  }
  ~Counter() {
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(connection);
  }
  // Runs on the C client's delivery thread. It owns each message and destroys it after counting.
  static void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* self) {
    static_cast<Counter*>(self)->received.fetch_add(1, std::memory_order_relaxed);
    natsMsg_Destroy(message);
  }
  // Polls once a millisecond. It returns false when the bound passes first, so a run with lost
  // messages is reported as incomplete instead of hanging.
  bool wait_for(std::uint64_t count, std::chrono::seconds bound) const {
    const auto deadline = Clock::now() + bound;
    while (received.load(std::memory_order_relaxed) < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// One run's outcome: seconds from the first publish to the last count (or to the bound), messages
// counted, and whether all of them arrived.
struct Figure {
  double seconds = 0;
  std::uint64_t delivered = 0;
  bool complete = false;
};

Figure run_project_client(const std::string& url, std::uint64_t messages,
                          const std::string& payload) {
  // The client's I/O runs on pool, driven by worker. The work guard keeps run() from returning
  // while nothing is queued.
  asio::io_context pool;
  auto work = asio::make_work_guard(pool);
  std::thread worker([&pool] { pool.run(); });
  Figure figure;
  {
    // A separate context only for awaiting connect. caller.run() returns once the coroutine ends,
    // so after it connected holds the outcome or stays empty.
    asio::io_context caller;
    std::optional<qmt::nats::Expected<qmt::nats::Client>> connected;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
          auto attempt = qmt::nats::Client::connect(pool.get_executor(), url);
          connected.emplace(co_await std::move(attempt));
        },
        asio::detached);
    caller.run();
    if (connected && connected->ok()) {
      qmt::nats::Client& client = connected->value();
      // The counter connects and subscribes before start is taken, so its setup stays out of the
      // timing.
      Counter counter(url);
      const auto start = Clock::now();
      for (std::uint64_t i = 0; i < messages; ++i) {
        // A full buffer is refused at once: try again once the writer has made room, without
        // spinning on a core the server and the subscriber need.
        while (!client.publish(kSubject, payload).ok()) std::this_thread::sleep_for(100us);
      }
      figure.complete = counter.wait_for(messages, 120s);
      figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      figure.delivered = counter.received.load();
    } else {
      std::fprintf(stderr, "connect failed: %s\n",
                   connected ? connected->error().c_str() : "no outcome");
    }
  }
  // The client inside connected was destroyed at the end of the block above. Only then is the
  // guard released, the pool stopped and the worker joined.
  work.reset();
  pool.stop();
  worker.join();
  return figure;
}

// The baseline publishes on its own connection, while Counter opens a second one to count.
Figure run_c_client(const std::string& url, std::uint64_t messages, const std::string& payload) {
  Figure figure;
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) {
    std::fprintf(stderr, "C client connect failed\n");
    return figure;
  }
  {
    Counter counter(url);
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < messages; ++i) {
      natsConnection_Publish(connection, kSubject, payload.data(),
                             static_cast<int>(payload.size()));
    }
    // Flushing pushes out the publishes the library has buffered before the wait for the count
    // begins.
    natsConnection_Flush(connection);
    figure.complete = counter.wait_for(messages, 120s);
    figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.delivered = counter.received.load();
  }
  natsConnection_Destroy(connection);
  return figure;
}

// Rates come from the delivered count, so an incomplete run shows what arrived. The temporary
// INCOMPLETE string lives to the end of the full expression, which keeps its c_str valid through
// printf.
void report(const char* name, const Figure& figure, std::uint64_t messages) {
  std::printf(
      "%-22s %9.0f msg/s  %7.1f MB/s  %8.3f s  %s\n", name,
      static_cast<double>(figure.delivered) / figure.seconds,
      static_cast<double>(figure.delivered) * kPayloadSize / figure.seconds / 1e6, figure.seconds,
      figure.complete
          ? "all delivered"
          : ("INCOMPLETE: " + std::to_string(figure.delivered) + "/" + std::to_string(messages))
                .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a socket the server has closed returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const std::uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const std::string payload(kPayloadSize, 'x');
  qmt::testing::NatsServer server;
  if (!server.start()) {
    std::fprintf(stderr, "nats-server did not start\n");
    return 1;
  }
  std::printf("%llu messages of %zu bytes per run, %d rounds, the two clients alternating\n",
              static_cast<unsigned long long>(messages), kPayloadSize, rounds);
  std::vector<Figure> project_runs;
  std::vector<Figure> c_runs;
  // Each round runs both clients back to back, so both meet the same server state and machine load
  // over time.
  for (int round = 0; round < rounds; ++round) {
    project_runs.push_back(run_project_client(server.url(), messages, payload));
    report("qmt nats client", project_runs.back(), messages);
    c_runs.push_back(run_c_client(server.url(), messages, payload));
    report("libnats 3.4.1 (C)", c_runs.back(), messages);
  }
  // Takes the runs by value, so the sort leaves the recorded vectors untouched. It orders by
  // messages per second; with 5 rounds index 2 is the middle run, and with an even count it takes
  // the upper of the two middle runs.
  const auto median = [](std::vector<Figure> runs) {
    std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) {
      return a.delivered / a.seconds < b.delivered / b.seconds;
    });
    return runs[runs.size() / 2];
  };
  std::printf("median of %d rounds:\n", rounds);
  report("qmt nats client", median(project_runs), messages);
  report("libnats 3.4.1 (C)", median(c_runs), messages);
  // Releases the C library's global state once every connection and subscription has been
  // destroyed.
  nats_Close();
  return 0;
}
