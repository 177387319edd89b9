// Scan results reach NATS as the very text of the reply, on the agent's subject.
#include <gtest/gtest.h>

#include <string>

#include "nats/nats_fixture.hpp"
#include "running_service.hpp"

namespace qmt::testing {
namespace {

TEST(Publishing, ScanResultsArePublishedAsTheirReplyTextAndEntropyIsNot) {
  NatsServer server;
  ASSERT_TRUE(server.start());
  Subscriber subscriber(server.url(), "agent.host.7.sorvek.yara_scan_result");
  ASSERT_TRUE(subscriber.ok());

  RunningService::Settings settings;
  settings.nats = server.url();
  settings.agent_id = "host.7";
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();
  EXPECT_NE(service.process().output().find("INFO ThreadId(01) Connected to NATS\n"),
            std::string::npos);
  const std::string sample = service.dir().write("sample.bin", "abc");

  IpcClient client = service.connect();
  ASSERT_TRUE(client.request(R"(["entropy",")" + sample + "\"]").has_value());
  for (const std::string& line :
       {R"(["scan_file",")" + sample + "\"]", std::string("[\"scan_process\",42]"),
        R"(["scan_file",")" + service.dir().file("missing") + "\"]"}) {
    const auto reply = client.request(line);
    ASSERT_TRUE(reply.has_value());
    const auto message = subscriber.next(10s);
    ASSERT_TRUE(message.has_value()) << line;
    EXPECT_EQ(message->subject, "agent.host.7.sorvek.yara_scan_result");
    EXPECT_EQ(message->payload, *reply);  // the entropy command published nothing before
  }
}

TEST(Publishing, WithoutAServerTheServiceAnswersOverTheSocketOnly) {
  RunningService service;  // nothing listens at its NATS address
  ASSERT_TRUE(service.ready()) << service.process().output();
  const std::string& log = service.process().output();
  EXPECT_NE(log.find("WARN ThreadId(01) NATS connection failed: IO error: Connection refused "
                     "(os error 111) — results will only be sent via IPC\n"),
            std::string::npos)
      << log;
  const auto reply = service.connect().request("[\"scan_process\",1]");
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("\"success\":true"), std::string::npos);
  EXPECT_EQ(service.process().output().find("NATS", log.find("Unix socket")), std::string::npos);
}

}  // namespace
}  // namespace qmt::testing
