/*
 * Formats structured log events into single text lines and hands each line to a process-wide
 * Logger's sink. emit() first applies the compile-time level floor. It then takes the test
 * override if one is set, and the installed Logger otherwise. Logger::write builds the line with
 * format_line from the clock's timestamp and the calling thread's number, and passes the finished
 * line to the sink. The default sink holds one mutex while write(2) loops until the whole line is
 * out, waiting in poll when standard output is non-blocking. The installed and override pointers
 * are atomics, so emitting threads read them without taking a lock.
 */
#include "base/log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/number_text.hpp"
#include "base/os_error.hpp"
#include "base/text_escape.hpp"
#include "base/utf8.hpp"

namespace qmt::log {
namespace {

// Every word is five characters wide, with INFO and WARN padded by a leading space, so the thread
// id and message start in the same column on every line.
std::string_view level_word(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the enumerators; such a value is shown as the most severe
  // level.
  return "ERROR";
}

// One terminal colour sequence per level; format_line follows each with kReset, so the colour
// never spills into the rest of the line.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// syslog(3) priorities: LOG_ERR, LOG_WARNING, LOG_INFO; LOG_DEBUG below.
std::string_view priority_prefix(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return "<7>";
    case Level::Info:
      return "<6>";
    case Level::Warn:
      return "<4>";
    case Level::Error:
      return "<3>";
  }
  return "<3>";
}

// A whole decimal number, nothing before or after it.
bool read_decimal(std::string_view text, std::uint64_t& value) {
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign or leading space, and the end check refuses trailing text. For
  // example, "8:1234" read whole fails, while "8" and "1234" read separately succeed. Empty text
  // fails.
  return failure == std::errc() && end == text.data() + text.size() && !text.empty();
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

void append_hex_escape(std::string& out, const char* form, unsigned value) {
  char buffer[16];
  // The forms used here print one byte value, so the output always fits the buffer and n is the
  // exact count of characters.
  const int n = std::snprintf(buffer, sizeof buffer, form, value);
  out.append(buffer, static_cast<std::size_t>(n));
}

// Control characters that a terminal would act on are shown escaped. Line feed and
// carriage return are escaped too, so text from a peer can never begin a line of its own.
void append_message(std::string& out, std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    // Tab is not listed, so it passes through unescaped; other bytes go on to the C1 check below.
    switch (byte) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x07:
      case 0x08:
      case 0x0C:
      case 0x1B:
      case 0x7F:
        append_hex_escape(out, "\\x%02x", byte);
        continue;
      default:
        break;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_hex_escape(out, "\\u{%x}", next);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(byte);
  }
}

void append_value(std::string& out, const Field& field) {
  switch (field.kind) {
    case Field::Kind::Display:
      out += field.text;
      return;
    case Field::Kind::Quoted:
      out += '"';
      // The quoted text is escaped with the same debug escapes as command error texts.
      append_debug_escaped(out, field.text);
      out += '"';
      return;
    case Field::Kind::Unsigned:
      out += std::to_string(field.unsigned_value);
      return;
    case Field::Kind::Float:
      out += log_float_text(field.float_value);
      return;
  }
}

void report_failed_write(int errnum) {
  const std::string notice =
      "qmt-compute: failed to write a log line: " + os_error_text(errnum) + "\n";
  // The notice goes straight to standard error without the stdout lock. Its own result is
  // discarded, because nothing further could report that failure.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
}

// Standard output left non-blocking by whoever opened it: wait until it takes more.
bool wait_writable() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  // Waits with no timeout. A poll failure returns false, and the caller then reports the write as
  // failed.
  return ::poll(&out, 1, -1) > 0;
}

std::mutex g_stdout_write;

