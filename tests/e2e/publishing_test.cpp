// Scan results reach NATS as the very text of the reply, on the agent's subject.
#include <gtest/gtest.h>

#include <string>

#include "nats/nats_fixture.hpp"
#include "running_service.hpp"

namespace qmt::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A scan over a fresh connection, and its reply text arriving at the subscriber.
void expect_scan_published_as_its_reply(RunningService& service, Subscriber& subscriber) {
  // Each call opens a fresh connection, so a caller may keep its own client open. The reply is
  // taken first, and only then is the subscriber read, with up to 10 s for the message that should
  // carry the same text.
  const auto reply = service.connect().request("[\"scan_process\",1]");
  ASSERT_TRUE(reply.has_value());
  const auto message = subscriber.next(10s);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->payload, *reply);
}

TEST(Publishing, ScanResultsArePublishedAsTheirReplyTextAndEntropyIsNot) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  // The subscription is made before the service starts, so no publish can be missed. The subject
  // carries the agent id that is set below.
  Subscriber subscriber(server.url(), "agent.host.7.sorvek.yara_scan_result");
  ASSERT_TRUE(subscriber.ok());

  RunningService::Settings settings;
  settings.nats = server.url();
  settings.agent_id = "host.7";
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();
  // The exact log line, level and thread name included, shows the connection succeeded before any
  // command is sent.
  EXPECT_NE(service.process().output().find("INFO ThreadId(01) Connected to NATS\n"),
            std::string::npos);
  // The sample lives in the service's temporary folder, so the path in the commands exists. The
  // file named "missing" in that folder is never written.
  const std::string sample = service.dir().write("sample.bin", "abc");

  IpcClient client = service.connect();
  // The entropy request goes first on the same client. Had it published anything, that message
  // would be the next one the subscriber returns, and the first comparison in the loop would fail.
  ASSERT_TRUE(client.request(R"(["entropy",")" + sample + "\"]").has_value());
  // The loop sends a file scan, a process scan and a scan of an absent file. Each is expected to
  // publish with its reply as payload, the failing scan included.
  for (const std::string& line :
       {R"(["scan_file",")" + sample + "\"]", std::string("[\"scan_process\",42]"),
        R"(["scan_file",")" + service.dir().file("missing") + "\"]"}) {
    const auto reply = client.request(line);
    ASSERT_TRUE(reply.has_value());
    const auto message = subscriber.next(10s);
    // Streaming the line names which of the three commands lost its message.
    ASSERT_TRUE(message.has_value()) << line;
    EXPECT_EQ(message->subject, "agent.host.7.sorvek.yara_scan_result");
    EXPECT_EQ(message->payload, *reply);  // the entropy command published nothing before
  }
}

TEST(Publishing, WithoutAServerTheServiceAnswersOverTheSocketOnly) {
  RunningService service;  // nothing listens at its NATS address
  ASSERT_TRUE(service.ready()) << service.process().output();
  const std::string& log = service.process().output();
  // The warning must already be in the output when the socket is ready. It is matched with the OS
  // error text exactly as the service renders it.
  EXPECT_NE(log.find("WARN ThreadId(01) NATS connection failed: IO error: Connection refused "
                     "(os error 111) — results will only be sent via IPC\n"),
            std::string::npos)
      << log;
  const auto reply = service.connect().request("[\"scan_process\",1]");
  ASSERT_TRUE(reply.has_value());
  // The reply still reports success although nothing could be published.
  EXPECT_NE(reply->find("\"success\":true"), std::string::npos);
  // The search starts from the socket's listening line, so the check is that the log mentions NATS
  // nowhere after the socket listens.
  EXPECT_EQ(service.process().output().find("NATS", log.find("Unix socket")), std::string::npos);
}

