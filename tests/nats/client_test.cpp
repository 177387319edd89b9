// The client against a real nats-server (and scripted fakes where a real server cannot
// misbehave on demand).
#include "nats/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "nats/core.hpp"
#include "nats/protocol.hpp"
#include "nats_fixture.hpp"
#include "support/process_status.hpp"
#include "support/temp_dir.hpp"

namespace qmt::testing {
namespace {

using nats::EventKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSubject = "agent.test.sorvek.yara_scan_result";

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

using Nodes = std::vector<std::unique_ptr<NatsServer>>;

// A cluster on loopback, one node per entry of `extras` (each node's own arguments), every
// node routed to every other; empty if it does not form.
Nodes start_cluster(const std::vector<std::vector<std::string>>& extras) {
  const auto url = [](std::uint16_t port) { return "nats://127.0.0.1:" + std::to_string(port); };
  std::vector<std::uint16_t> route_ports;
  std::string routes;
  for (std::size_t i = 0; i < extras.size(); ++i) {
    route_ports.push_back(free_port());
    routes += (i == 0 ? "" : ",") + url(route_ports.back());
  }
  Nodes nodes;
  for (std::size_t i = 0; i < extras.size(); ++i) {
    std::vector<std::string> args = {"--cluster_name",    "qmt",      "--cluster",
                                     url(route_ports[i]), "--routes", routes};
    args.insert(args.end(), extras[i].begin(), extras[i].end());
    nodes.push_back(std::make_unique<NatsServer>(args));
    if (!nodes.back()->start()) return {};
  }
  const std::string joined = "\"num_routes\": " + std::to_string(extras.size() - 1);
  for (const auto& node : nodes) {
    const bool formed = wait_until(
        [&] { return http_get(node->monitor_port(), "/routez").find(joined) != std::string::npos; },
        10s);
    if (!formed) return {};
  }
  return nodes;
}

std::uint64_t connections(const NatsServer& server) {
  return server.varz("connections").value_or(0);
}

class ClientTest : public ::testing::Test {
 protected:
  // Declared first so it is destroyed last: the pool's threads, which report events into
  // it, are joined before it goes.
  EventLog events;
  Pool pool;
};

TEST_F(ClientTest, PublishedMessagesArriveWithSubjectAndExactPayload) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  Subscriber subscriber(server.url(), "agent.>");
  ASSERT_TRUE(subscriber.ok());
  auto client = pool.connect(server.url(), fast_options());
  ASSERT_TRUE(client.ok()) << client.error();

  const std::string payloads[] = {
      R"({"success":true,"scan_type":"file","target":"/tmp/x","matches":[]})",
      std::string("line\r\nPUB fake 1\r\n\0binary\xff", 27),
      "",
  };
  for (const auto& payload : payloads) ASSERT_TRUE(client.value().publish(kSubject, payload).ok());
  for (const auto& payload : payloads) {
    const auto message = subscriber.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->subject, kSubject);
    EXPECT_EQ(message->payload, payload);
  }
}

TEST_F(ClientTest, RefusesABrokenSubjectAndKeepsTheConnectionSound) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  Subscriber subscriber(server.url(), "agent.>");
  auto client = pool.connect(server.url(), fast_options());
  ASSERT_TRUE(client.ok()) << client.error();

  const auto refused = client.value().publish("agent.a b\r\nPUB x.y 1.sorvek", "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(starts_with(refused.error(), "invalid subject: ")) << refused.error();

  ASSERT_TRUE(client.value().publish("agent.with.dots.sorvek", "after").ok());
  const auto message = subscriber.next();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->subject, "agent.with.dots.sorvek");
  EXPECT_EQ(message->payload, "after");
}

