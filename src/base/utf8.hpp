// UTF-8 helpers shared by the configuration, the log and the IPC connections.
#pragma once

#include <string>
#include <string_view>

namespace qmt::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // on failure: the length of the maximal invalid prefix (>= 1)
  bool valid;
};

// Decodes the character that begins at `pos` (< bytes.size()).
Decoded decode(std::string_view bytes, std::size_t pos);

bool is_valid(std::string_view bytes);

// Each maximal invalid sequence becomes U+FFFD; valid text comes back unchanged.
std::string replace_invalid(std::string_view bytes);

// Strips characters with the Unicode White_Space property from both ends.
// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace qmt::utf8
