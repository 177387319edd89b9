// The per-command cost of the IPC texts: reading typical command lines, writing a typical
// scan result and an error reply. Each should stay well under a microsecond.
#include <benchmark/benchmark.h>

#include <string>

#include "ipc/command.hpp"
#include "ipc/json_reader.hpp"
#include "ipc/reply.hpp"
#include "scanner/scan_result.hpp"

namespace {

// Times IPCCommand::from_json alone on one line. DoNotOptimize keeps the parsed command, so the
// parse cannot be dropped. The bytes processed make the report show a rate that allows for line
// length.
void read_line(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    auto command = qmt::IPCCommand::from_json(line);
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK_CAPTURE(read_line, ping, R"({"command":"ping"})");
BENCHMARK_CAPTURE(read_line, scan_process, R"({"command":"scan_process","pid":4242})");
BENCHMARK_CAPTURE(read_line, scan_file,
                  R"({"command":"scan_file","path":"/var/lib/agent/quarantine/sample-0001.bin"})");
BENCHMARK_CAPTURE(
    read_line, scan_file_escaped,
    R"({"command":"scan_file","path":"C:\\Users\\agent\\Downloads\\setup \u00e9.exe"})");
// These cases cover the object form, the array form, escapes, extra members, a wrong-case command
// name and a trailing comma. Rejected lines are timed as well as accepted ones.
BENCHMARK_CAPTURE(read_line, array_form, R"(["entropy","/tmp/x.bin"])");
BENCHMARK_CAPTURE(read_line, extra_members,
                  R"({"id":17,"meta":{"origin":"agent","tags":["a","b"],"ts":1.7e9},)"
                  R"("command":"scan_process","pid":4242})");
BENCHMARK_CAPTURE(read_line, unknown_variant, R"({"command":"Ping"})");
BENCHMARK_CAPTURE(read_line, syntax_fault, R"({"command":"scan_process","pid":42,})");

// Times only the syntax check, without building a command.
void syntax_check(benchmark::State& state) {
  const std::string line = R"({"command":"scan_file","path":"/var/lib/agent/sample.bin"})";
  for (auto _ : state) benchmark::DoNotOptimize(qmt::json::json_syntax_ok(line));
}
BENCHMARK(syntax_check);

// A successful file result with an entropy and a duration. Fields not set here keep ScanResult's
// defaults.
qmt::ScanResult typical_result() {
  qmt::ScanResult result;
  result.success = true;
  result.scan_type = "file";
  result.target = "/var/lib/agent/quarantine/sample-0001.bin";
  result.entropy = 7.954196310386876;
  result.duration_ms = 12;
  return result;
}

void write_result(benchmark::State& state) {
  const qmt::ScanResult result = typical_result();
  for (auto _ : state) {
    auto text = result.to_json();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(write_result);

// Times the reply built from an error text that holds quotes, which the writer must escape.
void write_error_reply(benchmark::State& state) {
  const std::string error = R"(invalid type: string "42", expected u32)";
  for (auto _ : state) {
    auto text = qmt::error_reply(error);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(write_error_reply);

}  // namespace