TEST_F(ClientTest, FirstAttemptFailuresDescribeKindAndCause) {
  const std::string refused_port = std::to_string(free_port());
  struct Case {
    std::string address;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:" + refused_port, "IO error: Connection refused (os error 111)"},
      {"nats://localhost:" + refused_port, "IO error: Connection refused (os error 111)"},
      {"nats://no-such-host.invalid:4222", "DNS error: "},
      {"tls://127.0.0.1:4222", "failed to parse server or server list"},
      {"nats://127.0.0.1:4222,", "failed to parse server or server list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto client = pool.connect(c.address, fast_options());
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(starts_with(client.error(), c.expected_prefix)) << client.error();
  }
}

TEST_F(ClientTest, OnePassOverTheListReachesALaterServer) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  const std::string list = "nats://127.0.0.1:" + std::to_string(free_port()) + "," + server.url();
  auto client = pool.connect(list, fast_options());
  EXPECT_TRUE(client.ok()) << client.error();
}

TEST_F(ClientTest, CredentialsFromTheAddress) {
  NatsServer with_user({"--user", "alice", "--pass", "s3cret"});
  NatsServer with_token({"--auth", "t0ken"});
  ASSERT_TRUE(with_user.start());
  ASSERT_TRUE(with_token.start());
  const std::string user_port = std::to_string(with_user.port());
  const std::string token_port = std::to_string(with_token.port());
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {"nats://alice:s3cret@127.0.0.1:" + user_port, true},
      {"nats://127.0.0.1:" + user_port, false},
      {"nats://alice:wrong@127.0.0.1:" + user_port, false},
      {"nats://t0ken@127.0.0.1:" + token_port, true},
      {"nats://other@127.0.0.1:" + token_port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto client = pool.connect(c.address, fast_options());
    if (c.accepted) {
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_TRUE(client.value().publish(kSubject, "x").ok());
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error(), "authorization violation");
    }
  }
  EXPECT_EQ(with_user.varz("in_msgs"), 1u);
  EXPECT_EQ(with_token.varz("in_msgs"), 1u);
}

class TlsTest : public ClientTest {
 protected:
  static void SetUpTestSuite() {
    // The test authority stands in for the system trust store.
    if (test_certificates().ok) setenv("SSL_CERT_FILE", test_certificates().ca_file.c_str(), 1);
  }
};

TEST_F(TlsTest, UpgradesWhenTheServerRequiresItAndVerifiesTheCertificate) {
  const auto& certs = test_certificates();
  ASSERT_TRUE(certs.ok);
  NatsServer server({"--tls", "--tlscert", certs.server_cert, "--tlskey", certs.server_key});
  ASSERT_TRUE(server.start());
  Subscriber subscriber("nats://localhost:" + std::to_string(server.port()), "agent.>",
                        certs.ca_file);
  ASSERT_TRUE(subscriber.ok());

  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto client =
        pool.connect("nats://" + host + ":" + std::to_string(server.port()), fast_options());
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client.value().publish(kSubject, "over tls from " + host).ok());
    const auto message = subscriber.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload, "over tls from " + host);
  }
}

TEST_F(TlsTest, AnUntrustedCertificateFailsTheAttempt) {
  const auto& certs = test_certificates();
  ASSERT_TRUE(certs.ok);
  NatsServer server({"--tls", "--tlscert", certs.untrusted_cert, "--tlskey", certs.untrusted_key});
  ASSERT_TRUE(server.start());
  const auto client = pool.connect(server.url(), fast_options());
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(starts_with(client.error(), "TLS error: ")) << client.error();
  EXPECT_NE(client.error().find("certificate verify failed"), std::string::npos) << client.error();
}

TEST_F(ClientTest, AServerThatNeverSpeaksTimesOutWithinTheDeadline) {
  FakeServer silent(FakeServer::Script::Silent);
  const auto start = Clock::now();
  const auto client = pool.connect(silent.url(), fast_options());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "timed out");
  EXPECT_LT(since(start), fast_options().connect_timeout * 4);
}

long resident_kib() { return static_cast<long>(resident_bytes(::getpid()) / 1024); }