// The rest of a line taken in part goes out before any other thread's line begins.
void write_to_stdout(std::string_view line) {
  // The lock is held for the whole loop, so the remaining parts of a partially taken line follow
  // on directly.
  const std::lock_guard<std::mutex> whole_lines(g_stdout_write);
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    // An interrupted write took nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_writable()) continue;
    // Any other error, or a write that took nothing, ends this line; the bytes not yet written are
    // dropped.
    if (n <= 0) {
      report_failed_write(errno);
      return;
    }
    // A partial write keeps only the bytes not yet taken for the next pass.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// g_installed is set at most once, by install(). g_override, when not null, takes precedence in
// emit().
std::atomic<const Logger*> g_installed{nullptr};
std::atomic<const Logger*> g_override{nullptr};
std::atomic<std::uint64_t> g_next_thread_id{1};

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Example: one microsecond before the epoch gives micros = -1, so seconds = 0 and fraction = -1.
  // The correction below makes that 999999 and -1, which formats as 1969-12-31T23:59:59.999999Z.
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {  // before 1970: keep the fraction positive
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  // Years outside 0..9999 are refused, so the %04d year is always exactly four digits.
  if (gmtime_r(&seconds, &utc) == nullptr || utc.tm_year + 1900 > 9999 || utc.tm_year < -1900) {
    return "<unknown time>";
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(fraction));
  return buffer;
}

std::string format_line(const Event& event, bool colour, std::string_view timestamp,
                        std::uint64_t thread_id, bool priority) {
  std::string line;
  // 128 bytes cover the timestamp, level, thread id, colour sequences and a few short fields, so
  // most lines need no reallocation.
  line.reserve(128 + event.message.size());
  // The priority comes before any colour sequence, so it is the first thing the journal reads.
  if (priority) line += priority_prefix(event.level);
  if (colour) line += kDim;
  line += timestamp;
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += level_colour(event.level);
  line += level_word(event.level);
  if (colour) line += kReset;
  char thread[32];
  // %02llu pads only up to two digits: thread 1 prints as ThreadId(01), and thread 123 as
  // ThreadId(123).
  const int n = std::snprintf(thread, sizeof thread, " ThreadId(%02llu) ",
                              static_cast<unsigned long long>(thread_id));
  line.append(thread, static_cast<std::size_t>(n));
  append_message(line, event.message);
  for (const Field& field : event.fields) {
    line += ' ';
    if (colour) line += kItalic;
    line += field.name;
    if (colour) line += kReset;
    if (colour) line += kDim;
    line += '=';
    if (colour) line += kReset;
    append_value(line, field);
  }
  line += '\n';
  return line;
}

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const auto colon = text.find(':');
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Example: "8:1234" splits at the first colon into device 8 and inode 1234. A second colon makes
  // the inode part fail read_decimal.
  if (colon == std::string_view::npos || !read_decimal(text.substr(0, colon), device) ||
      !read_decimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status {};
  // Both numbers must match the descriptor's file; a failed fstat counts as no match.
  return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

std::uint64_t current_thread_id() {
  // Initialised once per thread on that thread's first call. fetch_add hands out 1, 2, 3 and so
  // on, with no number given twice.
  thread_local const std::uint64_t id = g_next_thread_id.fetch_add(1);
  return id;
}

Logger::Logger(Options options) : options_(std::move(options)) {
  // Empty callbacks are filled here, so write() can always call both without checking.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.sink) options_.sink = write_to_stdout;
}

void Logger::write(const Event& event) const {
  // The clock is read at write time, so the timestamp marks when the line was formed, not when the
  // event was built.
  const std::string line = format_line(event, options_.colour, format_timestamp(options_.clock()),
                                       current_thread_id(), options_.priority);
  options_.sink(line);
}

Options default_options() {
  // Set to non-empty text turns colour off; absent, empty or not UTF-8 leaves it on.
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour stays on when NO_COLOR is absent, empty or not valid UTF-8; any other value turns
  // colour off.
  const bool colour = no_colour == nullptr || *no_colour == '\0' || !utf8::is_valid(no_colour);
  const bool priority = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
  return Options{.colour = colour, .priority = priority, .clock = {}, .sink = {}};
}

bool install(Options options) {
  // Gives this thread number 1 only if it has not already called current_thread_id, directly or by
  // logging.
  current_thread_id();  // the installing thread is the process's first: number 1
  auto* logger = new Logger(std::move(options));  // lives as long as the process
  const Logger* expected = nullptr;
  // A second install loses the exchange: it deletes its own logger and leaves the first one in
  // place.
  if (!g_installed.compare_exchange_strong(expected, logger)) {
    delete logger;
    return false;
  }
  return true;
}

const Logger* set_override_for_testing(const Logger* logger) { return g_override.exchange(logger); }

void emit(Level level, Target target, std::string_view message,
          std::initializer_list<Field> fields) {
  // kMaxLevel is a compile-time constant, so Trace and Debug events are dropped before any
  // formatting is done.
  if (!enabled(level)) return;
  const Logger* logger = g_override.load(std::memory_order_acquire);
  if (logger == nullptr) logger = g_installed.load(std::memory_order_acquire);
  // With neither an override nor an installed logger, the event is dropped silently.
  if (logger == nullptr) return;
  // The span points into the initializer list. This is valid because write formats the line and
  // hands it to the sink before emit returns.
  logger->write(
      Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

void task_failure(Target target, std::string_view task, const std::exception_ptr& failure) {
  if (!failure) return;
  // The exception is rethrown so its type can be matched; anything not derived from std::exception
  // is logged without a what() text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    error(target, std::string(task) + " failed: " + e.what());
  } catch (...) {
    error(target, std::string(task) + " failed");
  }
}

}  // namespace qmt::log
