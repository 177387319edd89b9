// Debug-style escaping of text, as in quoted log fields and in the "string" kind text of
// command errors: \" \\ \t \r \n \0, other non-printable characters as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace qmt {

// Appends `text` escaped, without surrounding quotes. `text` must be valid UTF-8.
void append_debug_escaped(std::string& out, std::string_view text);

}  // namespace qmt