// Bytes the process holds on its heap.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST_F(ClientTest, AServerThatNeverAnswersPingTimesOutWithoutSpinning) {
  FakeServer mute(FakeServer::Script::InfoThenMute);
  const long before = resident_kib();
  const auto start = Clock::now();
  const auto client = pool.connect(mute.url(), fast_options());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "timed out");
  EXPECT_LT(since(start), fast_options().connect_timeout * 4);
  // One CONNECT and one PING, not a loop of them; memory stays where it was.
  const std::string received = mute.received();
  EXPECT_EQ(received.find("CONNECT {"), 0u);
  EXPECT_EQ(received.find("PING\r\n"), received.rfind("PING\r\n"));
  EXPECT_LT(received.size(), 1024u);
  EXPECT_LT(resident_kib() - before, 16 * 1024);
}

TEST_F(ClientTest, AnswersServerPingsAndDropsAConnectionWhosePongsStop) {
  FakeServer pinging(FakeServer::Script::PingAfterPong);
  auto options = fast_options();
  options.ping_interval = 100ms;
  auto client = pool.connect(pinging.url(), events.options(options));
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(pinging.wait_received("PONG\r\n", 5s)) << pinging.received();
  // The fake never answers the client's keep-alive PINGs.
  ASSERT_TRUE(events.wait_for(EventKind::Disconnected, 1, 10s));
  EXPECT_NE(events.events().front().text.find("stale connection"), std::string::npos)
      << events.events().front().text;
}

TEST_F(ClientTest, AServerThatFloodsPingsAndReadsNothingIsDroppedWithBoundedMemory) {
  FakeServer flood(FakeServer::Script::PingFlood);
  const long before = resident_kib();
  const auto start = Clock::now();
  auto client = pool.connect(flood.url(), events.options(fast_options()));
  ASSERT_TRUE(client.ok()) << client.error();
  // The fake floods every connection the client makes to it again.
  const bool dropped = events.wait_for(EventKind::Disconnected, 4, 10s);
  const long grown = resident_kib() - before;
  ASSERT_TRUE(dropped) << "after " << since(start).count() << " ms, grown by " << grown << " KiB";
  EXPECT_NE(events.events().front().text.find(
                ": IO error: stale connection: the server keeps sending PINGs but reads nothing"),
            std::string::npos)
      << events.events().front().text;
  EXPECT_LT(grown, 16 * 1024);

  // Connections lost at once are taken up again only after growing pauses: at least half
  // of 50, 100 and 200 ms with these options, where an immediate retry takes moments.
  std::vector<Clock::time_point> drops;
  const auto all = events.events();
  const auto times = events.times();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == EventKind::Disconnected) drops.push_back(times[i]);
  }
  EXPECT_GE(drops[3] - drops[0], 175ms);
}

TEST_F(ClientTest, PingsFromAServerThatLeavesOursUnansweredEndTheConnectionAtTheLimit) {
  // The first PING of the server's is answered with a PING of ours; each later one that
  // comes in while ours is unanswered counts.
  constexpr std::size_t kLimit = nats::detail::kMaxPingReadsUnanswered;
  for (const std::size_t pings : {kLimit + 1, kLimit + 2}) {
    SCOPED_TRACE(pings);
    FakeServer::Setup setup;
    setup.pings = pings;
    FakeServer pinging(FakeServer::Script::PingInStep, setup);
    auto client = pool.connect(pinging.url(), events.options(fast_options()));
    ASSERT_TRUE(client.ok()) << client.error();
    if (pings == kLimit + 1) {
      ASSERT_TRUE(pinging.wait_received("PONG\r\n", 5s, pings));
      EXPECT_TRUE(events.events().empty()) << events.events().front().text;
    } else {
      ASSERT_TRUE(events.wait_for(EventKind::Disconnected, 1, 5s));
      EXPECT_NE(
          events.events().front().text.find("the server keeps sending PINGs but reads nothing"),
          std::string::npos);
    }
  }
}

// An INFO line announcing `count` servers 10.x.y.z:4222, numbered from `first`.
std::string announcement(int first, int count) {
  std::string urls;
  for (int i = first; i < first + count; ++i) {
    if (!urls.empty()) urls += ',';
    urls += "\"10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
            std::to_string(i & 255) + ":4222\"";
  }
  return "INFO {\"server_id\":\"fake\",\"connect_urls\":[" + urls + "]}\r\n";
}

