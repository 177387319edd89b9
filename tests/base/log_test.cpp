/*
 * Pins the exact log line text and the logger's behaviour around it. The cases cover level
 * padding, thread numbering, escaping in messages and fields, float text, colour codes and the
 * syslog priority prefix. Further tests cover recognising the journal stream from its variable,
 * the timestamp text, filtering by level, and keeping whole lines when two threads write at once.
 * format_line is always given a fixed stamp and thread number, so each expected line is exact.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace qmt::log {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// A fixed stamp, passed to format_line in place of the clock, so that the expected lines never
// depend on when the test runs.
constexpr std::string_view kStamp = "2025-03-01T08:15:30.123456Z";

struct LineCase {
  const char* name;
  Level level;
  std::string message;
  std::vector<Field> fields;
  // The number printed in ThreadId(...). The cases show values below ten padded to two digits (1
  // gives 01, 3 gives 03), while 12 and 123 print as they are.
  std::uint64_t thread;
  std::string expected;  // without colour
};

class LineForm : public ::testing::TestWithParam<LineCase> {};

// format_line ends every line with a line feed, so the expected text gains one here.
TEST_P(LineForm, MatchesExactText) {
  const LineCase& c = GetParam();
  const Event event{c.level, Target::Main, c.message, c.fields};
  // The false argument turns colour off, so the plain expected text applies.
  EXPECT_EQ(format_line(event, false, kStamp, c.thread), c.expected + "\n");
}

// A std::string copy of the stamp, so expected lines can be built with +.
const std::string kTs(kStamp);

// Level names are right-aligned in five columns, so INFO and WARN get two spaces after the stamp
// and ERROR, DEBUG and TRACE get one. In messages, a tab stays raw, while other controls and line
// breaks become escapes. Quoted fields also escape quote and backslash, and a NUL byte becomes \0.
// Display fields are written raw. Floats switch to exponent form below 1e-4 and from 1e16, and
// whole values keep a trailing .0.
INSTANTIATE_TEST_SUITE_P(
    Log, LineForm,
    ::testing::Values(
        LineCase{"rules_loaded",
                 Level::Info,
                 "YARA rules loaded",
                 {Field::display("rules_dir", "/etc/tarrowind/yara-rules"),
                  Field::uint("rule_count", 2)},
                 1,
                 kTs + "  INFO ThreadId(01) YARA rules loaded "
                       "rules_dir=/etc/tarrowind/yara-rules rule_count=2"},
        LineCase{"warn_two_spaces", Level::Warn, "w", {}, 3, kTs + "  WARN ThreadId(03) w"},
        LineCase{"error_one_space", Level::Error, "e", {}, 12, kTs + " ERROR ThreadId(12) e"},
        LineCase{"debug_word", Level::Debug, "d", {}, 123, kTs + " DEBUG ThreadId(123) d"},
        LineCase{"trace_word", Level::Trace, "t", {}, 1, kTs + " TRACE ThreadId(01) t"},
        // Terminal controls are escaped; line breaks too, so one event stays one line.
        LineCase{"message_escapes",
                 Level::Info,
                 "a\x1b[31mb\x07\x08\x0c\x7f\tc\nd\re\xc2\x9b\xc2\x80\xc2\xa0\xc3\xa9",
                 {},
                 1,
                 kTs + "  INFO ThreadId(01) a\\x1b[31mb\\x07\\x08\\x0c\\x7f\tc\\nd\\re"
                       "\\u{9b}\\u{80}\xc2\xa0\xc3\xa9"},
        LineCase{"quoted_path",
                 Level::Info,
                 "File scan complete",
                 {Field::quoted("path", "/tmp/a\"b\\c\td\ne\rf\0g\x01h\xc3\xa9i\xe2\x80\xa8j"sv),
                  Field::uint("matches", 0), Field::real("entropy", 7.5)},
                 1,
                 kTs + "  INFO ThreadId(01) File scan complete "
                       "path=\"/tmp/a\\\"b\\\\c\\td\\ne\\rf\\0g\\u{1}h\xc3\xa9i\\u{2028}j\" "
                       "matches=0 entropy=7.5"},
        LineCase{"display_unescaped",
                 Level::Info,
                 "m",
                 {Field::display("rules_dir", "/a\"b\\c")},
                 1,
                 kTs + "  INFO ThreadId(01) m rules_dir=/a\"b\\c"},
        LineCase{"pipe_display_and_quoted",
                 Level::Info,
                 "m",
                 {Field::display("pipe", R"(\\.\pipe\tarrowind-qmt-compute)"),
                  Field::quoted("pipe", R"(\\.\pipe\tarrowind-qmt-compute)")},
                 1,
                 kTs + R"(  INFO ThreadId(01) m pipe=\\.\pipe\tarrowind-qmt-compute )"
                       R"(pipe="\\\\.\\pipe\\tarrowind-qmt-compute")"},
        LineCase{"floats",
                 Level::Info,
                 "f",
                 {Field::real("a", 0.0), Field::real("b", 8.0), Field::real("c", 7.954196310386876),
                  Field::real("d", 3.2e-5), Field::real("e", 1e16), Field::real("f", 1e-4),
                  Field::real("g", 9999999999999998.0), Field::real("h", 0.9182958340544896),
                  Field::real("i", 1.5e300)},
                 1,
                 kTs + "  INFO ThreadId(01) f a=0.0 b=8.0 c=7.954196310386876 d=3.2e-5 e=1e16 "
                       "f=0.0001 g=9999999999999998.0 h=0.9182958340544896 i=1.5e300"}),
    [](const auto& info) { return std::string(info.param.name); });

// With colour on, the stamp is dim (SGR 2), the level takes its colour (33 for WARN, 31 for
// ERROR), field names are italic (3) and the = sign is dim. A reset (0) closes each styled part,
// while the message and the field values stay unstyled.
TEST(LogColour, StylesEachPartOfTheLine) {
  const Field fields[] = {Field::uint("pid", 7)};
  const Event event{Level::Warn, Target::Scanner, "msg", fields};
  EXPECT_EQ(format_line(event, true, kStamp, 2),
            "\x1b[2m" + kTs +
                "\x1b[0m \x1b[33m WARN\x1b[0m ThreadId(02) msg "
                "\x1b[3mpid\x1b[0m\x1b[2m=\x1b[0m7\n");
  // With an empty field list, nothing follows the message but the line feed.
  const Event error{Level::Error, Target::Main, "x", {}};
  EXPECT_EQ(format_line(error, true, kStamp, 1),
            "\x1b[2m" + kTs + "\x1b[0m \x1b[31mERROR\x1b[0m ThreadId(01) x\n");
}

// The prefix stands before everything else, colour codes included; the rest is unchanged.
TEST(LogPriority, EachLevelStartsWithItsSyslogPriority) {
  // The fifth argument to format_line adds the prefix: 3 for Error, 4 for Warn and 6 for Info, the
  // syslog severities err, warning and info.
  const struct {
    Level level;
    const char* expected;
  } cases[] = {
      {Level::Error,
       "<3>"
       "\x1b[2m"
       "2025-03-01T08:15:30.123456Z"
       "\x1b[0m \x1b[31mERROR\x1b[0m"},
      {Level::Warn,
       "<4>"
       "\x1b[2m"
       "2025-03-01T08:15:30.123456Z"
       "\x1b[0m \x1b[33m WARN\x1b[0m"},
      {Level::Info,
       "<6>"
       "\x1b[2m"
       "2025-03-01T08:15:30.123456Z"
       "\x1b[0m \x1b[32m INFO\x1b[0m"},
  };
  for (const auto& c : cases) {
    const Event event{c.level, Target::Main, "m", {}};
    EXPECT_EQ(format_line(event, true, kStamp, 1, true),
              std::string(c.expected) + " ThreadId(01) m\n");
    // Every prefix in these cases is three characters long. Dropping it from the plain line must
    // leave exactly the line made without a prefix.
    EXPECT_EQ(format_line(event, false, kStamp, 1, true).substr(3),
              format_line(event, false, kStamp, 1));
  }
}

// JOURNAL_STREAM must name the very file on the descriptor: device and inode, both exact.
TEST(LogPriority, JournalStreamMustNameTheFileOnTheDescriptor) {
  // A temporary file gives a descriptor whose device and inode numbers fstat can read for
  // comparison.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct stat status {};
  ASSERT_EQ(::fstat(::fileno(file), &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  // The value has the form device:inode. Only the exact pair matches. An off-by-one in either
  // number, a trailing character, a missing half, a missing colon or an empty value all fail.
  const struct {
    std::string value;
    bool names_it;
  } cases[] = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(status.st_ino + 1), false},
      {std::to_string(status.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + "x", false},
      {device + ":", false},
      {":" + inode, false},
      {device + inode, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_journal_stream(c.value.c_str(), ::fileno(file)), c.names_it) << c.value;
  }
  // A null value, as when the variable is unset, is never taken for a journal stream.
  EXPECT_FALSE(is_journal_stream(nullptr, ::fileno(file)));
  std::fclose(file);
}

// The clock value carries 123456999 nanoseconds but prints .123456, so the fraction is truncated
// to microseconds, not rounded.
TEST(LogTimestamp, UtcWithTruncatedMicroseconds) {
  const auto when =
      sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{30} + nanoseconds{123456999};
  EXPECT_EQ(format_timestamp(time_point_cast<system_clock::duration>(when)), kTs);
  // A default time_point is the epoch, and its fraction is still printed with six digits.
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

// As the expected line shows, the capture keeps only level, message and fields. Debug and Trace
// events produce nothing at the level in effect here.
TEST(LogEmit, WritesEnabledLevelsOnly) {
  testing::LogCapture capture;
  emit(Level::Debug, Target::Main, "hidden");
  emit(Level::Trace, Target::Main, "hidden");
  info(Target::Ipc, "shown", {Field::quoted("pipe", "p")});
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO shown pipe=\"p\""});
}

// Standard output on a real pipe, read slowly so that the kernel takes each long line in
// parts: every line read back is one thread's whole line, whatever the other thread logged
// meanwhile.
TEST(LogSink, LinesOfConcurrentThreadsReachAPipeWhole) {
  // Forty lines of 150,000 bytes each, far beyond what one pipe write passes at once, set against
  // 2000 short lines from a second thread.
  constexpr int kLong = 40, kShort = 2000;
  const std::string long_message(150'000, 'L');
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Keeps the real standard output so it can be put back once the writers finish.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  // After dup2, standard output is the pipe's write end. Closing the original descriptor leaves
  // standard output as the only writer.
  ASSERT_EQ(::dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(pipe_ends[1]);
  std::string output;
  // The reader takes at most 1000 bytes per read, so the writers block partway through each long
  // line.
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, n);
  });
  {
    // An empty sink selects the real one, which writes to standard output and so into the pipe.
    // Colour is off so that lines compare as plain text.
    const Logger logger(Options{.colour = false, .clock = {}, .sink = {}});  // the real sink
    // set_override_for_testing returns the logger in effect, which is put back before this logger
    // leaves scope.
    const Logger* previous = set_override_for_testing(&logger);
    std::thread long_lines([&] {
      for (int i = 0; i < kLong; ++i) warn(Target::Ipc, long_message);
    });
    std::thread short_lines([] {
      for (int i = 0; i < kShort; ++i) info(Target::Main, "short");
    });
    long_lines.join();
    short_lines.join();
    set_override_for_testing(previous);
  }
  ::dup2(saved_stdout, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
  ::close(saved_stdout);
  reader.join();
  ::close(pipe_ends[0]);

  int longs = 0, shorts = 0, broken = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The message starts after ") ", which closes ThreadId(...).
    const std::size_t message = line.find(") ") + 2;
    // Each tail is compared whole. A line cut short or mixed with another thread's bytes matches
    // neither message and counts as broken.
    if (line.compare(message, std::string::npos, long_message) == 0) {
      ++longs;
    } else if (line.compare(message, std::string::npos, "short") == 0) {
      ++shorts;
    } else {
      ++broken;
    }
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(longs, kLong);
  EXPECT_EQ(shorts, kShort);
}

}  // namespace
}  // namespace qmt::log