TEST(Publishing, AServerThatStopsAnsweringIsLeftWithinThirtySecondsForOneThatAnswers) {
  // With the client's default keep-alive: the fake completes the handshake, then only reads.
  FakeServer silent(FakeServer::Script::PongThenMute);
  NatsServer server;
  ASSERT_TRUE(server.start());
  Subscriber subscriber(server.url(), "agent.>");
  ASSERT_TRUE(subscriber.ok());
  RunningService::Settings settings;
  // Two servers are given in one comma-separated address, the mute one first, so the client is
  // expected to connect there and later move on.
  settings.nats = silent.url() + "," + server.url();
  // The clock starts before the service does, so the measured time includes start-up and the
  // handshake.
  const auto start = Clock::now();
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();
  ASSERT_NE(service.process().output().find("Connected to NATS\n"), std::string::npos);

  ASSERT_TRUE(service.process().wait_for_line(
      "Disconnected from NATS server " + silent.url() + ": IO error: stale connection: ", 40s))
      << service.process().output();
  const auto noticed = Clock::now() - start;
  EXPECT_LT(noticed, 30s);
  // The keep-alive stays small: one PING per 10 s besides the handshake's.
  const std::string received = silent.received();
  // Duration division counts whole 10 s periods. For example, if the loss is noticed at 24 s, up
  // to 1 + 2 = 3 PINGs may appear in what the fake received.
  EXPECT_LE(count_frames(received, "PING\r\n"), 1 + static_cast<std::size_t>(noticed / 10s))
      << received;

  ASSERT_TRUE(service.process().wait_for_line("Reconnected to NATS server " + server.url(), 10s))
      << service.process().output();
  expect_scan_published_as_its_reply(service, subscriber);
}

// The first line of `getent ahosts name` with `hosts` in place of /etc/hosts, in a private
// mount namespace; empty when that cannot be set up.
std::string first_address(const std::string& hosts, const std::string& name) {
  // unshare -m gives the shell its own mount namespace, so the bind mount covers /etc/hosts for
  // this lookup only and leaves the host's file untouched.
  ChildProcess lookup(
      "/usr/bin/unshare",
      {"-m", "sh", "-c", "mount --bind " + hosts + " /etc/hosts && getent ahosts " + name});
  // A namespace that cannot be set up, a failed lookup and an empty output all give the empty
  // string, which the caller treats as a reason to skip.
  if (lookup.wait_exit(10s) != 0 || lookup.lines().empty()) return {};
  const std::string line = lookup.lines().front();
  // Only the text before the first space is kept, which is the address at the start of the line.
  return line.substr(0, line.find(' '));
}

TEST(Publishing, ANameWhoseFirstAddressNeverAnswersIsReachedAtItsSecond) {
  // One port serves both servers, so the name's two addresses differ only in family. Which server
  // answers therefore depends only on which address is used.
  const std::uint16_t port = free_port();
  FakeServer::Setup setup;
  setup.host = "::1";
  setup.port = port;
  FakeServer unanswered(FakeServer::Script::Unreachable, setup);
  if (!unanswered.ok()) GTEST_SKIP() << "no IPv6 loopback to leave unanswered";
  NatsServer server({}, port);
  ASSERT_TRUE(server.start());
  Subscriber subscriber(server.url(), "agent.>");
  ASSERT_TRUE(subscriber.ok());

  TempDir dir;
  // The name lists ::1 before 127.0.0.1. The fake holds ::1 at the port and never answers, so only
  // the second address can lead to the real server.
  const std::string hosts =
      dir.write("hosts", "127.0.0.1 localhost\n::1 qmt-two.test\n127.0.0.1 qmt-two.test\n");
  // This check uses the same mount trick the service will run under, so a skip means the resolver
  // here would not hand out ::1 first.
  if (first_address(hosts, "qmt-two.test") != "::1") {
    GTEST_SKIP() << "cannot give a name ::1 first in a private mount namespace";
  }
  RunningService::Settings settings;
  settings.nats = "nats://qmt-two.test:" + std::to_string(port);
  // Under sh -c with exec "$@", the trailing "sh" becomes $0, and the binary with the arguments
  // RunningService appends becomes $@. After the mount, the shell is therefore replaced by the
  // service inside the namespace.
  settings.command_prefix = {"/usr/bin/unshare",
                             "-m",
                             "sh",
                             "-c",
                             "mount --bind " + hosts + " /etc/hosts && exec \"$@\"",
                             "sh"};
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();
  // The service connected although the first address never answers, so the attempt went on to the
  // second address.
  ASSERT_NE(service.process().output().find("Connected to NATS\n"), std::string::npos)
      << service.process().output();

  expect_scan_published_as_its_reply(service, subscriber);
}

}  // namespace
}  // namespace qmt::testing