TEST_F(ClientTest, ThousandsOfAnnouncedServersDoNotHoldTheClient) {
  FakeServer::Setup setup;
  constexpr int kUpdates = 10;
  constexpr int kEach = 2000;
  for (int update = 0; update < kUpdates; ++update) {
    setup.after_handshake += announcement(update * kEach, kEach);
  }
  setup.after_handshake += "PING\r\n";
  FakeServer announcing(FakeServer::Script::PongThenMute, setup);
  auto client = pool.connect(announcing.url(), fast_options());
  ASSERT_TRUE(client.ok()) << client.error();
  // The PING after the updates is answered at once: the updates did not hold the client.
  const auto start = Clock::now();
  EXPECT_TRUE(announcing.wait_received("PONG\r\n", 5s)) << since(start).count() << " ms";
}

TEST_F(ClientTest, AReconnectSkipsAnAnnouncedAliasOfTheServerItLost) {
  NatsServer other;
  ASSERT_TRUE(other.start());
  // Known as localhost, the fake announces itself by its address, then the real server.
  FakeServer::Setup setup;
  setup.port = free_port();
  setup.after_handshake = "INFO {\"connect_urls\":[\"127.0.0.1:" + std::to_string(setup.port) +
                          "\",\"127.0.0.1:" + std::to_string(other.port()) + "\"]}\r\n";
  FakeServer lost(FakeServer::Script::PongThenMute, setup);
  ASSERT_TRUE(lost.ok());
  auto options = fast_options();
  options.ping_interval = 100ms;
  auto client =
      pool.connect("nats://localhost:" + std::to_string(lost.port()), events.options(options));
  ASSERT_TRUE(client.ok()) << client.error();

  ASSERT_TRUE(events.wait_for(EventKind::Reconnected, 1, 10s));
  EXPECT_EQ(events.events().back().text, "Reconnected to NATS server " + other.url());
  EXPECT_EQ(lost.connections(), 1u);
}

TEST_F(ClientTest, AnOddMaxPayloadLeavesTheDefaultLimitAndAHugeOneLeavesNone) {
  const struct {
    std::string value;
    std::optional<std::size_t> limit;  // none: no limit
  } cases[] = {
      {"2048", 2048},
      {"1e30", nats::kDefaultMaxPayload},
      {"0.5", nats::kDefaultMaxPayload},
      {"0", nats::kDefaultMaxPayload},
      {"-4096", nats::kDefaultMaxPayload},
      {"\"2048\"", nats::kDefaultMaxPayload},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FakeServer::Setup setup;
    setup.info = R"({"server_id":"fake","max_payload":)" + c.value + "}";
    // An update without a usable value changes nothing.
    setup.after_handshake = "INFO {\"max_payload\":1e30}\r\nPING\r\n";
    FakeServer fake(FakeServer::Script::PongThenMute, setup);
    auto client = pool.connect(fake.url(), fast_options());
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(fake.wait_received("PONG\r\n", 5s));
    if (!c.limit) {
      EXPECT_TRUE(
          client.value().publish(kSubject, std::string(2 * nats::kDefaultMaxPayload, 'x')).ok());
      continue;
    }
    EXPECT_TRUE(client.value().publish(kSubject, std::string(*c.limit, 'x')).ok());
    EXPECT_EQ(client.value().publish(kSubject, std::string(*c.limit + 1, 'x')).error(),
              "max payload size exceeded: Payload size limit of " + std::to_string(*c.limit) +
                  " exceeded by message size of " + std::to_string(*c.limit + 1));
  }
}

