/*
 * Tests how Scanner::create reads a rules directory: which entry names count, the errors for
 * missing, non-directory, unreadable or rule-less paths, and the single INFO line logged on
 * success. Entries are made in a TempDir, logs are collected with LogCapture, and each create call
 * reads the directory again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scanner/scanner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qmt {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Only lowercase yar, yara or compiled after the last dot count, and the part before that dot must
// be non-empty. So '.yar' fails while '.hidden.yar' and 'a..yar' pass.
TEST(RuleFileName, ExtensionAfterTheLastDotDecides) {
  const std::pair<const char*, bool> cases[] = {
      {"base.yar", true},
      {"malware.yara", true},
      {"all.compiled", true},
      {".hidden.yar", true},
      {"archive.tar.yara", true},
      {".yar", false},
      {"x.yar.bak", false},
      {"x.YAR", false},
      {"x.Yara", false},
      {"x.", false},
      {"yar", false},
      {"..", false},
      {".", false},
      {"a..yar", true},
  };
  for (const auto& [name, counts] : cases) EXPECT_EQ(is_rule_file_name(name), counts) << name;
}

struct ListingCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<std::string> dangling_links;
  // Zero also means a failed create must log nothing.
  std::uint64_t expected_count;  // 0: construction fails with "no YARA rule files found"
};

class RulesListing : public ::testing::TestWithParam<ListingCase> {};

// Files, directories and dangling links are all made before create runs. On success exactly one
// log line must name the directory and the count.
TEST_P(RulesListing, CountsRuleFileNamesOfEveryKindOfEntry) {
  const ListingCase& c = GetParam();
  TempDir dir;
  for (const auto& f : c.files) dir.write(f, "rule x { condition: true }");
  for (const auto& d : c.dirs) fs::create_directories(dir.path() / d);
  for (const auto& l : c.dangling_links)
    fs::create_symlink(dir.file("missing-target"), dir.file(l));

  LogCapture log;
  const auto scanner = Scanner::create(dir.path().string());
  if (c.expected_count == 0) {
    ASSERT_FALSE(scanner.ok());
    EXPECT_EQ(scanner.error(), "no YARA rule files found");
    EXPECT_TRUE(log.lines().empty());
    return;
  }
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  EXPECT_EQ(scanner.value().rule_count(), c.expected_count);
  EXPECT_EQ(scanner.value().rules_dir(), dir.path().string());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "INFO YARA rules loaded rules_dir=" + dir.path().string() +
                                " rule_count=" + std::to_string(c.expected_count));
}

// Only top-level names are matched. The directory nested.yar counts while plain/inner.yar does
// not, and a link to a missing target counts by its name alone.
INSTANTIATE_TEST_SUITE_P(
    Scanner, RulesListing,
    ::testing::Values(
        ListingCase{"three_kinds", {"a.yar", "b.yara", "c.compiled"}, {}, {}, 3},
        ListingCase{"no_rule_names", {"README", "x.YAR", ".yar", "x.yar.bak", "x."}, {}, {}, 0},
        ListingCase{"empty", {}, {}, {}, 0},
        // A subdirectory named like a rule file counts; what it holds does not.
        ListingCase{"subdirectory", {}, {"nested.yar", "plain/inner.yar"}, {}, 1},
        ListingCase{"dangling_link", {"keep.yar"}, {}, {"gone.yara"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty path, or a path below a regular file, is reported as missing. A regular file itself
// gives the read error with errno 20.
TEST(ScannerCreate, ReportsWhyTheDirectoryCannotBeUsed) {
  TempDir dir;
  const std::string file = dir.write("plain-file", "x");
  const std::string missing = dir.file("missing");
  const std::pair<std::string, std::string> cases[] = {
      {missing, "rules directory does not exist: " + missing},
      {"", "rules directory does not exist: "},
      {file, "failed to read rules dir: Not a directory (os error 20)"},
      {file + "/below", "rules directory does not exist: " + file + "/below"},
  };
  LogCapture log;
  for (const auto& [path, error] : cases) {
    const auto scanner = Scanner::create(path);
    ASSERT_FALSE(scanner.ok()) << path;
    EXPECT_EQ(scanner.error(), error);
  }
  EXPECT_TRUE(log.lines().empty());
}

// Root skips permission checks, so the test is skipped under root. Read permission is withdrawn
// only for the create call and restored before any assert, so the TempDir can still be removed.
TEST(ScannerCreate, UnreadableDirectoryGivesTheSystemError) {
  if (geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  TempDir dir;
  const auto rules = dir.path() / "locked";
  fs::create_directory(rules);
  std::ofstream(rules / "a.yar") << "x";
  fs::permissions(rules, fs::perms::owner_write | fs::perms::owner_exec);
  const auto scanner = Scanner::create(rules.string());
  fs::permissions(rules, fs::perms::owner_all);
  ASSERT_FALSE(scanner.ok());
  EXPECT_EQ(scanner.error(), "failed to read rules dir: Permission denied (os error 13)");
}

// Adding and then removing files between calls changes each result, so nothing carries over from
// one create to the next.
TEST(ScannerCreate, EachCallIsAFreshSnapshot) {
  TempDir dir;
  dir.write("a.yar", "");
  LogCapture log;
  ASSERT_EQ(Scanner::create(dir.path().string()).value().rule_count(), 1u);
  dir.write("b.yar", "");
  ASSERT_EQ(Scanner::create(dir.path().string()).value().rule_count(), 2u);
  fs::remove(dir.file("a.yar"));
  fs::remove(dir.file("b.yar"));
  EXPECT_EQ(Scanner::create(dir.path().string()).error(), "no YARA rule files found");
}

}  // namespace
}  // namespace qmt
