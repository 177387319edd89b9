// Structured logging: one event, one line on standard output.
//
// Design: format_line() alone owns the line form (timestamp, padded level, thread id,
// escaped message, typed fields, optional colour). A Logger joins it to a clock and a
// sink; the process-wide Logger is installed once, first thing at start-up, and is then
// only read. Each line is formed completely by the emitting thread and handed to the
// sink in one piece. The default sink writes it to standard output with one write(2)
// where the line fits, and holds the process's one lock around that write: a pipe or a
// stream socket (the journal) may take a long line in parts, and another thread's line
// must not land between them. The lock guards nothing but the write.
//
// Where standard output is the journal (JOURNAL_STREAM names its device and inode), each
// line begins with its syslog priority, "<3>", "<4>" or "<6>"; the journal strips it and
// files the line at that priority. Anywhere else the bytes are the same as without it.
//
// Threads are numbered in the order in which they first log; install() numbers the
// thread that calls it first, so the process's first thread is ThreadId(01).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qmt::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The emitting module (qmt_compute, qmt_compute::ipc, qmt_compute::scanner), carried by
// every event; not written on the line.
enum class Target : std::uint8_t { Main, Ipc, Scanner };

// One named value after the message. The kind decides the written form.
struct Field {
  enum class Kind : std::uint8_t { Display, Quoted, Unsigned, Float };

  std::string_view name;
  Kind kind;
  std::string_view text{};
  std::uint64_t unsigned_value = 0;
  double float_value = 0.0;

  // Plain text, written unchanged.
  static Field display(std::string_view name, std::string_view text) {
    return {name, Kind::Display, text};
  }
  // Written in double quotes with debug escapes.
  static Field quoted(std::string_view name, std::string_view text) {
    return {name, Kind::Quoted, text};
  }
  static Field uint(std::string_view name, std::uint64_t value) {
    return {name, Kind::Unsigned, {}, value};
  }
  static Field real(std::string_view name, double value) {
    return {name, Kind::Float, {}, 0, value};
  }
};

struct Event {
  Level level;
  Target target;
  std::string_view message;  // placeholder already filled
  std::span<const Field> fields;
};

constexpr Level kMaxLevel = Level::Info;
constexpr bool enabled(Level level) { return level >= kMaxLevel; }

// "2025-03-01T08:15:30.123456Z", or "<unknown time>" when it cannot be formed.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// The whole line, ending in a line feed; with `priority`, after its syslog priority prefix.
std::string format_line(const Event& event, bool colour, std::string_view timestamp,
                        std::uint64_t thread_id, bool priority = false);

// Whether `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>" in decimal)
// names the file open at `fd`. Null, malformed or another file: false.
bool is_journal_stream(const char* journal_stream, int fd);

// This thread's number, assigned on first use.
std::uint64_t current_thread_id();

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sink = std::function<void(std::string_view line)>;

struct Options {
  bool colour = true;
  bool priority = false;  // syslog priority prefixes, for the journal
  Clock clock;            // empty: the system clock
  Sink sink;              // empty: standard output, one write per line
};

class Logger {
 public:
  explicit Logger(Options options);
  void write(const Event& event) const;

 private:
  Options options_;
};

// Colour from NO_COLOR and priority prefixes from JOURNAL_STREAM (read now, once), system
// clock, standard output.
Options default_options();

// Makes a process-wide logger of `options`. Fails (returns false) if one is installed.
[[nodiscard]] bool install(Options options = default_options());

// Tests only: routes events to `logger` (or back to the installed one with nullptr).
// Returns the previous override.
const Logger* set_override_for_testing(const Logger* logger);

void emit(Level level, Target target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void info(Target target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(Target target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(Target target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}

// For the completion of a detached task: an exception that ended it is logged at ERROR
// as "<task> failed: <what>"; none logs nothing.
void task_failure(Target target, std::string_view task, const std::exception_ptr& failure);

}  // namespace qmt::log