TEST_F(ClientTest, ASubjectAtTheControlLineLimitIsCarriedAndOnePastItRefused) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  auto client = pool.connect(server.url(), events.options(fast_options()));
  ASSERT_TRUE(client.ok()) << client.error();
  // "subject 1" fills the server's 4096 bytes of arguments exactly.
  const std::string at_limit = "agent." + std::string(nats::kMaxControlLine - 2 - 6, 'a');
  ASSERT_TRUE(client.value().publish(at_limit, "x").ok());
  const auto refused = client.value().publish(at_limit + "a", "x");
  EXPECT_TRUE(starts_with(refused.error(), "invalid subject: too long")) << refused.error();
  ASSERT_TRUE(client.value().publish(kSubject, "after").ok());
  ASSERT_TRUE(wait_until([&] { return server.varz("in_msgs") == 2u; }, 10s));
  EXPECT_TRUE(events.events().empty());  // the connection was never cycled
}

TEST_F(ClientTest, PublishingResumesAfterARestartWithoutLosingBufferedMessages) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  auto client = pool.connect(server.url(), events.options(fast_options()));
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.value().publish(kSubject, "before").ok());
  ASSERT_TRUE(wait_until([&] { return server.varz("in_msgs") == 1u; }, 10s));

  server.kill();
  ASSERT_TRUE(events.wait_for(EventKind::Disconnected, 1, 10s));
  constexpr int kWhileDown = 200;
  const std::string payload(100, 'p');
  for (int i = 0; i < kWhileDown; ++i) {
    ASSERT_TRUE(client.value().publish(kSubject, payload).ok()) << i;
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(events.wait_for(EventKind::Reconnected, 1, 10s));
  // The restarted server counts from zero: exactly the buffered messages, once each.
  ASSERT_TRUE(wait_until([&] { return server.varz("in_msgs") >= kWhileDown; }, 10s));
  EXPECT_EQ(server.varz("in_msgs"), static_cast<std::uint64_t>(kWhileDown));
  EXPECT_EQ(server.varz("in_bytes"), static_cast<std::uint64_t>(kWhileDown * payload.size()));

  Subscriber subscriber(server.url(), "agent.>");
  ASSERT_TRUE(client.value().publish(kSubject, "after").ok());
  const auto message = subscriber.next();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->payload, "after");
}

TEST_F(ClientTest, AClusterTakesOverWhenTheServerInUseDies) {
  const std::uint16_t route_a = free_port();
  const std::uint16_t route_b = free_port();
  const auto route = [](std::uint16_t port) { return "nats://127.0.0.1:" + std::to_string(port); };
  NatsServer a({"--cluster_name", "qmt", "--cluster", route(route_a), "--routes", route(route_b)});
  NatsServer b({"--cluster_name", "qmt", "--cluster", route(route_b), "--routes", route(route_a)});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(wait_until(
      [&] {
        return http_get(a.monitor_port(), "/routez").find("\"num_routes\": 1") != std::string::npos;
      },
      10s));
  Subscriber subscriber(b.url(), "agent.>");
  ASSERT_TRUE(subscriber.ok());
  auto client = pool.connect(a.url(), events.options(fast_options()));
  ASSERT_TRUE(client.ok()) << client.error();
  // The subscription reaches server A over the route a moment later: publish until one
  // message comes through.
  ASSERT_TRUE(wait_until(
      [&] {
        EXPECT_TRUE(client.value().publish(kSubject, "via a").ok());
        return subscriber.next(100ms).has_value();
      },
      10s));

  // Lame duck mode is announced before the server goes; the client keeps publishing.
  a.signal(SIGUSR2);
  ASSERT_TRUE(events.wait_for(EventKind::LameDuck, 1, 10s));
  EXPECT_TRUE(client.value().publish(kSubject, "via a").ok());
  a.kill();
  ASSERT_TRUE(events.wait_for(EventKind::Reconnected, 1, 15s));
  const auto all = events.events();
  EXPECT_NE(all.back().text.find(":" + std::to_string(b.port())), std::string::npos)
      << all.back().text;
  ASSERT_TRUE(client.value().publish(kSubject, "via b").ok());
  std::optional<Subscriber::Message> message;
  do {  // late copies of the probes may come first
    message = subscriber.next();
  } while (message && message->payload == "via a");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->payload, "via b");
}

