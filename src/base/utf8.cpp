/*
 * Decodes UTF-8 one character at a time and builds validation, replacement of invalid sequences
 * and Unicode white-space trimming on that decoder. Each caller walks the text by adding the
 * decoded length to its position, so invalid bytes are consumed in the same units everywhere.
 * decode requires pos to be inside the text, and each caller's loop condition ensures this.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace qmt::utf8 {

// Overlong forms, surrogates and values past U+10FFFF are refused. A failure consumes the
// longest prefix that could have begun a valid sequence, so each such prefix becomes exactly
// one replacement character.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  // ASCII is the only one-byte form.
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need;
  char32_t cp;
  // Narrowing the second byte's range refuses overlong and out-of-range forms at the earliest
  // byte. E0 needs A0 or above, ED stops at 9F to exclude surrogates, F0 needs 90 or above, and F4
  // stops at 8F to cap at U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes fail alone, with length 1.
    return {0, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A truncated sequence fails with length i, covering the lead byte and the continuations seen
    // so far. For example, E2 82 at the end of the text gives {0, 2, false}.
    if (pos + i >= s.size()) return {0, i, false};
    const std::uint8_t b = byte(pos + i);
    const bool in_range = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return {0, i, false};
    // Each continuation byte adds its low six bits, shifting the earlier bits up.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // ASCII is checked inline without calling decode.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += d.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode(text, start);
    // If decoding from that start does not end exactly at end, the tail is a broken sequence, so
    // trimming stops there.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qmt::utf8
