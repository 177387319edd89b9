#include "base/text_escape.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace qmt {
namespace {

// Characters shown as \u{..}: controls, separators other than the space, format
// characters, and the code points that are never assigned or are private.
bool is_printable(char32_t c) {
  // C0 controls, DEL and the C1 range U+0080..U+009F are never printable.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  switch (c) {
    case 0xA0:
    case 0xAD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) ||
      (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
      (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xF0000)) {
    return false;
  }
  // Refuses the two noncharacters that end each plane, U+xFFFE and U+xFFFF. For example, U+1FFFF
  // fails this test.
  return (c & 0xFFFE) != 0xFFFE;
}

}  // namespace

void append_debug_escaped(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    // An invalid sequence is treated as U+FFFD, so it skips every named case and reaches the
    // default branch.
    const char32_t c = d.valid ? d.code_point : 0xFFFD;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (!d.valid) {
          // Writes the UTF-8 bytes of U+FFFD once for the whole invalid prefix that decode
          // reported.
          out += "\xEF\xBF\xBD";
        } else if (is_printable(c)) {
          out.append(text.substr(pos, d.length));
        } else {
          char buffer[16];
          const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // On failure, length covers the maximal invalid prefix, so the loop always advances by at
    // least one byte.
    pos += d.length;
  }
}

}  // namespace qmt
