// connect_nats and publish_scan_result: the service's log texts and messages, against a
// real nats-server.
#include "main/publishing.hpp"

#include <gtest/gtest.h>

#include "nats/nats_fixture.hpp"
#include "scanner/scan_result.hpp"
#include "support/log_capture.hpp"
#include "support/run_to_completion.hpp"
#include "support/temp_dir.hpp"

namespace qmt::testing {
namespace {

ScanResult sample_result() {
  ScanResult result;
  result.success = true;
  result.scan_type = "file";
  result.target = "/srv/data/r\xc3\xa9sum\xc3\xa9 \"q\".bin";
  result.entropy = 7.954196310386876;
  result.duration_ms = 12;
  return result;
}

class PublishingTest : public ::testing::Test {
 protected:
  std::optional<nats::Client> connect(const std::string& address) {
    auto client = run_to_completion(connect_nats(pool.executor(), address));
    return client ? std::move(*client) : std::nullopt;
  }

  void publish(nats::Client* client, std::string_view agent_id, const ScanResult& result) {
    const std::string text = result.to_json();
    ASSERT_TRUE(run_to_completion(publish_scan_result(client, agent_id, text), 10s));
  }

  Pool pool;
};

TEST_F(PublishingTest, ConnectLogsTheOutcome) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  const std::string refused = "nats://127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::string address;
    bool connected;
    std::string line;
  };
  const Case cases[] = {
      {server.url(), true, "INFO Connected to NATS"},
      {refused, false,
       "WARN NATS connection failed: IO error: Connection refused (os error 111) \u2014 results "
       "will only be sent via IPC"},
      {"nats://host:99999", false,
       "WARN NATS connection failed: failed to parse server or server list \u2014 results will "
       "only be sent via IPC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    LogCapture capture;
    const auto client = connect(c.address);
    EXPECT_EQ(client.has_value(), c.connected);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(PublishingTest, ClientEventsGoToTheLogAndADroppedResultIsAPublishWarning) {
  LogCapture capture;
  const nats::Options options = nats_client_options();
  ASSERT_TRUE(options.on_event);
  options.on_event(nats::Event{nats::EventKind::Reconnected,
                               "Reconnected to NATS server nats://user:***@h:4222"});
  options.on_event(nats::Event{nats::EventKind::Dropped,
                               "max payload size exceeded: Payload size limit of 1024 exceeded "
                               "by message size of 2000"});
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "INFO Reconnected to NATS server nats://user:***@h:4222",
                "WARN Failed to publish scan result to NATS: max payload size exceeded: Payload "
                "size limit of 1024 exceeded by message size of 2000"}));
}

TEST_F(PublishingTest, PublishesTheReplyTextOnTheAgentsSubject) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  Subscriber subscriber(server.url(), "agent.>");
  ASSERT_TRUE(subscriber.ok());
  auto client = connect(server.url());
  ASSERT_TRUE(client.has_value());

  ScanResult failed;
  failed.scan_type = "process";
  failed.target = "4242";
  failed.error = "YARA scanner not initialized";
  const struct {
    std::string agent_id;
    ScanResult result;
  } cases[] = {
      {"unknown", sample_result()}, {"host.with.dots", failed}, {"\xce\xb1-01", sample_result()}};
  LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_id);
    publish(&*client, c.agent_id, c.result);
    const auto message = subscriber.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->subject, "agent." + c.agent_id + ".sorvek.yara_scan_result");
    EXPECT_EQ(message->payload, c.result.to_json());
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(PublishingTest, WithoutAClientNothingHappens) {
  LogCapture capture;
  publish(nullptr, "unknown", sample_result());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(PublishingTest, RefusalsAreLoggedAsWarnings) {
  TempDir dir;
  NatsServer server({"-c", dir.write("limit.conf", "max_payload: 64\n")});
  ASSERT_TRUE(server.start());
  auto client = connect(server.url());
  ASSERT_TRUE(client.has_value());
  const ScanResult result = sample_result();
  const std::size_t size = result.to_json().size();
  ASSERT_GT(size, 64u);

  LogCapture capture;
  publish(&*client, "unknown", result);
  publish(&*client, "bad agent", result);
  publish(&*client, "a..b", result);
  publish(&*client, std::string(4096, 'a'), result);
  client->close();
  publish(&*client, "unknown", result);
  const std::string warning = "WARN Failed to publish scan result to NATS: ";
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                warning +
                    "max payload size exceeded: Payload size limit of 64 exceeded by "
                    "message size of " +
                    std::to_string(size),
                warning + "invalid subject: white space or control character at byte 9",
                warning + "invalid subject: empty token at byte 8",
                warning + "invalid subject: too long for the server's control line limit (4130 "
                          "of 4096 bytes)",
                warning + "failed to send message: channel closed",
            }));
  EXPECT_EQ(server.varz("in_msgs"), 0u);
}

}  // namespace
}  // namespace qmt::testing
