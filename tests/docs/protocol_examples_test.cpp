// Every example of docs/protocol.md, run against the built service over its real socket,
// so that the reference and the service cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/running_service.hpp"
#include "nats/nats_fixture.hpp"

namespace qmt::testing {
namespace {

// Read from the source tree named by QMT_SOURCE_DIR, so the folder the test runs in does not
// matter.
const std::string kDocument = std::string(QMT_SOURCE_DIR) + "/docs/protocol.md";
// The folder the examples name, and the agent identifier they assume.
const std::string kExampleFiles = "/srv/files";
const std::string kAgentId = "web-7";

// One fenced block after an "<!-- example -->" marker.
struct Example {
  int line = 0;         // of the marker, for messages
  std::string setting;  // "", "no-rules" or "nats"
  std::vector<std::string> lines;
};

std::vector<Example> read_examples(const std::string& path) {
  std::ifstream in(path);
  std::vector<Example> examples;
  // A bare marker leaves match[1] unmatched, so str() gives "" as the setting. A suffix with
  // anything beyond lower-case letters and hyphens makes the line no marker, and its block is
  // skipped; the command check at the end of the test catches that.
  const std::regex marker(R"(^<!-- example(?:: ([a-z-]+))? -->$)");
  std::string line;
  int number = 0;
  std::optional<Example> open;  // marker seen; fence lines follow
  bool in_block = false;
  while (std::getline(in, line)) {
    ++number;
    std::smatch match;
    // Markers count only while no example is open, so one inside a block is kept as text.
    if (!open && std::regex_match(line, match, marker)) {
      open = Example{number, match[1].str(), {}};
    } else if (open && !in_block) {
      // Whatever this line holds becomes the opening fence; the failure is only recorded and
      // reading goes on.
      EXPECT_EQ(line, "```") << "an example marker must be followed by a fence, line " << number;
      in_block = true;
    } else if (in_block && line == "```") {
      examples.push_back(std::move(*open));
      open.reset();
      in_block = false;
    } else if (in_block) {
      open->lines.push_back(line);
    }
  }
  // The message is streamed only on failure, so open is dereferenced only while it holds an
  // example.
  EXPECT_FALSE(open.has_value()) << "unterminated example at line " << open->line;
  return examples;
}

// The files that the document says /srv/files holds.
void create_example_files(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "notes");
  // Each temporary stream closes at the end of its statement, so the files are complete before any
  // request; "empty" gets no write and stays zero bytes long.
  std::ofstream(folder / "abab.txt") << "abab";
  std::ofstream(folder / "abc.txt") << "abc";
  std::ofstream(folder / "empty");
  std::ofstream(folder / "say \"hi\".txt") << "aaaa";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The one member that depends on timing.
std::string without_duration(const std::string& text) {
  return std::regex_replace(text, std::regex(R"("duration_ms":[0-9]+)"), R"("duration_ms":D)");
}

void run_example(const Example& example) {
  std::optional<NatsServer> server;
  std::optional<Subscriber> subscriber;
  RunningService::Settings settings;
  settings.agent_id = kAgentId;
  settings.with_rule_file = example.setting != "no-rules";
  if (example.setting == "nats") {
    server.emplace();
    ASSERT_TRUE(server->start());
    // The subscriber exists before the service is constructed, so nothing published under "agent."
    // is missed.
    subscriber.emplace(server->url(), "agent.>");
    ASSERT_TRUE(subscriber->ok());
    settings.nats = server->url();
  }
  RunningService service(settings);
  ASSERT_TRUE(service.ready()) << service.process().output();
  const std::string files = service.dir().file("files");
  create_example_files(files);
  // Both requests and expected lines get the live folder in place of /srv/files and a masked
  // duration.
  const auto local = [&](const std::string& text) {
    return without_duration(replace_all(text, kExampleFiles, files));
  };

  IpcClient client = service.connect();
  std::string pending_writes;  // consecutive request lines go out together
  for (const std::string& line : example.lines) {
    ASSERT_TRUE(line.size() == 1 || (line.size() > 2 && line[1] == ' '))
        << "a line is a marker, a space and its text: " << line;
    const char kind = line[0];
    const std::string text = line.size() > 2 ? line.substr(2) : "";
    if (kind == '>') {
      pending_writes += local(text) + "\n";
      continue;
    }
    // Pending requests go out in one write just before a reply or message is awaited, so a run of
    // '>' lines arrives as one write holding several lines.
    if (!pending_writes.empty()) {
      ASSERT_TRUE(client.write(pending_writes));
      pending_writes.clear();
    }
    if (kind == '<') {
      const auto reply = client.read_line();
      ASSERT_TRUE(reply.has_value()) << "no reply; expected " << text;
      EXPECT_EQ(without_duration(*reply), local(text));
    } else if (kind == '~') {
      ASSERT_TRUE(subscriber.has_value()) << "a published message needs the nats setting";
      const auto message = subscriber->next(10s);
      ASSERT_TRUE(message.has_value()) << "nothing published; expected " << text;
      EXPECT_EQ(message->subject + " " + without_duration(message->payload), local(text));
    } else {
      ADD_FAILURE() << "a line must begin with >, < or ~: " << line;
    }
  }
  // Writes happen only before a '<' or '~' line, so trailing requests would otherwise be dropped
  // unnoticed.
  EXPECT_TRUE(pending_writes.empty()) << "requests at the end of an example are never sent";
}

TEST(ProtocolReference, EveryExampleIsWhatTheServiceDoes) {
  const std::vector<Example> examples = read_examples(kDocument);
  std::string requests;
  for (const Example& example : examples) {
    SCOPED_TRACE("docs/protocol.md example at line " + std::to_string(example.line));
    // run_example runs an unknown setting as the default, so a misspelling is caught here.
    ASSERT_TRUE(example.setting.empty() || example.setting == "no-rules" ||
                example.setting == "nats")
        << example.setting;
    run_example(example);
    for (const std::string& line : example.lines) {
      if (line.starts_with(">")) requests += line + "\n";
    }
  }
  // A marker that no longer parses must not leave a command without its example.
  for (const char* command :
       {"ping", "scan_file", "scan_process", "entropy", "reload_rules", "shutdown"}) {
    // Quoted, the name matches as a JSON string in both object and array requests.
    EXPECT_NE(requests.find('"' + std::string(command) + '"'), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace qmt::testing
