// The built service, started in a temporary folder with its socket there, for tests over
// the real binary and a real Unix socket.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/exec_program.hpp"
#include "support/ipc_client.hpp"
#include "support/temp_dir.hpp"

namespace qmt::testing {

using namespace std::chrono_literals;

class RunningService {
 public:
  struct Settings {
    std::string nats = "nats://127.0.0.1:1";  // nothing listens there
    std::string agent_id = "agent-e2e";
    bool with_rule_file = true;
    std::vector<std::string> command_prefix;  // e.g. prlimit, run in front of the binary
  };

  RunningService() : RunningService(Settings{}) {}
  explicit RunningService(Settings settings);

  // Waits until the socket is listening.
  bool ready(std::chrono::milliseconds timeout = 20s) {
    return process_->wait_for_line("Unix socket listening at", timeout);
  }

  IpcClient connect() const { return IpcClient(socket_path_); }
  ChildProcess& process() { return *process_; }
  const TempDir& dir() const { return dir_; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& rules_dir() const { return rules_dir_; }

 private:
  TempDir dir_;
  std::string socket_path_;
  std::string rules_dir_;
  std::unique_ptr<ChildProcess> process_;
};

inline RunningService::RunningService(Settings settings)
    : socket_path_(dir_.file("qmt.sock")), rules_dir_(dir_.file("rules")) {
  std::filesystem::create_directory(rules_dir_);
  if (settings.with_rule_file) dir_.write("rules/base.yar", "rule r { condition: true }");
  std::vector<std::string> args = settings.command_prefix;
  std::string program = QMT_BINARY;
  if (!args.empty()) {
    program = args.front();
    args.erase(args.begin());
    for (const std::string& word : command_for(QMT_BINARY)) args.push_back(word);
  }
  for (const std::string& arg : {socket_path_, settings.nats, settings.agent_id, rules_dir_}) {
    args.push_back(arg);
  }
  process_ = std::make_unique<ChildProcess>(program, args, std::vector<std::string>{"NO_COLOR=1"});
}

}  // namespace qmt::testing