TEST_F(ClientTest, PayloadOverTheServersLimitIsRefused) {
  TempDir dir;
  NatsServer server({"-c", dir.write("limit.conf", "max_payload: 1024\n")});
  ASSERT_TRUE(server.start());
  auto client = pool.connect(server.url(), fast_options());
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(client.value().publish(kSubject, std::string(1024, 'x')).ok());
  const auto refused = client.value().publish(kSubject, std::string(1025, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "max payload size exceeded: Payload size limit of 1024 exceeded by message size of "
            "1025");
}

TEST_F(ClientTest, AFullBufferRefusesAtOnceWhileDisconnected) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  auto options = fast_options();
  options.buffer_limit = 4096;
  auto client = pool.connect(server.url(), events.options(options));
  ASSERT_TRUE(client.ok()) << client.error();
  server.kill();
  ASSERT_TRUE(events.wait_for(EventKind::Disconnected, 1, 10s));

  const std::string payload(100, 'b');
  const std::size_t frame = 4 + kSubject.size() + 1 + 3 + 2 + payload.size() + 2;
  std::size_t accepted = 0;
  nats::Status last;
  while (accepted < 1000 && (last = client.value().publish(kSubject, payload)).ok()) ++accepted;
  EXPECT_EQ(accepted, options.buffer_limit / frame);
  EXPECT_TRUE(starts_with(last.error(), "failed to send message: outbound buffer full"))
      << last.error();

  // Room comes back once the buffered messages are written.
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(wait_until([&] { return server.varz("in_msgs") == accepted; }, 10s));
  ASSERT_TRUE(wait_until([&] { return client.value().publish(kSubject, payload).ok(); }, 10s));
}

TEST_F(ClientTest, AClosedClientRefusesWithChannelClosed) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  auto client = pool.connect(server.url(), fast_options());
  ASSERT_TRUE(client.ok()) << client.error();
  client.value().close();
  const auto refused = client.value().publish(kSubject, "late");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to send message: channel closed");

  nats::Client moved = std::move(client).value();
  EXPECT_EQ(moved.publish(kSubject, "late").error(), "failed to send message: channel closed");
}

TEST_F(ClientTest, DroppingTheClientReturnsAtOnceWhileDisconnected) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  auto options = fast_options();
  options.reconnect_wait = std::chrono::hours(1);  // parked between attempts
  options.reconnect_wait_max = std::chrono::hours(1);
  {
    auto client = pool.connect(server.url(), events.options(options));
    ASSERT_TRUE(client.ok()) << client.error();
    server.kill();
    ASSERT_TRUE(events.wait_for(EventKind::Disconnected, 1, 10s));
    const auto queued = client.value().publish(kSubject, "never sent");
    ASSERT_TRUE(queued.ok()) << queued.error();
    const auto start = Clock::now();
    { nats::Client dropped = std::move(client).value(); }
    EXPECT_LT(since(start), 1s);
  }
}

