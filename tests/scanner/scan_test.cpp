/*
 * Tests for file_entropy and for Scanner's file and process scans, run against files written into
 * a fresh TempDir. The entropy cases compare exact doubles with the values the test computes
 * itself. The Scans fixture builds one Scanner per test from a directory holding an empty
 * rule.yar. Each scan test then checks the ScanResult fields and the log lines caught by a
 * LogCapture that lives only around the scan calls.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "scanner/entropy.hpp"
#include "scanner/scanner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qmt {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Each of the 256 byte values appears `times` times, so every byte has probability 1/256 and the
// entropy is 8 bits for any times of 1 or more.
std::string all_byte_values(int times) {
  std::string bytes;
  for (int t = 0; t < times; ++t) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

// Entropy of a two-symbol text where one byte appears once and the other twice: -(1/3)log2(1/3) -
// (2/3)log2(2/3), about 0.5283 + 0.3900 = 0.9183.
double two_thirds_formula() {
  const double p = 2.0 / 3.0, q = 1.0 / 3.0;
  double h = 0.0;
  h = h - q * std::log2(q);  // byte 'a' (once) sorts before 'b' (twice)
  h = h - p * std::log2(p);
  return h;
}

// Each case pairs file content with its expected entropy in bits per byte: empty or one repeated
// byte gives 0, and "\x00\xff" gives two halves, so 1.
TEST(FileEntropy, ExactValuesForKnownContents) {
  const std::pair<std::string, double> cases[] = {
      {"", 0.0},
      {std::string(1000, 'x'), 0.0},
      {all_byte_values(1), 8.0},
      {all_byte_values(37), 8.0},
      {std::string("\x00\xff", 2), 1.0},
      {"bab", two_thirds_formula()},
      // Longer than one read chunk and not a multiple of eight: every tail byte counts.
      {std::string(300000, 'a') + std::string(300003, 'b'),
       [] {
         const double n = 600003.0, pa = 300000.0 / n, pb = 300003.0 / n;
         double h = 0.0;
         h = h - pa * std::log2(pa);
         h = h - pb * std::log2(pb);
         return h;
       }()},
  };
  TempDir dir;
  int i = 0;
  // Every case gets its own file name (f0, f1, ...) so no file is overwritten, and the content
  // size is printed to tell failing cases apart.
  for (const auto& [content, expected] : cases) {
    const auto path = dir.write("f" + std::to_string(i++), content);
    const auto measured = file_entropy(path);
    ASSERT_TRUE(measured.has_value()) << content.size();
    EXPECT_EQ(*measured, expected) << content.size();  // bit for bit
  }
  // A tolerance check of the same "bab" value, so a failure also shows the rounded number.
  EXPECT_NEAR(file_entropy(dir.write("two-of-three", "bab")).value_or(0.0), 0.9183, 1e-4);
}

// A FIFO, an endless device, a directory, a missing file and an empty path must each give no value
// rather than block or fail.
TEST(FileEntropy, AbsentForWhatIsNotAReadableRegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(file_entropy(fifo).has_value());         // must not wait for a writer
  EXPECT_FALSE(file_entropy("/dev/zero").has_value());  // must not read forever
  EXPECT_FALSE(file_entropy(dir.path().string()).has_value());
  EXPECT_FALSE(file_entropy(dir.file("missing")).has_value());
  EXPECT_FALSE(file_entropy("").has_value());
}

class Scans : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("rule.yar", "");
    LogCapture quiet;
    // value() throws if the Scanner cannot be created, which fails SetUp. The short-lived capture
    // keeps create's log lines out of each test's own LogCapture.
    scanner.emplace(std::move(Scanner::create(dir.path().string()).value()));
  }
  TempDir dir;
  std::optional<Scanner> scanner;
};

TEST_F(Scans, FileScanMeasuresAnExistingFileAndLogsIt) {
  // The quotes in the name must be escaped in the log line, and the two distinct bytes give
  // entropy 1.0.
  const auto path = dir.write("sample \"q\".bin", std::string("\x00\xff", 2));
  LogCapture log;
  const ScanResult result = scanner->scan_file(path);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.scan_type, "file");
  EXPECT_EQ(result.target, path);
  EXPECT_TRUE(result.matches.empty());
  EXPECT_EQ(result.entropy, 1.0);
  EXPECT_FALSE(result.error.has_value());
  ASSERT_EQ(log.lines().size(), 1u);
  // Each quote appears as \" inside the quoted path field, and matches and entropy follow as
  // key=value fields.
  EXPECT_EQ(log.lines()[0], "INFO File scan complete path=\"" + dir.path().string() +
                                "/sample \\\"q\\\".bin\" matches=0 entropy=1.0");
}

// Failed scans must not log, so this LogCapture must stay empty.
TEST_F(Scans, MissingOrEmptyPathIsFileNotFoundWithoutLogLine) {
  // A NUL byte must not cut the path short to a file that exists.
  const std::string cut_short = dir.write("exists", "x") + std::string("\0.txt", 5);
  EXPECT_FALSE(file_entropy(cut_short).has_value());
  LogCapture log;
  // A missing file, an empty path and a path with an embedded NUL all report "file not found" and
  // keep the target exactly as given.
  for (const std::string& path : {dir.file("missing"), std::string(), cut_short}) {
    const ScanResult result = scanner->scan_file(path);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.target, path);
    EXPECT_EQ(result.error, "file not found");
    EXPECT_FALSE(result.entropy.has_value());
    EXPECT_TRUE(result.matches.empty());
  }
  EXPECT_TRUE(log.lines().empty());
}

// Scanning a directory, FIFO or endless device succeeds with no entropy and no error.
TEST_F(Scans, UnreadableThingsSucceedWithoutEntropy) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LogCapture log;
  for (const std::string& path : {dir.path().string(), fifo, std::string("/dev/zero")}) {
    const ScanResult result = scanner->scan_file(path);
    EXPECT_TRUE(result.success) << path;
    EXPECT_FALSE(result.entropy.has_value()) << path;
    EXPECT_FALSE(result.error.has_value()) << path;
  }
  // One line per scan. The directory's line shows entropy=0.0 although result.entropy is empty.
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0],
            "INFO File scan complete path=\"" + dir.path().string() + "\" matches=0 entropy=0.0");
}

TEST_F(Scans, ProcessScanReportsTheIdentifierOnly) {
  LogCapture log;
  // Zero and the largest uint32 value check that the pid is printed unsigned and in full.
  for (const std::uint32_t pid : {0u, 4294967295u}) {
    const ScanResult result = scanner->scan_process(pid);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.scan_type, "process");
    EXPECT_EQ(result.target, std::to_string(pid));
    EXPECT_FALSE(result.entropy.has_value());
    EXPECT_FALSE(result.error.has_value());
    EXPECT_TRUE(result.matches.empty());
  }
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "INFO Process scan complete pid=0 matches=0");
  EXPECT_EQ(log.lines()[1], "INFO Process scan complete pid=4294967295 matches=0");
}

}  // namespace
}  // namespace qmt
