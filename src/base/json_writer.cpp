/*
 * Escapes text for JSON strings. Bytes that need no escape are copied in runs with one append per
 * run, and the escape for each control character, quote or backslash is spliced in between runs.
 * append_string wraps the result in double quotes. Bytes from 0x20 upward, other than the quote
 * and the backslash, are copied unchanged; this includes non-ASCII bytes.
 */
#include "base/json_writer.hpp"

#include <array>

namespace qmt::json {
namespace {

// The escape of each byte that needs one; empty for bytes written as they are.
constexpr std::array<std::string_view, 0x20> kControlEscapes = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
};

std::string_view escape_of(unsigned char byte) {
  // Each byte below 0x20 has its own entry, so this index is always within the table.
  if (byte < 0x20) return kControlEscapes[byte];
  if (byte == '"') return "\\\"";
  if (byte == '\\') return "\\\\";
  return {};
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // first byte not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = escape_of(static_cast<unsigned char>(text[i]));
    if (escape.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(escape);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

}  // namespace qmt::json
