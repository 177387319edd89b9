/*
 * Checks that the rules directory exists and can be listed, counts the files in it whose extension
 * marks them as rules, and builds a Scanner from the path and that count, logging the count.
 * DirHandle closes the directory on every return, including each error.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "scanner/scanner.hpp"

namespace qmt {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Counts rule files in one pass. An error in the middle of the listing ends it quietly:
// what was counted stands.
std::uint64_t count_rule_files(DIR* dir) {
  std::uint64_t count = 0;
  for (;;) {
    // errno is cleared before each readdir, since a null entry alone does not tell the end of the
    // listing from an error.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return count;
    if (is_rule_file_name(entry->d_name)) ++count;
  }
}

}  // namespace

bool is_rule_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".yar", has no stem and is refused; "a.b.yar" is
  // judged by its last extension, "yar".
  if (name == ".." || dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension == "yar" || extension == "yara" || extension == "compiled";
}

Result<Scanner> Scanner::create(std::string_view rules_dir) {
  const std::string path(rules_dir);
  struct stat status {};
  // stat follows links; a path that exists but is no directory passes here and is refused by
  // opendir.
  if (::stat(path.c_str(), &status) != 0) {
    return Error{fmt::format("rules directory does not exist: {}", path)};
  }
  const DirHandle dir(::opendir(path.c_str()));
  if (!dir) return Error{fmt::format("failed to read rules dir: {}", os_error_text(errno))};

  const std::uint64_t count = count_rule_files(dir.get());
  // A listing cut short by an error before any rule file was seen also ends here.
  if (count == 0) return Error{"no YARA rule files found"};

  log::info(log::Target::Scanner, "YARA rules loaded",
            {log::Field::display("rules_dir", path), log::Field::uint("rule_count", count)});
  return Scanner(path, count);
}

}  // namespace qmt