TEST_F(ClientTest, ABufferedMessageOverTheLimitOfTheNextServerIsDroppedAndTheRestArrive) {
  TempDir dir;
  const std::string small_limit = dir.write("small.conf", "max_payload: 1024\n");
  Nodes nodes = start_cluster({{}, {"-c", small_limit}});
  ASSERT_EQ(nodes.size(), 2u);
  NatsServer& large = *nodes[0];
  NatsServer& small = *nodes[1];
  auto client = pool.connect(large.url() + "," + small.url(), events.options(fast_options()));
  ASSERT_TRUE(client.ok()) << client.error();
  large.kill();
  small.kill();
  ASSERT_TRUE(events.wait_for(EventKind::Disconnected, 1, 10s));
  // Accepted under the large node's limit while no node is up.
  ASSERT_TRUE(client.value().publish(kSubject, std::string(2000, 'b')).ok());
  ASSERT_TRUE(client.value().publish(kSubject, "small 1").ok());

  ASSERT_TRUE(small.start());
  ASSERT_TRUE(events.wait_for(EventKind::Dropped, 1, 10s));
  ASSERT_TRUE(wait_until([&] { return small.varz("in_msgs") == 1u; }, 10s));
  EXPECT_EQ(small.varz("in_bytes"), 7u);
  // The handle now follows the small limit; later messages arrive on the same connection.
  EXPECT_EQ(client.value().publish(kSubject, std::string(2000, 'c')).error(),
            "max payload size exceeded: Payload size limit of 1024 exceeded by message size of "
            "2000");
  ASSERT_TRUE(client.value().publish(kSubject, "small 2").ok());
  ASSERT_TRUE(wait_until([&] { return small.varz("in_msgs") == 2u; }, 10s));

  std::vector<nats::Event> dropped;
  std::size_t disconnects = 0;
  for (const auto& event : events.events()) {
    if (event.kind == EventKind::Dropped) dropped.push_back(event);
    if (event.kind == EventKind::Disconnected) ++disconnects;
  }
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].text,
            "max payload size exceeded: Payload size limit of 1024 exceeded by message size of "
            "2000");
  EXPECT_EQ(disconnects, 1u);
  const std::string closed = http_get(small.monitor_port(), "/connz?state=closed");
  EXPECT_EQ(closed.find("Maximum Payload"), std::string::npos) << closed;
}

TEST_F(ClientTest, AFleetThatLosesItsNodeSpreadsOverTheOthers) {
  Nodes nodes = start_cluster({{}, {}, {}});
  ASSERT_EQ(nodes.size(), 3u);
  // Each client is given the first node only and learns the others from its INFO.
  constexpr int kFleet = 96;
  std::vector<nats::Client> fleet;
  for (int i = 0; i < kFleet; ++i) {
    auto client = pool.connect(nodes[0]->url(), events.options(fast_options()));
    ASSERT_TRUE(client.ok()) << client.error();
    fleet.push_back(std::move(client).value());
  }
  ASSERT_TRUE(wait_until([&] { return connections(*nodes[0]) == kFleet; }, 10s));
  nodes[0]->kill();
  ASSERT_TRUE(events.wait_for(EventKind::Reconnected, kFleet, 30s));
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        second = connections(*nodes[1]);
        third = connections(*nodes[2]);
        return second + third == kFleet;
      },
      10s));
  // Each client picks one of two at random: more than two thirds on one node happens by
  // chance about once in 2,000 runs.
  EXPECT_LE(second, kFleet * 2 / 3u) << second << " and " << third;
  EXPECT_LE(third, kFleet * 2 / 3u) << second << " and " << third;
}

TEST_F(ClientTest, ReconnectsLeaveNoMemoryBehind) {
  NatsServer a;
  NatsServer b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  auto options = fast_options();
  options.reconnect_wait = 2ms;
  options.reconnect_wait_max = 10ms;
  // Counted, not logged: the test keeps nothing per reconnect itself.
  std::atomic<int> reconnects{0};
  options.on_event = [&reconnects](const nats::Event& event) {
    if (event.kind == EventKind::Reconnected) ++reconnects;
  };
  auto client = pool.connect(a.url() + "," + b.url(), options);
  ASSERT_TRUE(client.ok()) << client.error();
  // Allocator and Asio caches fill over the first few dozen reconnects.
  constexpr int kWarmUp = 50;
  constexpr int kKills = kWarmUp + 100;
  std::size_t warm = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    // Only the other server is up when one is killed: the client alternates, from a.
    NatsServer& in_use = kill % 2 == 1 ? a : b;
    in_use.kill();
    ASSERT_TRUE(wait_until([&] { return reconnects == kill; }, 10s)) << kill;
    ASSERT_TRUE(in_use.start());
    ASSERT_TRUE(client.value().publish(kSubject, std::string(1000, 'm')).ok());
    if (kill == kWarmUp) warm = heap_in_use();
  }
  const auto grown = static_cast<long>(heap_in_use()) - static_cast<long>(warm);
  EXPECT_LT(grown, 32 * 1024) << grown << " bytes over " << kKills - kWarmUp << " reconnects";
}

}  // namespace
}  // namespace qmt::testing
